/*
 * Turns a stream of received bytes into FTP replies and picks the port out of passive-mode
 * replies. Received text collects in one buffer, where one offset marks the start of the current
 * reply and another the next unread line. Call next() until it returns NONE after each feed(),
 * since one piece may hold several replies, or just part of one. The parsers work on the last line
 * of a reply that next() hands out.
 */
#include "services/fetch/ftp_reply.h"

#include <string.h>

namespace fetch {

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool ftpReplyCode(const string& line, unsigned* code) {
  // Reply codes begin with 1 to 5.
  if (line.size() < 3 || line[0] < '1' || line[0] > '5' || !isDigit(line[1]) || !isDigit(line[2])) return false;
  // A bare "220" is accepted, but "2200 x" is not: the code must be followed by a space, a dash or
  // nothing.
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return false;
  *code = unsigned(line[0] - '0') * 100 + unsigned(line[1] - '0') * 10 + unsigned(line[2] - '0');
  return true;
}

FtpReplyReader::Result FtpReplyReader::next(unsigned* code, string* line) {
  for (;;) {
    // The search starts at scan_, not pos_, so complete lines of an open multi-line reply are not
    // looked at again.
    const void* nl = scan_ < buf_.size() ? memchr(buf_.data() + scan_, '\n', buf_.size() - scan_) : nullptr;
    if (!nl) {
      // Bounds a reply whose line end has not come yet, so a peer that never sends one cannot grow
      // the buffer without limit.
      if (buf_.size() - pos_ > kFtpMaxReply) return TOO_LONG;
      // Drop what was used, so the buffer holds one reply at most.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        // scan_ is never below pos_, so this cannot wrap.
        scan_ -= pos_;
        pos_ = 0;
      }
      return NONE;
    }
    unsigned end = unsigned(static_cast<const char*>(nl) - buf_.data());
    unsigned lineStart = scan_;
    scan_ = end + 1;
    // A complete line can pass the limit too; in a multi-line reply the size counts from its first
    // line.
    if (scan_ - pos_ > kFtpMaxReply) return TOO_LONG;
    unsigned lineEnd = end > lineStart && buf_[end - 1] == '\r' ? end - 1 : end;
    string text = buf_.substr(lineStart, lineEnd - lineStart);
    unsigned c = 0;
    bool numbered = ftpReplyCode(text, &c);
    if (multiCode_ != 0) {
      // Inside a multi-line reply only "ddd " with the same code ends it.
      if (numbered && c == multiCode_ && text.size() >= 4 && text[3] == ' ') {
        multiCode_ = 0;
        pos_ = scan_;
        *code = c;
        *line = text;
        return REPLY;
      }
      // Only scan_ has moved on; pos_ stays at the first line, which keeps the whole reply under
      // the size limit.
      continue;
    }
    pos_ = scan_;
    if (!numbered) {
      *line = text;
      return BAD;
    }
    if (text.size() >= 4 && text[3] == '-') {
      multiCode_ = c;
      // For "230-Hi" followed by "230 ok", multiCode_ becomes 230 here, and the second line is
      // returned as the reply.
      pos_ = lineStart;
      continue;
    }
    *code = c;
    *line = text;
    return REPLY;
  }
}

// Reads a decimal number at p; false when there is none or it passes max.
static bool readNumber(const char*& p, const char* end, unsigned max, unsigned* out) {
  if (p >= end || !isDigit(*p)) return false;
  unsigned v = 0;
  while (p < end && isDigit(*p)) {
    v = v * 10 + unsigned(*p - '0');
    // Checked after each digit, so v stays at most max * 10 + 9 and cannot overflow however long
    // the digit run is.
    if (v > max) return false;
    ++p;
  }
  *out = v;
  return true;
}

bool ftpParsePasv(const string& line, IPAddr* addr, unsigned* port) {
  const char* p = static_cast<const char*>(memchr(line.data(), '(', line.size()));
  const char* end = line.data() + line.size();
  if (!p) return false;
  ++p;
  unsigned n[6];
  for (int i = 0; i < 6; ++i) {
    if (!readNumber(p, end, 255, &n[i])) return false;
    if (i < 5) {
      if (p >= end || *p != ',') return false;
      ++p;
    }
  }
  if (p >= end || *p != ')') return false;
  // Storing the numbers byte by byte gives network order on any machine. The port is high byte
  // first: 4,1 is 4 * 256 + 1 = 1025.
  unsigned char* b = reinterpret_cast<unsigned char*>(&addr->addr);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(n[i]);
  *port = n[4] * 256 + n[5];
  return *port != 0;
}

bool ftpParseEpsv(const string& line, unsigned* port) {
  const char* p = static_cast<const char*>(memchr(line.data(), '(', line.size()));
  const char* end = line.data() + line.size();
  // Five characters from the parenthesis on make the reads of p[1] and p[2] below stay inside the
  // line.
  if (!p || end - p < 5) return false;
  ++p;
  char d = *p;
  // A digit as delimiter could not be told from the port. In "(|||6446|)" the delimiter is '|' and
  // the port 6446.
  if (d < 33 || d > 126 || isDigit(d)) return false;
  if (p[1] != d || p[2] != d) return false;
  p += 3;
  unsigned v = 0;
  if (!readNumber(p, end, 65535, &v) || v == 0) return false;
  if (p >= end || *p != d) return false;
  *port = v;
  return true;
}

}  // namespace fetch
