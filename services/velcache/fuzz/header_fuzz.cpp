// libFuzzer target for the message layer: the input is received as a
// header in random-sized pieces through a ring, then the rest passes the
// chunk decoder in strip mode (a request's bytes after the body kept
// apart). Nothing may crash, read out of bounds, or
// keep more than the limits allow.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "services/velcache/http_date.h"
#include "services/velcache/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  bool request = data[0] & 1;
  unsigned step = 1 + data[1] % 97;
  data += 2;
  size -= 2;
  ProxyRequest req;
  ProxyResponse resp;
  Message& m = request ? static_cast<Message&>(req) : resp;
  RingBuffer ring;
  size_t off = 0;
  Message::Rx rx = Message::RX_MORE;
  while (rx == Message::RX_MORE && off < size) {
    unsigned n = unsigned(size - off < step ? size - off : step);
    if (ring.append(reinterpret_cast<const char*>(data) + off, n) != n) __builtin_trap();
    off += n;
    rx = m.receiveHeader(ring, data[0] & 2);
  }
  if (rx != Message::RX_DONE) {
    if (rx == Message::RX_TOO_LONG && m.headerText.size() < Message::MAX_HEADER) __builtin_trap();
    return 0;
  }
  if (m.ranges.size() > Message::MAX_RANGES) __builtin_trap();
  // A header taken as well-formed has token names and no line breaks or
  // NULs in its values: nothing forwarded can be read as another line.
  if (!m.malformed())
    for (unsigned i = 0; i < m.headers.size(); ++i) {
      const string& name = m.headers[i].name;
      const string& value = m.headers[i].value;
      if (name.empty()) __builtin_trap();
      for (char c : name)
        if (c == ' ' || c == '\t' || c == ':' || c == '\r' || c == '\n' || c == 0) __builtin_trap();
      for (char c : value)
        if (c == '\r' || c == '\n' || c == 0) __builtin_trap();
    }
  if (request)
    (void)req.compose(req.uri);
  else
    (void)resp.compose();
  if (m.headerText.size() > Message::MAX_COMPOSED) __builtin_trap();
  for (unsigned i = 0; i < m.headers.size(); ++i) {
    time_t t;
    (void)parseHttpDate(m.headers[i].value.c_str(), &t);
  }
  // The rest as a chunked body, stripped in place.
  m.bodyMode = BODY_UNCHUNK;
  RingBuffer body;
  while (off < size && !m.complete) {
    unsigned n = unsigned(size - off < step ? size - off : step);
    iovec v[2];
    int k = body.freeVectors(v);
    if (k == 0) {
      body.consumed(body.count());
      continue;
    }
    unsigned put = 0;
    for (int i = 0; i < k && put < n; ++i) {
      unsigned run = unsigned(v[i].iov_len < n - put ? v[i].iov_len : n - put);
      memcpy(v[i].iov_base, data + off + put, run);
      put += run;
    }
    body.produced(put);
    off += put;
    bool ok;
    string after;
    unsigned kept = m.bodyProgress(body, put, &ok, request ? &after : nullptr);
    if (!ok) break;
    if (kept > put || kept + after.size() > put) __builtin_trap();
    body.consumed(body.count());
  }
  return 0;
}
