/*
 * Turns raw text into HttpMessage records and back, and picks the request line and Range value
 * apart. The parser keeps no state between calls: a caller that receives a message in pieces
 * passes the whole text collected so far each time and looks at out.complete. Answers go the other
 * way: setStatus starts a fresh message, addHeader appends to it, and serializeMessage joins the
 * parts. Names are upper-cased on the way in by both the parser and addHeader, which is what lets
 * the lookups compare exactly.
 */
#include "services/upnp/http_message.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace upnp {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

string upperCased(const char* p, unsigned n) {
  string out(p, n);
  for (unsigned i = 0; i < n; ++i) out[i] = upper(out[i]);
  return out;
}

const char* find(const char* p, const char* end, char c) {
  const void* at = memchr(p, c, size_t(end - p));
  return at ? static_cast<const char*>(at) : nullptr;
}

const char* reason(unsigned code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
  }
  // A code outside the list, such as 416, leaves the line without a reason, so its caller sets
  // startLine itself.
  return "";
}

}  // namespace

bool HttpMessage::hasHeader(const char* name) const {
  string want = upperCased(name, unsigned(strlen(name)));
  for (const string& n : headerNames)
    if (n == want) return true;
  return false;
}

string HttpMessage::headerValue(const char* name) const {
  string want = upperCased(name, unsigned(strlen(name)));
  for (unsigned i = 0; i < headerNames.size(); ++i)
    if (headerNames[i] == want) return headerValues[i];
  return string();
}

void parseHttpMessage(const char* data, unsigned len, HttpMessage& out) {
  out = HttpMessage();
  out.complete = false;
  const char* p = data;
  const char* end = data + len;
  const char* cr = find(p, end, '\r');
  if (!cr) return;
  out.startLine.assign(p, unsigned(cr - p));
  p = cr + 1;
  if (p < end) ++p;  // the character after the CR
  for (;;) {
    // With no text left this test fails and the search below finds no CR, so a header block cut
    // off at a line end stays incomplete.
    if (p < end && *p == '\r') break;
    cr = find(p, end, '\r');
    if (!cr) return;
    const char* colon = find(p, cr, ':');
    if (!colon) return;  // never completes
    out.headerNames.push_back(upperCased(p, unsigned(colon - p)));
    const char* v = colon + 1;
    if (v < cr && *v == ' ')
      while (v < cr && *v == ' ') ++v;
    out.headerValues.push_back(string(v, unsigned(cr - v)));
    p = cr + 1;
    if (p < end) ++p;
  }
  // p is at the CR that ends the header block; the body follows its LF.
  p += 2;
  // The text may end right at the closing CR; p is then one past the end and the body length would
  // wrap.
  if (p > end) p = end;
  out.body.assign(p, unsigned(end - p));
  if (!out.hasHeader("CONTENT-LENGTH")) {
    out.complete = true;
    return;
  }
  string v = out.headerValue("CONTENT-LENGTH");
  uint64_t n = 0;
  // Digits are read up to the first other character, so a value with no leading digit counts as 0
  // and the body is emptied.
  for (unsigned i = 0; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + unsigned(v[i] - '0');
    // Capping inside the loop keeps n from overflowing however many digits follow: "99999" becomes
    // 32768, and so does a longer number.
    if (n > MAX_BODY) n = MAX_BODY;
  }
  if (out.body.size() < n) return;
  out.body.erase(unsigned(n));
  out.complete = true;
}

void setStatus(HttpMessage& msg, unsigned code) {
  // This drops headers and body set earlier, so the status has to come before the addHeader calls.
  msg = HttpMessage();
  char line[64];
  snprintf(line, sizeof line, "HTTP/1.1 %u %s", code, reason(code));
  msg.startLine = line;
}

void addHeader(HttpMessage& msg, const char* name, const string& value) {
  msg.headerNames.push_back(upperCased(name, unsigned(strlen(name))));
  msg.headerValues.push_back(value);
}

void addDateHeader(HttpMessage& msg) {
  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  char text[32];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  addHeader(msg, "DATE", text);
}

string serializeMessage(const HttpMessage& msg) {
  // Reserved once: the body may be a large SOAP answer.
  size_t size = msg.startLine.size() + 2 + 2 + msg.body.size();
  for (unsigned i = 0; i < msg.headerNames.size(); ++i)
    size += msg.headerNames[i].size() + 2 + msg.headerValues[i].size() + 2;
  string out;
  out.reserve(unsigned(size));
  out += msg.startLine;
  out += "\r\n";
  for (unsigned i = 0; i < msg.headerNames.size(); ++i) {
    out += msg.headerNames[i];
    out += ": ";
    out += msg.headerValues[i];
    out += "\r\n";
  }
  out += "\r\n";
  out += msg.body;
  return out;
}

string requestMethod(const HttpMessage& req) {
  int at = req.startLine.find(' ');
  if (at < 0) return string();
  return string(req.startLine, 0, unsigned(at));
}

string requestPath(const HttpMessage& req) {
  int at = req.startLine.find(' ');
  if (at < 0) return string();
  // For "GET /a HTTP/1.1" at is 3 and end is 6, which leaves the two characters "/a".
  int end = req.startLine.find(" HTTP/", unsigned(at + 1));
  if (end < 0) return string();
  return string(req.startLine, unsigned(at + 1), unsigned(end - at - 1));
}

bool parseRangeStart(const string& value, uint64_t& start) {
  start = 0;
  int found = value.find("bytes=");
  if (found < 0) return true;
  unsigned at = unsigned(found) + 6;
  uint64_t n = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    unsigned d = unsigned(value[at] - '0');
    // Tests before multiplying: 18446744073709551615 still passes, while a last digit of 6 is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  start = n;
  return true;
}

}  // namespace upnp
