// Receiving and interpreting message headers.
#include "services/velcache/http_message.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/iostream.h"
#include "services/velcache/http_date.h"

const char* protocolName(unsigned proto) {
  switch (proto) {
    case PROTO_HTTP10: return "HTTP/1.0";
    case PROTO_HTTP11: return "HTTP/1.1";
    case PROTO_FTP: return "FTP";
    default: return "unknown";
  }
}

void Message::reset() {
  headers.clear();
  headerText.clear();
  writePos = 0;
  bodyMode = BODY_TO_CLOSE;
  meta = CacheMeta();
  protocol = PROTO_UNKNOWN;
  bodySeen = 0;
  keepAlive = 0;
  notStorable = false;
  complete = false;
  firstLineOk = false;
  ranges.clear();
  chunks.reset();
  framingError_ = false;
  unknownCoding_ = false;
  malformed_ = false;
}

// The end of a header in text: the index after the blank line, or -1.
static int headerEnd(const string& text, unsigned from) {
  for (unsigned i = from; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i + 1 < text.size() && text[i + 1] == '\n') return int(i + 2);
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return int(i + 3);
  }
  return -1;
}

Message::Rx Message::receiveHeader(RingBuffer& ring, bool ignoreNoCache) {
  // Empty lines before a request line are skipped.
  if (headerText.empty() && isRequest())
    while (!ring.empty() && (ring.at(0) == '\r' || ring.at(0) == '\n')) ring.consumed(1);
  unsigned old = headerText.size();
  unsigned room = old < MAX_HEADER ? MAX_HEADER - old : 0;
  unsigned n = ring.count() < room ? ring.count() : room;
  if (n) {
    headerText.resize(old + n);
    // The ring's bytes in at most two runs: up to its end, then from its start.
    unsigned first = ring.capacity() - ring.head();
    if (first > n) first = n;
    memcpy(headerText.data() + old, ring.block() + ring.head(), first);
    if (n > first) memcpy(headerText.data() + old + first, ring.block(), n - first);
  }
  int end = headerEnd(headerText, old >= 2 ? old - 2 : 0);
  if (end < 0) {
    ring.consumed(n);
    if (headerText.size() >= MAX_HEADER) return RX_TOO_LONG;
    return RX_MORE;
  }
  ring.consumed(unsigned(end) - old);
  headerText.resize(unsigned(end));
  // Parsed in place: the buffer stays for the next message's header.
  parseText(headerText, ignoreNoCache);
  headerText.clear();
  return RX_DONE;
}

// A character of a token (a field name, a transfer coding).
static bool tokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

static bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }

// One field line, text[p, end) without its line end; false when it is not
// a field line this proxy takes. A request's line must be "token: value"
// exactly; in a response a folded line continues the previous value (one
// space for the fold) and blanks before the colon are taken out, as a
// proxy does before it forwards a response.
bool Message::fieldLine(const string& text, unsigned p, unsigned end) {
  for (unsigned i = p; i < end; ++i)
    if (text[i] == 0 || text[i] == '\r') return false;
  if (spaceOrTab(text[p])) {
    if (isRequest() || headers.size() == 0) return false;
    unsigned v = p;
    while (v < end && spaceOrTab(text[v])) ++v;
    unsigned ve = end;
    while (ve > v && spaceOrTab(text[ve - 1])) --ve;
    HttpHeader& last = headers[headers.size() - 1];
    if (ve > v) {
      if (!last.value.empty()) last.value.append(" ");
      last.value.append(text.data() + v, ve - v);
    }
    return true;
  }
  unsigned q = p;
  while (q < end && tokenChar(text[q])) ++q;
  unsigned nameEnd = q;
  if (!isRequest())
    while (q < end && spaceOrTab(text[q])) ++q;
  if (nameEnd == p || q >= end || text[q] != ':') return false;
  unsigned v = q + 1;
  while (v < end && spaceOrTab(text[v])) ++v;
  unsigned ve = end;
  while (ve > v && spaceOrTab(text[ve - 1])) --ve;
  headers.add(text.data() + p, nameEnd - p, text.data() + v, ve > v ? ve - v : 0);
  return true;
}

