// The access decision made for each request once its destination is
// known: the access table's rules, and the guard on destinations the proxy
// does not reach on its own.
#include <string.h>

#include "services/velcache/destination.h"
#include "services/velcache/proxy.h"

const AclInput& Proxy::aclInput(const ClientConn* c) const {
  AclInput& in = input_;
  memset(&in.source, 0, sizeof in.source);
  memset(&in.dest, 0, sizeof in.dest);
  in.source = *reinterpret_cast<const sockaddr*>(&c->remote);
  in.haveDest = false;
  if (c->destLen) {
    in.dest = *reinterpret_cast<const sockaddr*>(&c->dest);
    in.haveDest = true;
  }
  in.destPort = c->port;
  in.localPort = c->listener ? c->listener->port : 0;
  in.method.assign(c->req.method.data(), c->req.method.size());
  in.host.assign(c->host.data(), c->host.size());
  in.path.assign(c->path.data(), c->path.size());
  in.server = 0;
  return in;
}

bool Proxy::decideAccess(ClientConn* c) {
  const AclInput& in = aclInput(c);
  string text;
  const AclRule* rule = nullptr;
  uint32_t action = access ? access->match(in, &text, &rule) : 0;
  if (action == 1 || action == 2) c->logNote = "action=deny";
  if (action == 1) {
    answer(c, 403, string("Access Denied"));
    return false;
  }
  if (action == 2) {
    redirect(c, "http://" + text);
    return false;
  }
  // Loopback, link-local and the router's own addresses only when a rule
  // that tests the destination lets them through.
  if (c->destLen && isGuardedDestination(reinterpret_cast<const sockaddr*>(&c->dest), now) &&
      !(rule && rule->dst.on)) {
    c->logNote = "action=deny";
    answer(c, 403, string("Access Denied"));
    return false;
  }
  if (action == 3) c->rewrite = text;
  return true;
}
