// libFuzzer target for the GENA request headers: the input is the header
// block of a SUBSCRIBE (then of an UNSUBSCRIBE) from 127.0.0.1. The answer
// is 200 with a sid and a granted time within 1800..86400, or a bare 412 or
// 500; a callback that is taken has a port, a path starting with "/" and no
// byte that could split the NOTIFY request line.
#include <stddef.h>
#include <stdint.h>

#include "services/upnp/gena.h"
#include "services/upnp/http_server.h"

using namespace upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  static UpnpService* svc = [] {
    UpnpService* s = new UpnpService("urn:schemas-upnp-org:service:Fuzz:1");
    StateVariable v(VAR_UI4, true);
    setConstantValue(v, "1");
    addStateVariable(*s, "V", v);
    return s;
  }();
  string head = "SUBSCRIBE /upnp/event/x/fuzz HTTP/1.1\r\n";
  head.append(reinterpret_cast<const char*>(data), unsigned(size));
  head += "\r\n\r\n";
  HttpMessage req;
  parseHttpMessage(head, req);
  CallbackUrl cb;
  if (parseCallback(req.headerValue("CALLBACK"), &cb)) {
    if (cb.port == 0 || cb.path.empty() || cb.path[0] != '/' || cb.host.empty()) __builtin_trap();
    for (char c : cb.path)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) __builtin_trap();
  }
  unsigned g = grantedTimeout(requestedTimeout(req.headerValue("TIMEOUT")));
  if (g < MIN_SUBSCRIPTION_SECS || g > MAX_SUBSCRIPTION_SECS) __builtin_trap();
  HttpConnection conn;
  conn.clientAddress = 0x7f000001;
  HttpMessage resp;
  handleSubscribe(resp, *svc, conn, req);
  string code = resp.startLine.size() >= 12 ? resp.startLine.substr(9, 3) : string();
  if (code == "200") {
    string sid = resp.headerValue("SID");
    if (sid.size() != 41 || sid.compare(0, 5, "uuid:") != 0) __builtin_trap();
    string to = resp.headerValue("TIMEOUT");
    if (to.compare(0, 7, "Second-") != 0) __builtin_trap();
  } else if (code != "412" && code != "500") {
    __builtin_trap();
  }
  HttpMessage un;
  handleUnsubscribe(un, *svc, conn, req);
  endSubscriptions(*svc);
  return 0;
}
