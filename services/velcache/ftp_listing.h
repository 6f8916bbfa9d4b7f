// FTP gateway texts: the ftp:// path with its transfer type, the MIME
// table, the listing-line parser (UNIX, EPLF and DOS forms) and the HTML
// pieces of a directory page.
#pragma once

#include <stdint.h>

#include "core/string.h"

struct FtpMime {
  const char* type;  // content type
  bool text;         // transferred with TYPE A
};

// The first MIME row whose pattern matches the file name; null when none
// does (the empty name).
const FtpMime* ftpMimeFor(const string& name);

struct FtpTarget {
  string path;          // decoded; empty when the encoding was bad
  char type = 'I';      // 'A' or 'I'
  bool listing = false; // empty path or one ending in "/"
  const FtpMime* mime = nullptr;
};

// Path and transfer type of an ftp:// URL's path part (from the "/" after
// the host). A decoded path holding CR, LF or NUL is refused (false): it
// would end the command it is sent in.
bool ftpTarget(const string& urlPath, FtpTarget* out);

struct FtpEntry {
  bool dir = false;
  uint32_t size = 0;
  string date;
  string name;
  string link;
};

// One listing line; false when it is in none of the known forms.
bool ftpParseListLine(const string& line, FtpEntry* out);

// The page's entry line for a parsed entry (names escaped for HTML).
string ftpEntryLine(const FtpEntry& e);
// "2047", "2KB", "2MB", "3GB".
string ftpSizeText(uint32_t size);
// Head of a directory page up to and including "<pre>"; host and path as
// in the URL, escaped here.
string ftpPageHead(const string& host, const string& path);
// Tail after the last entry; footer is the proxy's page footer.
string ftpPageTail(const string& footer);

// Cuts a listing stream into lines at CR or LF; a partial line waits for
// more data, and a line stops at MAX_LINE bytes (the rest of it is dropped).
class FtpLineCutter {
 public:
  static const unsigned MAX_LINE = 4096;
  // Calls onLine with each complete line (without its end).
  template <class F>
  void feed(const char* p, unsigned n, F&& onLine) {
    for (unsigned i = 0; i < n; ++i) {
      char ch = p[i];
      if (ch == '\r' || ch == '\n') {
        if (!line_.empty() || overlong_) onLine(line_);
        line_.clear();
        overlong_ = false;
      } else if (line_.size() < MAX_LINE) {
        line_.push_back(ch);
      } else {
        overlong_ = true;
      }
    }
  }
  // The pending line at the end of the data.
  template <class F>
  void finish(F&& onLine) {
    if (!line_.empty()) onLine(line_);
    line_.clear();
    overlong_ = false;
  }

 private:
  string line_;
  bool overlong_ = false;
};
