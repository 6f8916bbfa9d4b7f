#include "platform/kstub/vrrpdev.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/string.h"
#include "platform/kstub/kchan.h"
#include "platform/qmsg/kernel_if.h"

namespace kstub {

namespace {

bool standInConfigured() {
  string text = configText();
  const char* t = text.c_str();
  size_t n = strlen(t);
  for (size_t i = 0; i < n;) {
    while (i < n && strchr(" ,\n\t", t[i])) ++i;
    size_t start = i;
    while (i < n && !strchr(" ,\n\t", t[i])) ++i;
    // Only a whole word counts: "vrrp2" has five characters and does not match.
    if (i - start == 4 && !strncmp(t + start, "vrrp", 4)) return true;
  }
  return false;
}

// An rtnetlink request under construction, attributes nested by hand.
struct NlReq {
  alignas(nlmsghdr) unsigned char buf[512];
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf); }
  rtattr* add(unsigned short type, const void* data, size_t len) {
    // Appends at the aligned end of the message, or returns null and leaves it unchanged when the
    // buffer is full. rta_len excludes the padding while nlmsg_len includes it: a 6-byte MAC gives
    // 10 and 12.
    size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    if (at + RTA_SPACE(len) > sizeof buf) return nullptr;
    rtattr* a = reinterpret_cast<rtattr*>(buf + at);
    a->rta_type = type;
    a->rta_len = (unsigned short)RTA_LENGTH(len);
    if (len) memcpy(RTA_DATA(a), data, len);
    hdr()->nlmsg_len = unsigned(at + RTA_SPACE(len));
    return a;
  }
  void end(rtattr* nest) {
    // The nest's length runs from its header to the present end of the message, so this must be
    // called after its last child and before any sibling is added.
    nest->rta_len = (unsigned short)(buf + hdr()->nlmsg_len - reinterpret_cast<unsigned char*>(nest));
  }
};

// Sends one request and reads its acknowledgement: 0 or -1 with errno.
int rtnlTalk(NlReq& req) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  // NLM_F_ACK makes the kernel answer success too, as an NLMSG_ERROR with error 0; without it the
  // recv below would wait for a reply that never comes.
  req.hdr()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  req.hdr()->nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, req.buf, req.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  alignas(nlmsghdr) unsigned char reply[1024];
  ssize_t n = recv(fd, reply, sizeof reply, 0);
  // errno is saved before close can change it. A reply that is too short or of another type ends
  // as EPROTO.
  int e = n < 0 ? errno : EPROTO;
  ::close(fd);
  if (n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
    const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (h->nlmsg_type == NLMSG_ERROR) {
      // The kernel sends errno negated: -17 becomes EEXIST.
      int err = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      errno = err;
      return err ? -1 : 0;
    }
  }
  errno = e;
  return -1;
}

int addMacvlan(const VrrpDevRequest& r) {
  char name[16];
  memcpy(name, r.name, 16);
  name[15] = 0;
  if (!name[0] || (r.mode != 1 && r.mode != 2)) {
    errno = EINVAL;
    return -1;
  }
  NlReq req{};
  req.hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.hdr()->nlmsg_type = RTM_NEWLINK;
  // NLM_F_EXCL makes an existing name fail with EEXIST instead of changing that device.
  req.hdr()->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  // Mode 1 with vrid 10 gives 00:00:5e:00:01:0a.
  unsigned char mac[6] = {0, 0, 0x5e, 0, r.mode, r.vrid};
  unsigned parent = r.parentIndex;
  unsigned mode = MACVLAN_MODE_BRIDGE;
  // With the longest name the message comes to 100 of the 512 bytes, so add() cannot return null
  // here and its results go unchecked.
  req.add(IFLA_IFNAME, name, strlen(name) + 1);
  req.add(IFLA_LINK, &parent, 4);
  req.add(IFLA_ADDRESS, mac, 6);
  rtattr* info = req.add(IFLA_LINKINFO, nullptr, 0);
  req.add(IFLA_INFO_KIND, "macvlan", 7);
  rtattr* data = req.add(IFLA_INFO_DATA, nullptr, 0);
  req.add(IFLA_MACVLAN_MODE, &mode, 4);
  req.end(data);
  req.end(info);
  return rtnlTalk(req);
}

