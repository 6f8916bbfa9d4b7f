// First lines, composing and the cacheable tests of requests and responses.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/velcache/http_date.h"
#include "services/velcache/http_message.h"

// Reads the first lines of requests and responses into their fields and writes whole headers back
// out as text to send. Both parsers cut the line with splitFirstLine, whose pieces point into the
// caller's string, and copy out what they keep. Both compose methods build the text in a local
// string and swap it into headerText only when it fits MAX_COMPOSED, so a failed compose leaves
// the old text and writePos alone. generate makes a bodiless response from a status code alone.
void Message::appendHeaders(string& out) const {
  for (unsigned i = 0; i < headers.size(); ++i) {
    out.append("\r\n");
    out.append(headers[i].name);
    out.append(": ");
    out.append(headers[i].value);
  }
  // Each header is preceded by its line break, so this ends the last line and adds the empty one,
  // even with no headers.
  out.append("\r\n\r\n");
}

void ProxyRequest::reset() {
  Message::reset();
  method.clear();
  uri.clear();
  user.clear();
  password.clear();
}

namespace {

// Up to three pieces of text split at single spaces, as string::split(' ', 3)
// cuts them (empty pieces kept, the third one the rest of the line, an empty
// text one empty piece), without copying.
unsigned splitFirstLine(const char* text, unsigned len, string_view out[3]) {
  unsigned count = 0, pos = 0;
  while (pos < len) {
    const char* sp = static_cast<const char*>(memchr(text + pos, ' ', len - pos));
    unsigned end = sp ? unsigned(sp - text) : len;
    // "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not Found": the third piece keeps its
    // spaces. Two spaces in a row give an empty piece, and a single space at the end gives none.
    if (count == 2) {
      out[count++] = string_view(text + pos, len - pos);
      break;
    }
    out[count++] = string_view(text + pos, end - pos);
    pos = end + 1;
  }
  if (count == 0) out[count++] = string_view(text, len);
  return count;
}

// Sizes are compared first because a view has no terminator; a mere prefix does not match.
bool viewIs(string_view v, const char* text) {
  unsigned n = unsigned(strlen(text));
  return v.size() == n && memcmp(v.data(), text, n) == 0;
}

}  // namespace

bool ProxyRequest::parseFirstLine(const string& line) {
  unsigned p = 0;
  while (p < line.size() && (line[p] == '\r' || line[p] == '\n')) ++p;
  // The text up to a NUL, as a C string would end it.
  unsigned len = unsigned(strnlen(line.c_str() + p, line.size() - p));
  string_view parts[3];
  unsigned count = splitFirstLine(line.c_str() + p, len, parts);
  string_view proto;
  if (count == 3) {
    method.assign(parts[0].data(), parts[0].size());
    uri.assign(parts[1].data(), parts[1].size());
    proto = parts[2];
  } else if (count == 2 && viewIs(parts[0], "GET")) {
    // A bare "GET /x" without a protocol is accepted; proto stays empty, so the protocol becomes
    // unknown unless the address is an ftp one.
    method.assign(parts[0].data(), parts[0].size());
    uri.assign(parts[1].data(), parts[1].size());
  } else {
    // The method is kept even on failure, but uri is not set.
    method.assign(parts[0].data(), parts[0].size());
    return false;
  }
  if (uri.empty()) uri = "/";
  // An ftp address decides the protocol whatever the line ends with, in upper or lower case.
  if (strncasecmp(uri.c_str(), "ftp://", 6) == 0)
    protocol = PROTO_FTP;
  else if (viewIs(proto, "HTTP/1.1"))
    protocol = PROTO_HTTP11;
  else if (viewIs(proto, "HTTP/1.0"))
    protocol = PROTO_HTTP10;
  else if (viewIs(proto, "FTP"))
    protocol = PROTO_FTP;
  else {
    // Not a failure here: the line still parses, so callers have to look at protocol themselves.
    protocol = PROTO_UNKNOWN;
    cout << "unknown protocol str: " << string_view(proto.data(), proto.size() < 10 ? proto.size() : 10) << endl;
  }
  if (method == "CONNECT") complete = true;
  return true;
}

