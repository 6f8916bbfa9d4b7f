// HttpMessage: the one message record of the UPnP program, used for HTTP
// requests and responses, SSDP datagrams and event replies, with its
// parser and serialiser.
//
// Header names are stored upper-cased; values as received. Lookups
// upper-case the wanted name and take the first match; a missing header's
// value is empty.
//
// Parsing rules (kept as control points expect them):
// - the start line ends at the first CR (the character after it is dropped);
// - each header line ends at a CR; a line without ':' leaves the message
//   incomplete for good; one blank after the colon starts the value, and
//   further blanks after it are skipped too;
// - the header block ends at a line that starts with CR; the body is the
//   text after the next two characters;
// - without CONTENT-LENGTH the message is complete; with it (an unsigned
//   decimal, capped at MAX_BODY) the message is complete once the body has
//   that many bytes, and the body is cut to that length.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace upnp {

constexpr unsigned MAX_BODY = 32768;

struct HttpMessage {
  string startLine;
  vector<string> headerNames;   // upper case
  vector<string> headerValues;  // parallel to headerNames
  string body;
  bool complete = true;  // a message built here is complete

  bool hasHeader(const char* name) const;
  // The first value of `name` (any case), empty when absent.
  string headerValue(const char* name) const;
};

// Parses `len` bytes at `data` into `out` (reset first); out.complete tells
// whether the whole message is present.
void parseHttpMessage(const char* data, unsigned len, HttpMessage& out);
inline void parseHttpMessage(const string& text, HttpMessage& out) {
  parseHttpMessage(text.data(), text.size(), out);
}

// Resets the message and sets the status line "HTTP/1.1 <code> <reason>"
// (200 OK, 400 Bad Request, 404 Not Found, 412 Precondition Failed,
// 500 Internal Server Error, 501 Not Implemented; other codes get no reason,
// the line ending in the blank).
void setStatus(HttpMessage& msg, unsigned code);
// Appends a header; the name is upper-cased.
void addHeader(HttpMessage& msg, const char* name, const string& value);
// DATE with the current UTC time, "%a, %d %b %Y %H:%M:%S GMT".
void addDateHeader(HttpMessage& msg);
// Start line, CR LF, "NAME: value" CR LF per header, CR LF, body.
string serializeMessage(const HttpMessage& msg);

// Request line parts: the method is the text before the first blank; the
// path the text between that blank and " HTTP/" (empty when either is
// missing).
string requestMethod(const HttpMessage& req);
string requestPath(const HttpMessage& req);

// The start offset of a Range header value: the decimal digits right after
// "bytes=" (0 when the value holds no "bytes=" or no digits follow it).
// False when the digits overflow 64 bits.
bool parseRangeStart(const string& value, uint64_t& start);

}  // namespace upnp