void Message::parseText(const string& text, bool ignoreNoCache) {
  headers.clear();
  malformed_ = false;
  int nl = text.find('\n');
  string& line = firstLine_;
  line.assign(text.data(), nl < 0 ? text.size() : unsigned(nl));
  if (!line.empty() && line.back() == '\r') line.resize(line.size() - 1);
  for (char ch : line)
    if (ch == 0 || ch == '\r') malformed_ = true;
  firstLineOk = parseFirstLine(line);
  if (!firstLineOk) cerr << "invalid header: invalid first line: " << string_view(text.c_str(), text.size() < 100 ? text.size() : 100) << endl;
  if (nl < 0) {
    cerr << "invalid header: all in one line: " << string_view(text.c_str(), text.size() < 100 ? text.size() : 100) << endl;
  } else {
    unsigned p = unsigned(nl) + 1;
    while (p < text.size()) {
      int e = text.find('\n', p);
      unsigned lineEnd = e < 0 ? text.size() : unsigned(e);
      unsigned end = lineEnd;
      if (end > p && text[end - 1] == '\r') --end;
      if (end == p) break;  // the blank line that ends the header
      if (!fieldLine(text, p, end)) {
        malformed_ = true;
        cerr << "invalid header line: " << string_view(text.c_str() + p, end - p < 100 ? end - p : 100) << endl;
        break;
      }
      p = lineEnd + 1;
    }
  }
  parseHeader(ignoreNoCache);
}

// Plain decimal digits up to 2^31 - 1.
static bool plainLength(const string& v, int32_t* out) {
  if (v.empty() || v.size() > 10) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
  }
  if (n > 0x7fffffffu) return false;
  *out = int32_t(n);
  return true;
}

