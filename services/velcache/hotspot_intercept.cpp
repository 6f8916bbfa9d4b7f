// Intercepted HTTPS: connections the hotspot redirects to the interception
// port carry TLS that is relayed, never parsed. The destination comes from
// the redirect, its name from the DNS service's cache; the hotspot decision
// then sends the bytes to the servlet (after the 88-byte block) or on to
// the destination.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "services/velcache/proxy.h"

namespace {

const unsigned DNS_SERVICE = 14;
const unsigned DNS_CACHE = 1;
const unsigned DNS_NAME_OF = 2;
const zl::be32_id DNS_ADDR(5);
const zl::string_id DNS_NAME(1);

}  // namespace

// The first bytes of an intercepted connection start it; later ones wait
// in the ring until the tunnel stands.
int Proxy::interceptRead(ClientConn* c) {
  iovec v[2];
  int k = c->ring.freeVectors(v);
  if (k == 0) {
    updatePoll(c);
    return 0;
  }
  ssize_t n = readv(c->fd, v, k);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  c->ring.produced(unsigned(n));
  countRead(c, unsigned(n));
  if (c->state == READ_HEADER) {
    ++counters.requests;
    c->state = RESOLVE_ADDRESS;
    updatePoll(c);
    interceptStart(c);
  }
  return int(n);
}

void Proxy::interceptStart(ClientConn* c) {
  if (c->dead) return;
  if (!c->destLen) {
    sockaddr_storage orig, local;
    socklen_t ol = sizeof orig, ll = sizeof local;
    memset(&orig, 0, sizeof orig);
    bool ok = getsockopt(c->fd, SOL_IP, SO_ORIGINAL_DST, &orig, &ol) == 0 &&
              getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0;
    if (ok && orig.ss_family == AF_INET) {
      // Not redirected: the original destination is this very socket.
      const sockaddr_in& o = reinterpret_cast<const sockaddr_in&>(orig);
      uint32_t l4 = 0;
      uint16_t lport = 0;
      if (local.ss_family == AF_INET) {
        l4 = reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr;
        lport = reinterpret_cast<const sockaddr_in&>(local).sin_port;
      } else {
        const sockaddr_in6& l6 = reinterpret_cast<const sockaddr_in6&>(local);
        memcpy(&l4, l6.sin6_addr.s6_addr + 12, 4);
        lport = l6.sin6_port;
      }
      ok = !(o.sin_addr.s_addr == l4 && o.sin_port == lport);
    }
    if (!ok) {
      closeClient(c);
      return;
    }
    c->dest = orig;
    c->destLen = ol;
    c->port = ntohs(reinterpret_cast<sockaddr_in&>(orig).sin_port);
  }
  if (!(c->flags & CF_LOOKUP_DONE)) {
    if (c->postId) return;
    zl::message m;
    vector<unsigned> to;
    to.push_back(DNS_SERVICE);
    to.push_back(DNS_CACHE);
    m.set(SYS_TO, to);
    m.set(SYS_CMD, DNS_NAME_OF);
    if (c->dest.ss_family == AF_INET)
      m.set(DNS_ADDR, reinterpret_cast<sockaddr_in&>(c->dest).sin_addr.s_addr);
    else
      cout << "ERR: hotspot is ipv4 only" << endl;
    c->postId = bus_.postMessage(std::move(m), BUS_TIMEOUT_MS, [this, c](const zl::message& reply) {
      c->postId = 0;
      if (c->dead) return;
      c->host = reply.get(DNS_NAME, string());
      c->flags |= CF_LOOKUP_DONE;
      interceptStart(c);
    });
    return;
  }
  c->req.method = "TRANSHTTPS";
  c->req.complete = true;
  c->path.clear();
  bool servlet = false;
  if (!hotspotRequest(c, &servlet)) {
    closeClient(c);
    return;
  }
  const sockaddr_storage& target = c->hsTargetLen ? c->hsTarget : c->dest;
  socklen_t len = c->hsTargetLen ? c->hsTargetLen : c->destLen;
  c->req.headerText = servlet ? c->hsPrefix : string();
  c->req.writePos = 0;
  if (!createUpstream(c, target, len) || c->dead) return;
  c->state = LIMBO;
  updatePoll(c);
  updatePoll(c->peer);
}
