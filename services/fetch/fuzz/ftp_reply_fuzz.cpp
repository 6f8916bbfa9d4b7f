// libFuzzer target: the FTP reply reader (lines, multi-line replies, the
// size bound) and the 227 and 229 argument parsers. The first byte picks
// how the input is split into received pieces.
#include <stdint.h>
#include <stdlib.h>

#include "services/fetch/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  unsigned step = data[0] % 64 + 1;
  const char* p = reinterpret_cast<const char*>(data + 1);
  unsigned n = unsigned(size - 1);
  fetch::FtpReplyReader reader;
  for (unsigned off = 0; off < n; off += step) {
    reader.feed(p + off, off + step <= n ? step : n - off);
    for (;;) {
      unsigned code = 0;
      string line;
      fetch::FtpReplyReader::Result r = reader.next(&code, &line);
      if (r == fetch::FtpReplyReader::NONE) break;
      if (r == fetch::FtpReplyReader::TOO_LONG) return 0;
      if (line.size() > fetch::kFtpMaxReply) abort();
      if (r == fetch::FtpReplyReader::REPLY && (code < 100 || code > 999)) abort();
      IPAddr a;
      unsigned port = 0;
      if (fetch::ftpParsePasv(line, &a, &port) && (port == 0 || port > 65535)) abort();
      port = 0;
      if (fetch::ftpParseEpsv(line, &port) && (port == 0 || port > 65535)) abort();
    }
  }
  return 0;
}
