// FTP control replies: lines from the received text, multi-line replies
// (RFC 959: "ddd-" up to the line "ddd "), and the passive-mode arguments.
#pragma once

#include "core/addr.h"
#include "core/string.h"

namespace fetch {

// The largest reply (all lines of a multi-line reply) accepted.
static const unsigned kFtpMaxReply = 8192;

class FtpReplyReader {
 public:
  enum Result { NONE, REPLY, BAD, TOO_LONG };
  // Adds received bytes.
  void feed(const char* data, unsigned len) { buf_.append(data, len); }
  // The next complete reply: its code and its last line (without the line
  // end). BAD: a first line without a three-digit code (*line holds it).
  // TOO_LONG: the reply passed kFtpMaxReply bytes.
  Result next(unsigned* code, string* line);

 private:
  string buf_;
  unsigned pos_ = 0;        // start of the reply being read
  unsigned scan_ = 0;       // start of the next line to look at
  unsigned multiCode_ = 0;  // code of an open multi-line reply, 0 = none
};

// The leading three-digit code of a line (first digit 1 to 5), false when
// there is none.
bool ftpReplyCode(const string& line, unsigned* code);
// 227: the six numbers in "(h1,h2,h3,h4,p1,p2)"; false when they cannot be read.
bool ftpParsePasv(const string& line, IPAddr* addr, unsigned* port);
// 229: the port in "(|||port|)" (or another delimiter); false for 0 or none.
bool ftpParseEpsv(const string& line, unsigned* port);

}  // namespace fetch