void Message::parseHeader(bool ignoreNoCache) {
  keepAlive = protocol == PROTO_HTTP11 ? 300 : 0;
  meta.contentLength = -1;
  bodyMode = BODY_TO_CLOSE;
  framingError_ = false;
  ranges.clear();
  unknownCoding_ = false;

  // Length and framing.
  bool haveLength = false;
  int32_t length = -1;
  int32_t v = 0;
  for (unsigned i = 0; i < headers.size(); ++i) {
    if (strcasecmp(headers[i].name.c_str(), "Content-Length") != 0) continue;
    if (!plainLength(headers[i].value, &v) || (haveLength && v != length)) framingError_ = true;
    haveLength = true;
    length = v;
  }
  // Transfer codings of every Transfer-Encoding field, in order. The body
  // is chunked only when chunked is the last coding and there once; a
  // request framed any other way has no length that can be trusted.
  unsigned teFields = 0, codings = 0, chunkedCount = 0;
  bool chunkedLast = false;
  for (unsigned i = 0; i < headers.size(); ++i) {
    if (strcasecmp(headers[i].name.c_str(), "Transfer-Encoding") != 0) continue;
    ++teFields;
    const string& tv = headers[i].value;
    unsigned p = 0;
    while (p <= tv.size()) {
      int comma = tv.find(',', p);
      unsigned e = comma < 0 ? tv.size() : unsigned(comma);
      unsigned a = p, b = e;
      while (a < b && spaceOrTab(tv[a])) ++a;
      while (b > a && spaceOrTab(tv[b - 1])) --b;
      if (b > a) {
        bool chunked = b - a == 7 && strncasecmp(tv.c_str() + a, "chunked", 7) == 0;
        ++codings;
        if (chunked) ++chunkedCount;
        chunkedLast = chunked;
      }
      p = e + 1;
    }
  }
  bool te = teFields != 0;
  bool chunkedFraming = chunkedLast && chunkedCount == 1;
  if (te && haveLength) framingError_ = true;
  if (te && isRequest() && !framingError_) {
    if (!chunkedFraming)
      framingError_ = true;
    else if (codings > 1)
      unknownCoding_ = true;  // only chunked is decoded here
  }
  if (framingError_ || unknownCoding_) {
    bodyMode = BODY_TO_CLOSE;
    keepAlive = -1;
  } else if (te) {
    if (chunkedFraming) {
      bodyMode = BODY_CHUNKED;
    } else {
      // A response: its body runs to the connection's end.
      bodyMode = BODY_TO_CLOSE;
      keepAlive = -1;
    }
  } else if (haveLength) {
    bodyMode = BODY_LENGTH;
    meta.contentLength = length;
  } else if (!isRequest()) {
    // A response without length runs to the connection's end; a request
    // without one has no body.
    keepAlive = -1;
  }

  // Persistence.
  if (const string* c = headers.value("Connection")) {
    if (headerHasItem(*c, "keep-alive")) keepAlive = 300;
    if (headerHasItem(*c, "close")) keepAlive = -1;
  }
  int pc = headers.find("Proxy-Connection");
  if (pc >= 0) {
    if (headerHasItem(headers[unsigned(pc)].value, "keep-alive")) keepAlive = 300;
    headers.removeAt(unsigned(pc));
  }
  if (keepAlive >= 0) {
    if (const string* ka = headers.value("Keep-Alive")) {
      int m = ka->find("max=");
      keepAlive = atoi(m >= 0 ? ka->c_str() + m + 4 : ka->c_str());
    }
  }

  // Dates.
  if (const string* e = headers.value("Expires")) {
    time_t t = 0;
    meta.expires = parseHttpDate(e->c_str(), &t) ? int32_t(t) : 0;
  }
  time_t t;
  if (const string* d = headers.value("Date"))
    if (parseHttpDate(d->c_str(), &(t = 0))) meta.date = int32_t(t);
  if (const string* lm = headers.value("Last-Modified"))
    if (parseHttpDate(lm->c_str(), &(t = 0))) meta.lastModified = int32_t(t);
  if (const string* a = headers.value("Age")) meta.age = atoi(a->c_str());

  int cc = headers.find("Cache-Control");
  if (cc >= 0) {
    parseCacheControl(headers[unsigned(cc)], ignoreNoCache && isRequest());
    if (headers[unsigned(cc)].value.empty()) headers.removeAt(unsigned(cc));
  }
  if (const string* pr = headers.value("Pragma"))
    if (headerHasItem(*pr, "no-cache")) meta.flags |= META_NO_CACHE;
  if (const string* r = headers.value("Range")) parseRanges(*r);
}

void Message::parseCacheControl(HttpHeader& h, bool ignoreNoCache) {
  static const char* const cut[] = {"no-cache", "no-store", "private", "max-age", "s-maxage", "max-stale", "min-fresh"};
  vector<string> items = h.value.split(',');
  string kept;
  for (const string& raw : items) {
    unsigned p = 0;
    while (p < raw.size() && raw[p] == ' ') ++p;
    unsigned e = p;
    while (e < raw.size() && raw[e] != ' ' && raw[e] != '=' && raw[e] != 0) ++e;
    string name = raw.substr(p, e - p);
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    int num = 1;
    int eq = raw.find('=', e);
    if (eq >= 0) {
      unsigned q = unsigned(eq) + 1;
      while (q < raw.size() && raw[q] == ' ') ++q;
      num = q < raw.size() ? atoi(raw.c_str() + q) : -2;
    }
    bool cutIt = false;
    if (ignoreNoCache)
      for (const char* c : cut)
        if (name == c) cutIt = true;
    if (cutIt) continue;
    if (!kept.empty()) kept.append(",");
    kept.append(raw);
    if (name == "no-cache") {
      if (num != 0) meta.flags |= META_NO_CACHE;
    } else if (name == "no-store" || name == "private") {
      notStorable = num != 0;
    } else if (name == "max-age") {
      meta.maxAge = num;
    } else if (name == "s-maxage") {
      meta.maxAge = num;
      meta.flags |= META_SHARED;
    } else if (name == "public") {
      meta.flags |= META_SHARED;
    } else if (name == "max-stale") {
      meta.maxStale = num;
    } else if (name == "min-fresh") {
      meta.minFresh = num;
    } else if (name == "must-revalidate" || name == "proxy-revalidate") {
      if (num != 0) meta.flags |= META_MUST_REVALIDATE;
    }
  }
  if (ignoreNoCache) {
    CacheMeta fresh;
    fresh.contentLength = meta.contentLength;
    meta = fresh;
    notStorable = false;
    h.value = kept;
  }
}

