// Link speed through SIOCETHTOOL: ETHTOOL_GLINKSETTINGS, else the older
// ETHTOOL_GSET for drivers that only answer that.
#include "platform/netstub/link_speed.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netstub {

namespace {

// GLINKSETTINGS answers the size of its link mode masks first (a negative
// count), then the settings with masks of that size (three masks after the
// fixed part, at most 127 words each).
const unsigned MAX_MASK_WORDS = 127;

unsigned speedMbit(int fd, const string& name) {
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  if (name.empty() || name.size() >= sizeof ifr.ifr_name) return 0;
  memcpy(ifr.ifr_name, name.c_str(), name.size());
  alignas(ethtool_link_settings) unsigned char buf[sizeof(ethtool_link_settings) + 3 * MAX_MASK_WORDS * 4];
  ethtool_link_settings* ls = reinterpret_cast<ethtool_link_settings*>(buf);
  memset(buf, 0, sizeof buf);
  ls->cmd = ETHTOOL_GLINKSETTINGS;
  ifr.ifr_data = reinterpret_cast<char*>(buf);
  if (ioctl(fd, SIOCETHTOOL, &ifr) == 0 && ls->link_mode_masks_nwords < 0 &&
      unsigned(-ls->link_mode_masks_nwords) <= MAX_MASK_WORDS) {
    int8_t words = int8_t(-ls->link_mode_masks_nwords);
    memset(buf, 0, sizeof buf);
    ls->cmd = ETHTOOL_GLINKSETTINGS;
    ls->link_mode_masks_nwords = words;
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0 && ls->link_mode_masks_nwords > 0) return ls->speed;
  }
  ethtool_cmd cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.cmd = ETHTOOL_GSET;
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  if (ioctl(fd, SIOCETHTOOL, &ifr) == 0) return ethtool_cmd_speed(&cmd);
  return 0;
}

}  // namespace

unsigned linkRateCode(const string& name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  unsigned mbit = speedMbit(fd, name);
  close(fd);
  static const unsigned kMbit[10] = {10, 100, 1000, 2500, 5000, 10000, 25000, 40000, 50000, 100000};
  for (unsigned i = 0; i < 10; ++i)
    if (kMbit[i] == mbit) return i + 1;
  return 0;  // SPEED_UNKNOWN (0xffffffff) and speeds without a code
}

}  // namespace netstub
