/*
 * Parses the datagram as an HTTP message, then tests start line and headers in turn, stopping at
 * the first mismatch.
 */
#include "services/upnp/ssdp_search.h"

#include "services/upnp/http_message.h"

namespace upnp {

bool parseSearch(const char* data, unsigned len, string& searchTarget) {
  HttpMessage msg;
  parseHttpMessage(data, len, msg);
  if (msg.startLine != "M-SEARCH * HTTP/1.1") return false;
  if (msg.headerValue("HOST") != "239.255.255.250:1900") return false;
  if (msg.headerValue("MAN") != "\"ssdp:discover\"") return false;
  if (!msg.hasHeader("MX") || !msg.hasHeader("ST")) return false;
  // Written last, so a refused datagram leaves the caller's string as it was.
  searchTarget = msg.headerValue("ST");
  return true;
}

}  // namespace upnp