// A decimal position, or -1 for an empty text; false for anything else.
static bool rangeBound(const char* p, const char* e, int32_t* out) {
  while (p < e && *p == ' ') ++p;
  while (e > p && e[-1] == ' ') --e;
  if (p == e) {
    *out = -1;
    return true;
  }
  uint64_t n = 0;
  for (; p < e; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + unsigned(*p - '0');
    if (n > 0x7fffffffu) return false;
  }
  *out = int32_t(n);
  return true;
}

void Message::parseRanges(const string& value) {
  int b = value.find("bytes=");
  if (b < 0) return;
  vector<string> items = string(value.c_str() + b + 6).split(',');
  for (const string& it : items) {
    int dash = it.find('-');
    ByteRange r;
    bool ok = dash >= 0 && rangeBound(it.c_str(), it.c_str() + dash, &r.first) &&
              rangeBound(it.c_str() + dash + 1, it.c_str() + it.size(), &r.last) &&
              !(r.first < 0 && r.last < 0) && !(r.first >= 0 && r.last >= 0 && r.first > r.last);
    if (!ok) {
      cout << "bad Ranges header: " << value << endl;
      break;
    }
    ranges.push_back(r);
  }
  if (ranges.size() > MAX_RANGES) ranges.clear();
}

// The newest k bytes of the ring leave it; with `after` they are kept there.
static void cutTail(RingBuffer& ring, unsigned k, string* after) {
  if (k == 0) return;
  if (after)
    for (unsigned i = ring.count() - k; i < ring.count(); ++i) after->push_back(ring.at(i));
  ring.dropTail(k);
}

unsigned Message::bodyProgress(RingBuffer& ring, unsigned n, bool* ok, string* after) {
  *ok = true;
  switch (bodyMode) {
    case BODY_LENGTH: {
      uint64_t left = meta.contentLength > 0 ? uint64_t(meta.contentLength) - bodySeen : 0;
      if (n > left) {
        // Bytes after the body are not part of this message.
        cutTail(ring, n - unsigned(left), after);
        n = unsigned(left);
      }
      bodySeen += n;
      if (bodySeen >= uint64_t(meta.contentLength > 0 ? meta.contentLength : 0)) complete = true;
      return n;
    }
    case BODY_CHUNKED:
    case BODY_UNCHUNK: {
      bool strip = bodyMode == BODY_UNCHUNK;
      unsigned pos = (ring.tail() + ring.capacity() - n) % ring.capacity();
      ChunkDecoder::Result r = chunks.feed(ring.block(), ring.capacity(), pos, n, strip);
      if (r.error) {
        *ok = false;
        return 0;
      }
      if (r.complete) complete = true;
      unsigned keep = strip ? r.kept : r.used;
      // Bytes after the last chunk are untouched at the end, behind the
      // framing strip mode left.
      string rest;
      cutTail(ring, n - r.used, after ? &rest : nullptr);
      ring.dropTail(r.used - keep);
      if (after) after->append(rest);
      bodySeen += keep;
      return keep;
    }
    case BODY_TO_CLOSE:
      bodySeen += n;
      return n;
  }
  return n;
}