int removeLink(const VrrpDevRequest& r) {
  char name[16];
  memcpy(name, r.name, 16);
  name[15] = 0;
  NlReq req{};
  // The interface index stays 0, so the kernel finds the link by its name.
  req.hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.hdr()->nlmsg_type = RTM_DELLINK;
  req.add(IFLA_IFNAME, name, strlen(name) + 1);
  return rtnlTalk(req);
}

}  // namespace

VrrpDevice::Result VrrpDevice::open() {
  // Closing first keeps a second open() from leaking the descriptors of the first.
  close();
  mDev = ::open("/dev/vrrp", O_RDWR | O_CLOEXEC);
  if (mDev >= 0) {
    mChannel = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_VRRP);
    if (mChannel < 0) {
      int e = errno;
      close();
      errno = e;
      return CHANNEL_FAILED;
    }
    mOpen = true;
    return OK;
  }
  // Kept because reading the configuration may change errno.
  int e = errno;
  if (!standInConfigured()) {
    errno = e;
    return DEVICE_FAILED;
  }
  mOpen = mStandIn = true;
  return OK;
}

void VrrpDevice::close() {
  if (mDev >= 0) ::close(mDev);
  if (mChannel >= 0) ::close(mChannel);
  if (mFrames >= 0) ::close(mFrames);
  mFrames = -1;
  mDev = mChannel = -1;
  mOpen = mStandIn = false;
}

int VrrpDevice::ioctl(unsigned long request, const VrrpDevRequest& r) {
  if (!mOpen) {
    errno = EBADF;
    return -1;
  }
  if (!mStandIn) return ::ioctl(mDev, request, &r);
  if (request == VRRP_IOCTL_ADD) return addMacvlan(r);
  if (request == VRRP_IOCTL_REMOVE) {
    // Forgets the recorded flags, so that a later device of the same name starts with none. 15
    // characters is the longest interface name.
    for (Recorded& rec : mRecorded)
      if (rec.name[0] && !strncmp(rec.name, r.name, 15)) rec = Recorded{};
    return removeLink(r);
  }
  errno = ENOTTY;
  return -1;
}

ssize_t VrrpDevice::send(const void* msg, size_t len) {
  if (!mOpen) {
    errno = EBADF;
    return -1;
  }
  if (!mStandIn) return ::send(mChannel, msg, len, 0);
  // The least message is the 4-byte index and a 14-byte Ethernet header.
  if (len < 4 + 14) {
    errno = EINVAL;
    return -1;
  }
  const unsigned char* m = static_cast<const unsigned char*>(msg);
  uint32_t ifindex;
  memcpy(&ifindex, m, 4);
  // The EtherType is at bytes 12 and 13 of the frame, so 16 and 17 of the message; 08 00 gives
  // 0x0800.
  unsigned short type = (unsigned short)((m[16] << 8) | m[17]);
  // One packet socket with protocol 0 (it receives nothing) for every
  // frame: closing one bound to a protocol makes the kernel wait for a
  // network-wide synchronisation, tens of milliseconds per frame.
  if (mFrames < 0) mFrames = socket(PF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (mFrames < 0) return -1;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(type);
  ll.sll_ifindex = int(ifindex);
  ssize_t n = ::sendto(mFrames, m + 4, len - 4, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  // Counts the index prefix back in: a 60-byte frame returns 64.
  return n < 0 ? -1 : n + 4;
}

bool VrrpDevice::modFlags(const char* name, unsigned clear, unsigned set) {
  if (!mStandIn) return zl::kernelModFlags(name, clear, set);
  Recorded* slot = nullptr;
  for (Recorded& r : mRecorded) {
    if (!strncmp(r.name, name, 15)) {
      slot = &r;
      break;
    }
    // Remembers the first free slot but searches on, since a removal can leave a gap ahead of the
    // slot that holds the name.
    if (!slot && !r.name[0]) slot = &r;
  }
  if (slot) {
    if (!slot->name[0]) strncpy(slot->name, name, 15);
    // Set is applied last, so a bit in both masks ends up set. With all 32 slots taken nothing is
    // recorded, but the up flag below is still passed on.
    slot->flags = (slot->flags & ~clear) | set;
  }
  return zl::kernelModFlags(name, clear & IFF_UP, set & IFF_UP);
}

unsigned VrrpDevice::recordedFlags(const char* name) const {
  for (const Recorded& r : mRecorded)
    if (r.name[0] && !strncmp(r.name, name, 15)) return r.flags;
  return 0;
}

}  // namespace kstub
