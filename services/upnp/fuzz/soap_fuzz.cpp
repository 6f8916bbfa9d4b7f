// libFuzzer target for SOAP control: the input is the body of a POST to a
// service with typed arguments (the first byte picks the SOAPACTION). The
// answer is a bare 400, or a 200 or 500 whose body is well-formed XML that
// reads back through the same reader: no text of the request may change the
// structure of the answer.
#include <stddef.h>
#include <stdint.h>

#include "services/upnp/http_server.h"
#include "services/upnp/soap.h"

using namespace upnp;

namespace {

UpnpService& service() {
  static UpnpService* svc = [] {
    UpnpService* s = new UpnpService("urn:schemas-upnp-org:service:Fuzz:1");
    addStateVariable(*s, "U4", StateVariable(VAR_UI4, false));
    addStateVariable(*s, "U2", StateVariable(VAR_UI2, false));
    addStateVariable(*s, "B", StateVariable(VAR_BOOLEAN, false));
    addStateVariable(*s, "S", StateVariable(false, vector<string>{"TCP", "UDP"}));
    StateVariable t(VAR_STRING, true);
    setConstantValue(t, "<&>");
    addStateVariable(*s, "T", t);
    // echoes its arguments (texts of the request) back as results
    addAction(*s, "Echo", {"U4", "U2", "B", "S", "T"}, {"A", "B", "C", "D", "E"}, {"T", "T"}, {"X", "Y"},
              [](ControlInvocation& inv) -> unsigned {
                if (inv.inValues[0] == "714") return 714;
                inv.outValues.push_back(inv.inValues[4]);
                inv.outValues.push_back(inv.inValues[3]);
                return 0;
              });
    addAction(*s, "Get", {}, {}, {"T"}, {"NewT"}, ActionHandler());
    return s;
  }();
  return *svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  static const char* const actions[] = {"\"urn:schemas-upnp-org:service:Fuzz:1#Echo\"", "\"x#Get\"",
                                        "urn:schemas-upnp-org:control-1-0#QueryStateVariable", "\"", "Echo",
                                        "\"#\"", "x#Nope", "\"urn:x#Echo"};
  HttpMessage req;
  req.startLine = "POST /upnp/control/x/fuzz HTTP/1.1";
  addHeader(req, "CONTENT-TYPE", "text/xml");
  addHeader(req, "SOAPACTION", actions[data[0] % (sizeof actions / sizeof actions[0])]);
  req.body.assign(reinterpret_cast<const char*>(data + 1), unsigned(size - 1));
  HttpConnection conn;
  conn.clientAddress = 0x0a000002;
  HttpMessage resp;
  handleControl(resp, service(), conn, req);
  if (resp.startLine.size() < 12) __builtin_trap();
  string code = resp.startLine.substr(9, 3);
  if (code == "400") {
    if (!resp.body.empty()) __builtin_trap();
    return 0;
  }
  if (code != "200" && code != "500") __builtin_trap();
  XmlElement doc;
  string err;
  if (!parseXmlTree(resp.body, &doc, &err)) __builtin_trap();
  if (doc.children.size() != 1 || doc.children[0].children.size() != 1) __builtin_trap();
  const XmlElement& body = doc.children[0].children[0];
  if (body.children.size() != 1) __builtin_trap();
  return 0;
}
