/*
 * Opens a non-blocking packet socket, registers it with the runner and hands the frames waiting at
 * each wake to the callback. On failure the constructor leaves fd_ at -1, which ok() reports and
 * the factory turns into null. One buffer serves every receive, so a frame pointer is good only
 * until the callback returns.
 */
#include "platform/qmsg/packet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/qmsg/runner.h"

namespace zl {

PacketReceiver::PacketReceiver(ThinRunner& runner, unsigned protocol, int ifindex,
                               function<void(const PacketEvent&)> cb, unsigned maxFrame)
    : runner_(runner), protocol_(protocol), maxFrame_(maxFrame), cb_(static_cast<function<void(const PacketEvent&)>&&>(cb)) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(uint16_t(protocol)));
  if (fd < 0) return;
  int one = 1;
  sockaddr_ll sll;
  memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(uint16_t(protocol));
  // Interface 0 makes bind take frames from every interface.
  sll.sll_ifindex = ifindex < 0 ? 0 : ifindex;
  buf_ = static_cast<uint8_t*>(malloc(maxFrame_ + 1));
  if (!buf_ || setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    // close may overwrite errno, which tells the caller why the set-up failed. buf_ is left for
    // the destructor to free.
    int e = errno;
    close(fd);
    errno = e;
    return;
  }
  fd_ = fd;
  // The callback captures this, so the runner must not call it once the object is gone.
  runner_.addSocket(fd_, ThinRunner::READ, [this](int, unsigned) { onRead(); });
}

PacketReceiver::~PacketReceiver() {
  if (fd_ >= 0) {
    // Unregistered while the descriptor is still open, because its number can be reused as soon as
    // it is closed.
    runner_.removeSocket(fd_);
    close(fd_);
  }
  free(buf_);
}

bool PacketReceiver::addMembership(int ifindex, const uint8_t mac[6]) {
  packet_mreq mr;
  memset(&mr, 0, sizeof mr);
  mr.mr_ifindex = ifindex;
  mr.mr_type = PACKET_MR_MULTICAST;
  mr.mr_alen = 6;
  memcpy(mr.mr_address, mac, 6);
  // The kernel drops the membership when the socket closes, so nothing has to undo it.
  return setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
}

bool PacketReceiver::attachFilter(const sock_filter* code, unsigned count) {
  sock_fprog prog;
  prog.len = uint16_t(count);
  prog.filter = const_cast<sock_filter*>(code);
  return setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

ssize_t PacketReceiver::send(int ifindex, const void* frame, unsigned len) {
  sockaddr_ll sll;
  memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(uint16_t(protocol_));
  sll.sll_ifindex = ifindex;
  return sendto(fd_, frame, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sll), sizeof sll);
}

void PacketReceiver::onRead() {
  // A bounded number of frames per wake, so one busy socket cannot starve the loop.
  for (int i = 0; i < 64; i++) {
    sockaddr_ll from;
    iovec iov = {buf_, maxFrame_ + 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    // MSG_TRUNC makes the result the frame's real length even when the buffer is shorter, which
    // the size test below needs.
    ssize_t n = recvmsg(fd_, &msg, MSG_TRUNC | MSG_DONTWAIT);
    // An empty queue also ends here, as the socket does not wait.
    if (n < 0) return;
    // Own sends, and frames for another host: on a socket bound to one
    // protocol these include frames tagged for a VLAN that has no device
    // here (the kernel strips the tag before it delivers them).
    if (from.sll_pkttype == PACKET_OUTGOING || from.sll_pkttype == PACKET_OTHERHOST) continue;
    if (size_t(n) > maxFrame_ || (msg.msg_flags & MSG_TRUNC)) {
      oversized_++;
      continue;
    }
    uint16_t vlan = 0xffff;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
          c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
        continue;
      tpacket_auxdata aux;
      memcpy(&aux, CMSG_DATA(c), sizeof aux);
      // The upper four bits of the tag are not part of the id: 0x6064 gives VLAN 100.
      if (aux.tp_status & TP_STATUS_VLAN_VALID) vlan = uint16_t(aux.tp_vlan_tci & 0x0fff);
    }
    PacketEvent ev{buf_, unsigned(n), from.sll_ifindex, 0, vlan};
    // The loop uses fd_ and buf_ again after this call, so the callback must not delete the
    // receiver.
    cb_(ev);
  }
}

PacketReceiver* createPacketReceiver(ThinRunner& runner, unsigned protocol, int ifindex,
                                     function<void(const PacketEvent&)> cb, unsigned maxFrame) {
  PacketReceiver* r = new PacketReceiver(runner, protocol, ifindex, static_cast<function<void(const PacketEvent&)>&&>(cb), maxFrame);
  if (r->ok()) return r;
  int e = errno;
  delete r;
  errno = e;
  return nullptr;
}

}  // namespace zl
