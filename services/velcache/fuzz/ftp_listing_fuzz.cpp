// libFuzzer target for FTP listings: the line cutter, the listing-line
// parser and the entry line. No line passes the cutter's bound, and an
// entry line never carries a raw "<" from the server.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "services/velcache/ftp_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  FtpLineCutter cut;
  auto onLine = [](const string& line) {
    if (line.size() > FtpLineCutter::MAX_LINE) __builtin_trap();
    FtpEntry e;
    if (!ftpParseListLine(line, &e)) return;
    string out = ftpEntryLine(e);
    // The only tags are the proxy's own "<a href=" and "</a>".
    unsigned tags = 0;
    for (char ch : out) tags += ch == '<';
    if (tags != 2) __builtin_trap();
  };
  cut.feed(reinterpret_cast<const char*>(data), unsigned(size), onLine);
  cut.finish(onLine);
  FtpTarget t;
  ftpTarget(string(reinterpret_cast<const char*>(data), unsigned(size < 4096 ? size : 4096)), &t);
  return 0;
}
