#include "services/upnp/http_server.h"

#include <unistd.h>

namespace upnp {

void closeConnection(UpnpContext& ctx, HttpConnection* conn) {
  if (!conn) return;
  zl::getRunner()->removeSocket(conn->socket);
  ctx.connections.erase(conn->socket);
  if (conn->socket >= 0) close(conn->socket);
  if (conn->file >= 0) close(conn->file);
  delete conn;
}

void closeConnectionsOf(UpnpContext& ctx, InterfaceState& ifs) {
  for (auto it = ctx.connections.begin(); it != ctx.connections.end();) {
    HttpConnection* c = it->second;
    ++it;
    if (c->interface == &ifs) closeConnection(ctx, c);
  }
}

void acceptConnection(UpnpContext&, int) {}
void handleConnection(UpnpContext&, int, unsigned) {}
void serveFile(HttpMessage& resp, UpnpContext&, const HttpMessage&, const string&) { setStatus(resp, 404); }
string logPrefix(const HttpConnection&) { return string(); }
string makeServerString() { return "Ombrelix/UPnP/1.0 Belvanti UPnP/1.0"; }

}  // namespace upnp
