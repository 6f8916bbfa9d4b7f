/*
 * Owns the agent's UDP socket, from binding it to answering on it. open() creates the socket and
 * either binds it or leaves a timer trying, and a successful bind is what puts it under the
 * runner's watch. From then on each readable event passes one datagram to the agent's process()
 * and sends back what that produced. A descriptor of 0 or more means open, though perhaps not
 * bound yet, and close() ends both states.
 */
#include "services/snmp/agent_socket.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"

// Room for the packet-info message of either family.
static const unsigned kControlSpace =
    CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo)) ? CMSG_SPACE(sizeof(in6_pktinfo))
                                                                    : CMSG_SPACE(sizeof(in_pktinfo));

// True means bound or, at start, still retrying. On a socket that is already open the new source
// and VRF are ignored, so callers close it first.
bool AgentSocket::open(const IPAddr6& source, unsigned vrf, bool atStart, string* error) {
  if (fd_ >= 0) return true;
  agent_->setupLeave(0);
  source_ = source;
  int family = source.empty() ? AF_INET6 : source.isIPv4() ? AF_INET : AF_INET6;
  fd_ = vrf::socket(int(vrf), family, SOCK_DGRAM, 0);
  // Only an empty source may fall back to IPv4, for a system without IPv6; a fixed address already
  // decides the family.
  if (fd_ < 0 && source.empty()) {
    family = AF_INET;
    fd_ = vrf::socket(int(vrf), family, SOCK_DGRAM, 0);
  }
  if (fd_ < 0) {
    perror("socket");
    if (error) *error = "cannot create service connection";
    return false;
  }
  int on = 1;
  // A socket bound to no particular address has to learn from each packet which local address it
  // was sent to, so that onReadable() can answer from it.
  if (source.empty()) {
    if (family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bindNow()) return true;
  if (!atStart) {
    perror("bind");
    ::close(fd_);
    fd_ = -1;
    if (error) *error = "cannot bind to requested src-address";
    return false;
  }
  // At start the address may come up later: keep trying.
  cerr << "bind: " << strerror(errno) << ", retrying" << endl;
  scheduleRetry();
  return true;
}

void AgentSocket::scheduleRetry() {
  // 100 ticks of 10 ms, so one attempt a second. The id is cleared first because the timer has
  // fired and close() must not remove it again.
  retryTimer_ = agent_->runner().addTimer(100, [this] {
    retryTimer_ = 0;
    if (fd_ >= 0 && !bindNow()) scheduleRetry();
  });
}

bool AgentSocket::bindNow() {
  sockaddr_storage ss{};
  socklen_t len;
  if (source_.empty() || !source_.isIPv4()) {
    sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    int type = 0;
    socklen_t tl = sizeof type;
    // With an empty source, open() may have fallen back to IPv4, so the socket itself is asked for
    // its family. The zeroed address then stands for any local address.
    getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &type, &tl);
    if (type == AF_INET) {
      sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(kPort);
      len = sizeof *s4;
    } else {
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(kPort);
      if (!source_.empty()) memcpy(&s6->sin6_addr, source_.b, 16);
      len = sizeof *s6;
    }
  } else {
    sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(kPort);
    memcpy(&s4->sin_addr, source_.b + 12, 4);
    len = sizeof *s4;
  }
  // Nothing may come between a failed bind and the return, as open() reports errno.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  // Watched only once bound, so failed attempts register nothing.
  agent_->runner().addSocket(fd_, 1, [this](int, unsigned) { onReadable(); });
  return true;
}

void AgentSocket::close() {
  if (retryTimer_) {
    agent_->runner().removeTimer(retryTimer_);
    retryTimer_ = 0;
  }
  if (fd_ < 0) return;
  // Unwatched before closing, because the system may give the same number to the next descriptor
  // opened.
  agent_->runner().removeSocket(fd_);
  ::close(fd_);
  fd_ = -1;
}

void AgentSocket::onReadable() {
  // One datagram per call; the loop calls again while more are waiting.
  static unsigned char buf[65536];
  sockaddr_storage peer{};
  alignas(cmsghdr) unsigned char control[kControlSpace];
  iovec iov{buf, sizeof buf};
  msghdr mh{};
  mh.msg_name = &peer;
  mh.msg_namelen = sizeof peer;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  // Must not block: a wake-up with nothing to read would otherwise stall the whole loop.
  ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT);
  if (n < 0) return;
  if (mh.msg_flags & MSG_TRUNC) return;  // larger than any datagram: not SNMP
  IPAddr6 from{};
  from = *reinterpret_cast<const sockaddr*>(&peer);
  // A member, so its storage can be reused by the next request.
  vector<unsigned char>& reply = reply_;
  reply.clear();
  if (!agent_->process(buf, unsigned(n), from, nullptr, reply)) return;

  // The reply goes back from the address the request came to.
  iovec out{reply.data(), reply.size()};
  msghdr rm{};
  rm.msg_name = &peer;
  rm.msg_namelen = mh.msg_namelen;
  rm.msg_iov = &out;
  rm.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char sendControl[kControlSpace];
  memset(sendControl, 0, sizeof sendControl);
  cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  if (cm && cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
    in6_pktinfo pi;
    memcpy(&pi, CMSG_DATA(cm), sizeof pi);
    rm.msg_control = sendControl;
    // The length has to be set before CMSG_FIRSTHDR, which returns null when the buffer is too
    // short for a header.
    rm.msg_controllen = CMSG_SPACE(sizeof pi);
    cmsghdr* sc = CMSG_FIRSTHDR(&rm);
    sc->cmsg_level = IPPROTO_IPV6;
    sc->cmsg_type = IPV6_PKTINFO;
    sc->cmsg_len = CMSG_LEN(sizeof pi);
    memcpy(CMSG_DATA(sc), &pi, sizeof pi);
  } else if (cm && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
    in_pktinfo pi;
    memcpy(&pi, CMSG_DATA(cm), sizeof pi);
    // On receipt the packet's destination is in ipi_addr, but sending takes the source from
    // ipi_spec_dst. Interface 0 leaves the way out to the routing table.
    pi.ipi_spec_dst = pi.ipi_addr;
    pi.ipi_ifindex = 0;
    rm.msg_control = sendControl;
    rm.msg_controllen = CMSG_SPACE(sizeof pi);
    cmsghdr* sc = CMSG_FIRSTHDR(&rm);
    sc->cmsg_level = IPPROTO_IP;
    sc->cmsg_type = IP_PKTINFO;
    sc->cmsg_len = CMSG_LEN(sizeof pi);
    memcpy(CMSG_DATA(sc), &pi, sizeof pi);
  }
  if (sendmsg(fd_, &rm, 0) < 0) cerr << "snmp reply: " << strerror(errno) << endl;
}
