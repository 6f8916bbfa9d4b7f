/*
 * Turns raw link-layer frames into neighbour table updates. open() has to succeed before anything
 * is heard: it makes both receivers and then runs the first tick, which joins interfaces, expires
 * old neighbours and sets the next tick. The receivers' callbacks filter each frame, parse it and
 * pass the result on with the current time. The timer and callbacks hold this object's address, so
 * the destructor takes both down.
 */
#include "services/discovery/intake.h"

#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/runner.h"
#include "platform/qmsg/util.h"

namespace {

constexpr unsigned ETH_P_802_2_FRAMES = 0x0004;  // 802.3 length frames (LLC), where CDP travels
constexpr unsigned TICK = 100;                   // 1 s

bool isEthernet(int sock, const char* name) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) return false;
  return ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

}  // namespace

FrameIntake::FrameIntake(zl::ThinRunner& runner, NeighbourTable& table) : runner_(runner), table_(table) {}

FrameIntake::~FrameIntake() {
  // The timer goes first, since a tick would use the receivers deleted below.
  runner_.removeTimer(timer_);
  delete lldp_;
  delete cdp_;
}

bool FrameIntake::open() {
  lldp_ = zl::createPacketReceiver(runner_, LLDP_ETHERTYPE, -1, [this](const zl::PacketEvent& e) { onLldp(e); },
                                   LLDP_FRAME_MAX);
  if (!lldp_) {
    cout << "lldp socket: " << strerror(errno) << endl;
    return false;
  }
  cdp_ = zl::createPacketReceiver(runner_, ETH_P_802_2_FRAMES, -1, [this](const zl::PacketEvent& e) { onCdp(e); },
                                  CDP_FRAME_MAX);
  if (!cdp_) {
    cout << "cdp socket: " << strerror(errno) << endl;
    return false;
  }
  tick();
  return true;
}

void FrameIntake::onLldp(const zl::PacketEvent& e) {
  // A tagged frame is heard again, untagged, on its VLAN's own interface.
  if (e.vlan != 0xFFFF || e.len <= 14 || e.ifindex <= 0) return;
  LldpNeighbour n;
  if (!lldpParse(e.frame + 14, e.len - 14, n)) return;
  MacAddr src;
  memcpy(src.b, e.frame + 6, 6);
  table_.learnLldp(uint32_t(e.ifindex), src, n, zl::getJiffies());
}

void FrameIntake::onCdp(const zl::PacketEvent& e) {
  if (e.vlan != 0xFFFF || e.len < 14 || e.ifindex <= 0) return;
  // This receiver gets other protocols' LLC frames too, so the destination address picks out CDP.
  // The length check above covers the six bytes read.
  if (memcmp(e.frame, cdpMulticast.b, 6) != 0) return;
  CdpNeighbour n;
  if (cdpParse(e.frame, e.len, n) != CdpError::None) return;
  table_.learnCdp(uint32_t(e.ifindex), n, zl::getJiffies());
}

void FrameIntake::joinInterfaces() {
  struct if_nameindex* all = if_nameindex();
  if (!all) return;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Interfaces that went away leave the list, so it holds present ones only.
  vector<int> still;
  for (struct if_nameindex* i = all; sock >= 0 && i->if_index; i++) {
    int idx = int(i->if_index);
    bool known = false;
    for (int j : joined_)
      if (j == idx) known = true;
    if (known) {
      still.push_back(idx);
      continue;
    }
    if (!isEthernet(sock, i->if_name)) continue;
    // The index is remembered only when both joins succeed; otherwise the interface is tried again
    // on the next tick.
    if (lldp_->addMembership(idx, lldpMulticast.b) && cdp_->addMembership(idx, cdpMulticast.b)) {
      still.push_back(idx);
      cout << i->if_name << " discover: listening" << endl;
    }
  }
  // Without a socket the loop never ran and still is empty. Keeping the old joined_ then avoids
  // forgetting, and later joining again, interfaces that are already joined.
  if (sock >= 0) {
    close(sock);
    joined_ = static_cast<vector<int>&&>(still);
  }
  if_freenameindex(all);
}

void FrameIntake::tick() {
  joinInterfaces();
  table_.expire(zl::getJiffies());
  timer_ = runner_.addTimer(TICK, [this] { tick(); });
}