bool ProxyRequest::cacheable() const {
  return method == "GET" && headers.find("Authorization") < 0 && !notStorable;
}

bool ProxyRequest::compose(const string& sendUri, const string& prefix) {
  string out;
  out.reserve(prefix.size() + 1000);
  out.append(prefix);
  out.append(method);
  out.append(" ");
  out.append(sendUri);
  out.append(" ");
  out.append(protocolName(protocol));
  appendHeaders(out);
  // The prefix counts towards the limit as well.
  if (out.size() > MAX_COMPOSED) return false;
  headerText.swap(out);
  writePos = 0;
  return true;
}

void ProxyResponse::dropCacheFile() {
  // The temporary file is removed only while its descriptor is open; the names are cleared either
  // way.
  if (cacheFd >= 0) {
    close(cacheFd);
    unlink(cacheTemp.c_str());
  }
  cacheFd = -1;
  cacheTemp.clear();
  cacheHex.clear();
  storing = false;
}

void ProxyResponse::reset() {
  dropCacheFile();
  Message::reset();
  status = 0;
  reason.clear();
}

bool ProxyResponse::parseFirstLine(const string& line) {
  string_view parts[3];
  unsigned count = splitFirstLine(line.c_str(), line.size(), parts);
  if (count < 2) return false;
  string_view p = parts[0];
  // Any other version, such as "HTTP/2", is handled as 1.0.
  if (viewIs(p, "HTTP/1.1"))
    protocol = PROTO_HTTP11;
  else if (viewIs(p, "HTTP/1.0"))
    protocol = PROTO_HTTP10;
  else if (p.size() >= 5 && memcmp(p.data(), "HTTP/", 5) == 0)
    protocol = PROTO_HTTP10;
  else
    return false;
  // The number as atoi reads it from the second piece (blanks, a sign,
  // digits); anything longer than three digits is out of range anyway.
  string_view num = parts[1];
  unsigned i = 0;
  while (i < num.size() && isspace(static_cast<unsigned char>(num[i]))) ++i;
  bool negative = i < num.size() && num[i] == '-';
  if (i < num.size() && (num[i] == '-' || num[i] == '+')) ++i;
  long v = 0;
  // Stopping once v reaches 100000 keeps a long run of digits from overflowing: "20000000000"
  // stops at 200000 and fails the range test. "200abc" reads as 200.
  for (; i < num.size() && num[i] >= '0' && num[i] <= '9' && v < 100000; ++i) v = v * 10 + (num[i] - '0');
  if (negative) v = -v;
  // Also turns away a piece with no digits, which reads as 0, and negative numbers.
  if (v < 100 || v > 999) return false;
  status = unsigned(v);
  meta.status = uint16_t(v);
  if (count == 3)
    reason.assign(parts[2].data(), parts[2].size());
  else
    reason = reasonPhrase(status);
  return true;
}

bool ProxyResponse::compose() {
  string out;
  out.reserve(1000);
  out.append(protocolName(protocol));
  out.append(" ");
  out.append(to_string(status));
  out.append(" ");
  out.append(reason);
  appendHeaders(out);
  if (out.size() > MAX_COMPOSED) return false;
  headerText.swap(out);
  writePos = 0;
  return true;
}

void ProxyResponse::generate(uint8_t proto, unsigned code, time_t now) {
  // Also closes and deletes a cache file still being written.
  reset();
  protocol = proto;
  status = code;
  meta.status = uint16_t(code);
  reason = reasonPhrase(code);
  string date = formatHttpDate(now);
  headers.add("Content-Length", string("0"));
  headers.add("Content-Type", string("text/html"));
  headers.add("Date", date);
  // The same moment as Date, so the answer is stale at once.
  headers.add("Expires", date);
  headers.add("Server", string("Belvanti HttpProxy"));
  headers.add("Connection", string("close"));
  if (code == 416) headers.add("Content-Range", string("*"));
  // Has to come last, so that it sees all the headers added above.
  parseHeader();
}
