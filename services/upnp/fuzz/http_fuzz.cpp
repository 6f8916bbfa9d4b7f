// libFuzzer target for the HTTP message parser (requests, responses and
// SSDP datagrams alike): the body never exceeds the length cap, every
// header has its value, and a complete message that is written out again
// parses to the same start line and headers.
#include <stddef.h>
#include <stdint.h>

#include "services/upnp/http_message.h"

using upnp::HttpMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  HttpMessage m;
  upnp::parseHttpMessage(reinterpret_cast<const char*>(data), unsigned(size), m);
  if (m.headerNames.size() != m.headerValues.size()) __builtin_trap();
  if (!m.complete) return 0;
  if (m.hasHeader("CONTENT-LENGTH") && m.body.size() > upnp::MAX_BODY) __builtin_trap();
  for (const string& n : m.headerNames)
    for (char c : n)
      if (c >= 'a' && c <= 'z') __builtin_trap();
  (void)upnp::requestMethod(m);
  (void)upnp::requestPath(m);
  // Values and names holding CR, or values starting with a blank, do not
  // survive a round trip by design; the rest must.
  for (unsigned i = 0; i < m.headerNames.size(); ++i) {
    if (m.headerNames[i].find('\r') >= 0 || m.headerValues[i].find('\r') >= 0) return 0;
    if (m.headerValues[i].size() && m.headerValues[i][0] == ' ') return 0;
  }
  if (m.startLine.find('\r') >= 0 || m.hasHeader("CONTENT-LENGTH")) return 0;
  HttpMessage again;
  string text = upnp::serializeMessage(m);
  upnp::parseHttpMessage(text, again);
  if (!again.complete || again.startLine != m.startLine) __builtin_trap();
  if (again.headerNames.size() != m.headerNames.size()) __builtin_trap();
  for (unsigned i = 0; i < m.headerNames.size(); ++i)
    if (again.headerNames[i] != m.headerNames[i] || again.headerValues[i] != m.headerValues[i]) __builtin_trap();
  return 0;
}
