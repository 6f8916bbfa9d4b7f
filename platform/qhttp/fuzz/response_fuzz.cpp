// libFuzzer target for the client's response reader: the input after two
// set-up bytes arrives in pieces, then the connection ends. The first byte
// picks the piece size, the second whether the request was a HEAD and
// whether a body limit applies. Whatever the bytes, the reader ends in one
// of its results, the body it hands on is what it counts (unless it failed),
// and the headers of a response are answered as the client would (redirect
// URL, authentication challenges).
#include <stddef.h>
#include <stdint.h>

#include "platform/qhttp/auth.h"
#include "platform/qhttp/response_parser.h"
#include "platform/qhttp/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned piece = data[0] ? data[0] : 4096;
  const bool head = data[1] & 1;
  http::ResponseParser p;
  p.reset(head);
  if (data[1] & 2) p.setBodyLimit(1000);
  uint64_t got = 0;
  p.setBodySink([&](const char*, unsigned n) {
    got += n;
    return true;
  });
  const char* in = reinterpret_cast<const char*>(data + 2);
  size_t left = size - 2;
  http::MessageParser::Result r = http::MessageParser::MORE;
  bool headers = false;
  while (left > 0) {
    unsigned n = left < piece ? unsigned(left) : piece;
    unsigned used = 0;
    r = p.feed(in, n, &used);
    if (used > n) __builtin_trap();
    in += used;
    left -= used;
    if (r == http::MessageParser::HEADERS) {
      headers = true;
      continue;
    }
    if (r != http::MessageParser::MORE) break;
    if (used != n) __builtin_trap();
  }
  if (r == http::MessageParser::MORE || r == http::MessageParser::HEADERS) r = p.finish();
  if (r == http::MessageParser::ERROR && p.error().empty()) __builtin_trap();
  // (a piece over the body limit is counted, not handed on)
  if (r != http::MessageParser::ERROR && got != p.bodyBytes()) __builtin_trap();
  if (headers) {
    string location = p.headers().getHeader("Location");
    http::Uri u(location);
    if (u.valid()) (void)u.str(false), (void)u.hostPort();
    http::HttpAuthMngr auth;
    auth.add(http::HttpAuthMngr::ON_CHALLENGE, string("user"), string("secret"));
    string answer;
    (void)auth.answer(p.headers().getHeaders("WWW-Authenticate"), string("GET"), string("/x"), &answer);
  }
  return 0;
}
