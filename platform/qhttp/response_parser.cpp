/*
 * Turns a byte stream cut at any point into HTTP/1.x messages. feed() loops over state_: it
 * gathers the header block in head_, parseHead() splits it, and setupBody() picks the framing that
 * decides which body state follows. Body bytes pass through deliver(), which counts them and calls
 * the sink, while skipBody() only counts bytes taken elsewhere. finish() settles what a closed
 * connection means in the current state. reset() starts each further message and is the way out of
 * FAILED.
 */
#include "platform/qhttp/response_parser.h"

namespace http {

namespace {

const unsigned CHUNK_LINE_LIMIT = 1024;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "HTTP/1.0" or "HTTP/1.1" -> 10 / 11; 0 for anything else.
unsigned versionOf(const char* p, unsigned n) {
  if (n != 8 || memcmp(p, "HTTP/1.", 7) != 0) return 0;
  if (p[7] == '0') return 10;
  if (p[7] == '1') return 11;
  return 0;
}

// Finds the end of a line (LF) in p[from, n); -1 when none.
int findLF(const char* p, unsigned n, unsigned from) {
  for (unsigned i = from; i < n; ++i)
    if (p[i] == '\n') return int(i);
  return -1;
}

// True when the last coding of a Transfer-Encoding list is "chunked" (empty
// list elements are skipped, as a list may hold them).
bool lastCodingIsChunked(const string& list) {
  // Works from the back. For "gzip, chunked ," the loop drops the last comma and the blanks, so
  // end lands behind "chunked" and start stops after the first comma: true. "chunked, gzip" gives
  // false.
  unsigned end = list.size();
  while (true) {
    while (end > 0 && (list[end - 1] == ' ' || list[end - 1] == '\t')) --end;
    if (end == 0) return false;
    if (list[end - 1] != ',') break;
    --end;
  }
  unsigned start = end;
  while (start > 0 && list[start - 1] != ',') --start;
  while (start < end && (list[start] == ' ' || list[start] == '\t')) ++start;
  return equalsNoCase(list.data() + start, end - start, "chunked", 7);
}

}  // namespace

// Kind, limits and sink survive, so they are set once per parser; everything read from the last
// message is dropped.
void MessageParser::reset(bool noBody) {
  state_ = HEAD;
  framing_ = NONE;
  noBody_ = noBody;
  started_ = false;
  keepAlive_ = false;
  head_.clear();
  scanFrom_ = 0;
  status_ = 0;
  version_ = 11;
  reason_.clear();
  method_.clear();
  target_.clear();
  headers_.clear();
  contentLength_ = -1;
  remaining_ = 0;
  bodyBytes_ = 0;
  trailerBytes_ = 0;
  error_.clear();
}

// In FAILED, feed() and finish() return ERROR and leave the text alone, so the first reason is
// kept.
MessageParser::Result MessageParser::fail(const char* text) {
  state_ = FAILED;
  error_ = text;
  keepAlive_ = false;
  return ERROR;
}

bool MessageParser::parseStartLine(const char* p, unsigned n) {
  if (kind_ == RESPONSE) {
    // HTTP/1.1 SP 3DIGIT [SP reason]
    if (n < 12) return false;
    version_ = versionOf(p, 8);
    if (!version_ || p[8] != ' ') return false;
    unsigned st = 0;
    for (unsigned i = 9; i < 12; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
      st = st * 10 + unsigned(p[i] - '0');
    }
    if (st < 100) return false;
    if (n > 12 && p[12] != ' ') return false;
    status_ = st;
    // "HTTP/1.1 200" has n = 12 and gives an empty reason; "HTTP/1.1 200 OK" has n = 15 and gives
    // the two bytes from p + 13.
    reason_.assign(n > 13 ? p + 13 : p + n, n > 13 ? n - 13 : 0);
    for (char c : reason_)
      if ((unsigned char)c < 0x20 && c != '\t') return false;
    return true;
  }
  // METHOD SP target SP HTTP/1.x
  unsigned s1 = 0;
  while (s1 < n && p[s1] != ' ') ++s1;
  if (s1 == 0 || s1 == n) return false;
  unsigned s2 = s1 + 1;
  while (s2 < n && p[s2] != ' ') ++s2;
  if (s2 == n || s2 == s1 + 1) return false;
  // The rest must be exactly the 8 bytes of a version, so a target with a space fails: "GET /a b
  // HTTP/1.1" leaves "b HTTP/1.1", 10 bytes.
  version_ = versionOf(p + s2 + 1, n - s2 - 1);
  if (!version_) return false;
  method_.assign(p, s1);
  target_.assign(p + s1 + 1, s2 - s1 - 1);
  if (!HttpHeaders::validName(method_)) return false;
  for (char c : target_)
    if ((unsigned char)c <= 0x20 || c == 0x7f) return false;
  return true;
}

MessageParser::Result MessageParser::parseHead() {
  // head_ holds the whole block including the empty line.
  const char* p = head_.data();
  unsigned n = head_.size();
  // feed() calls this only after finding the empty line, so head_ holds an LF and lf is not -1.
  int lf = findLF(p, n, 0);
  unsigned le = unsigned(lf);
  unsigned sl = le > 0 && p[le - 1] == '\r' ? le - 1 : le;
  if (!parseStartLine(p, sl)) return fail("malformed start line");
  // header lines: after the start line, up to the final empty line
  unsigned hs = le + 1;
  unsigned he = n;
  he -= (he >= 2 && p[he - 2] == '\r') ? 2 : 1;  // drop the empty line's end
  if (he < hs) he = hs;
  headers_.clear();
  if (!HttpHeaders::parseLines(p + hs, he - hs, headers_)) return fail("malformed header");
  // The chunk and trailer states collect their lines in head_ too, so it must be empty before they
  // run.
  head_.clear();
  return setupBody();
}

MessageParser::Result MessageParser::setupBody() {
  string conn = headers_.getHeader("Connection");
  // HTTP/1.1 persists unless "close" is given, HTTP/1.0 only with "keep-alive". The framing below
  // can turn this off, never on.
  keepAlive_ = version_ >= 11 ? !listHasToken(conn, "close") : listHasToken(conn, "keep-alive");

  if (kind_ == RESPONSE && status_ < 200) {
    if (status_ == 101) return fail("unexpected protocol switch");
    // interim response: skip it and read the real one
    bool nb = noBody_;
    // reset() clears started_, so it is set again: a close after an interim response is then
    // reported as one in the header, not as a connection that never answered. MORE makes feed() go
    // on with the rest of the same input.
    reset(nb);
    started_ = true;
    return MORE;
  }

  // Content-Length: digits only; repeats must agree
  vector<string> lens = headers_.getHeaders("Content-Length");
  for (const string& l : lens) {
    // At most 18 digits keep v below 10^18, which fits int64_t. This runs for bodyless responses
    // too, so contentLength() still tells what a HEAD answer announced.
    if (l.empty() || l.size() > 18) return fail("bad content length");
    int64_t v = 0;
    for (char c : l) {
      if (c < '0' || c > '9') return fail("bad content length");
      v = v * 10 + (c - '0');
    }
    if (contentLength_ >= 0 && contentLength_ != v) return fail("bad content length");
    contentLength_ = v;
  }
  vector<string> codings = headers_.getHeaders("Transfer-Encoding");
  bool hasTe = !codings.empty();

  bool bodyless = kind_ == RESPONSE && (noBody_ || status_ == 204 || status_ == 304);
  if (bodyless) {
    framing_ = NONE;
  } else if (hasTe && kind_ == REQUEST) {
    // A request's length must be unambiguous: one Transfer-Encoding field
    // whose last coding is chunked. Anything else is refused (the front end
    // answers 400 and closes), as the body's end cannot be known.
    if (codings.size() > 1 || !lastCodingIsChunked(codings[0])) return fail("unsupported transfer encoding");
    framing_ = CHUNKED;
    if (lens.size()) keepAlive_ = false;  // both given: trust neither for reuse
  } else if (hasTe) {
    // A response's fields form one list of codings: chunked as the last one
    // frames the body, otherwise the body runs to the close.
    string list;
    for (const string& c : codings) {
      if (!list.empty()) list += ",";
      list += c;
    }
    framing_ = lastCodingIsChunked(list) ? CHUNKED : TO_CLOSE;
    if (lens.size()) keepAlive_ = false;
  } else if (contentLength_ >= 0) {
    framing_ = LENGTH;
  } else {
    // With neither field a request has no body, while a response runs until the peer closes.
    framing_ = kind_ == RESPONSE ? TO_CLOSE : NONE;
  }
  if (framing_ == TO_CLOSE) keepAlive_ = false;
  // An announced length over the limit fails before any body byte reaches the sink; the other
  // framings are checked as data arrives.
  if (framing_ == LENGTH && bodyLimit_ && uint64_t(contentLength_) > bodyLimit_)
    return fail("body too large");

  switch (framing_) {
    case NONE:
      state_ = COMPLETE;
      break;
    case LENGTH:
      remaining_ = uint64_t(contentLength_);
      // A length of 0 is complete at once, yet the caller still gets HEADERS first; the next
      // feed(), even with len = 0, returns DONE.
      state_ = remaining_ ? BODY_LENGTH : COMPLETE;
      break;
    case CHUNKED:
      state_ = CHUNK_SIZE;
      break;
    case TO_CLOSE:
      state_ = BODY_CLOSE;
      break;
  }
  return HEADERS;
}

MessageParser::Result MessageParser::deliver(const char* p, unsigned n) {
  if (n == 0) return MORE;
  // Counted before the sink runs, so the sink never sees the piece that crosses the limit.
  bodyBytes_ += n;
  if (bodyLimit_ && bodyBytes_ > bodyLimit_) return fail("body too large");
  if (sink_ && !sink_(p, n)) {
    state_ = FAILED;
    error_ = "stopped by the receiver";
    keepAlive_ = false;
    return STOPPED;
  }
  return MORE;
}

bool MessageParser::takeCounted(const char* data, unsigned len, unsigned& i, State next, Result& out) {
  unsigned avail = len - i;
  unsigned take = remaining_ < avail ? unsigned(remaining_) : avail;
  out = deliver(data + i, take);
  // The position moves even when delivery failed, so *used includes the refused piece.
  i += take;
  remaining_ -= take;
  if (out != MORE) return false;
  if (remaining_ == 0) {
    state_ = next;
    return true;
  }
  return false;  // out is MORE: the rest comes with the next input
}

MessageParser::Result MessageParser::feed(const char* data, unsigned len, unsigned* used) {
  unsigned i = 0;
  *used = 0;
  if (len) started_ = true;
  while (true) {
    switch (state_) {
      case HEAD: {
        if (i == len) {
          *used = i;
          return MORE;
        }
        // skip empty lines before a request line (robustness, RFC 9112 2.2)
        if (kind_ == REQUEST && head_.empty() && (data[i] == '\r' || data[i] == '\n')) {
          ++i;
          continue;
        }
        // Never stores more than headerLimit_ bytes. A block that ends exactly at the limit still
        // passes, as the search comes before the limit test.
        unsigned room = headerLimit_ > head_.size() ? headerLimit_ - head_.size() : 0;
        unsigned take = len - i < room ? len - i : room;
        unsigned before = head_.size();
        head_.append(data + i, take);
        // look for the empty line: "\n\n" or "\n\r\n"
        const char* h = head_.data();
        unsigned n = head_.size();
        unsigned from = scanFrom_;
        int endAt = -1;
        for (unsigned k = from; k < n; ++k) {
          if (h[k] != '\n') continue;
          if (k + 1 < n && h[k + 1] == '\n') {
            endAt = int(k + 2);
            break;
          }
          if (k + 2 < n && h[k + 1] == '\r' && h[k + 2] == '\n') {
            endAt = int(k + 3);
            break;
          }
        }
        if (endAt < 0) {
          // The longest ending is "\n\r\n", so going back three bytes finds one split between two
          // inputs without scanning the whole block again.
          scanFrom_ = n >= 3 ? n - 3 : 0;
          i += take;
          if (n >= headerLimit_) {
            *used = i;
            return fail("header block too large");
          }
          continue;
        }
        // The ending lies in the new bytes, or it would have been found earlier, so this cannot go
        // below zero. With 40 bytes held, 100 added and endAt = 60, 20 are consumed and 80 stay in
        // the input as body.
        unsigned consumed = unsigned(endAt) - before;
        head_.resize(unsigned(endAt));
        i += consumed;
        scanFrom_ = 0;
        Result r = parseHead();
        if (r == MORE) continue;  // interim response skipped
        *used = i;
        return r;
      }
      case BODY_LENGTH: {
        Result r;
        if (takeCounted(data, len, i, COMPLETE, r)) continue;
        *used = i;
        return r;
      }
      case BODY_CLOSE: {
        Result r = deliver(data + i, len - i);
        *used = len;
        return r;
      }
      case CHUNK_SIZE:
      case CHUNK_END:
      case TRAILER: {
        // line-based states: collect one line in head_
        int lf = findLF(data, len, i);
        unsigned end = lf < 0 ? len : unsigned(lf);
        unsigned limit = state_ == TRAILER ? headerLimit_ : CHUNK_LINE_LIMIT;
        // Tested before the append, so a line that never ends cannot grow head_ past the limit.
        if (head_.size() + (end - i) > limit) {
          *used = end;
          return fail(state_ == TRAILER ? "header block too large" : "bad chunk");
        }
        head_.append(data + i, end - i);
        if (lf < 0) {
          *used = len;
          return MORE;
        }
        i = end + 1;
        string line;
        line.swap(head_);
        if (!line.empty() && line.back() == '\r') line.resize(line.size() - 1);
        if (state_ == CHUNK_END) {
          // Only a line end may follow a chunk's data; other bytes mean that size and data
          // disagree.
          if (!line.empty()) {
            *used = i;
            return fail("bad chunk");
          }
          state_ = CHUNK_SIZE;
          continue;
        }
        if (state_ == TRAILER) {
          if (line.empty()) {
            state_ = COMPLETE;
            continue;
          }
          // Each line is charged two bytes for its end, so a long run of short trailers reaches
          // the limit as well.
          trailerBytes_ += line.size() + 2;
          if (trailerBytes_ > headerLimit_) {
            *used = i;
            return fail("header block too large");
          }
          continue;  // trailer fields are read and dropped
        }
        // chunk size: hex digits, then optional extensions after ';'
        uint64_t size = 0;
        unsigned k = 0;
        for (; k < line.size(); ++k) {
          int d = hexDigit(line[k]);
          if (d < 0) break;
          // Refuses a further digit once any of the top 8 bits is set, so the size stays below
          // 2^60 and cannot wrap. "1a" gives 1, then 1 * 16 + 10 = 26.
          if (size >> 56) {
            *used = i;
            return fail("bad chunk");
          }
          size = size * 16 + unsigned(d);
        }
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
        if (k == 0 || (k < line.size() && line[k] != ';')) {
          *used = i;
          return fail("bad chunk");
        }
        if (size == 0) {
          state_ = TRAILER;
          continue;
        }
        if (bodyLimit_ && bodyBytes_ + size > bodyLimit_) {
          *used = i;
          return fail("body too large");
        }
        remaining_ = size;
        state_ = CHUNK_DATA;
        continue;
      }
      case CHUNK_DATA: {
        Result r;
        if (takeCounted(data, len, i, CHUNK_END, r)) continue;
        *used = i;
        return r;
      }
      case COMPLETE:
        *used = i;
        return DONE;
      case FAILED:
        *used = i;
        return ERROR;
    }
  }
}

MessageParser::Result MessageParser::skipBody(uint64_t n) {
  // Chunked bodies are refused, since their framing has to be read by feed().
  if (!plainBody()) return fail("body taken out of turn");
  if (state_ == BODY_LENGTH && n > remaining_) return fail("body longer than announced");
  bodyBytes_ += n;
  if (bodyLimit_ && bodyBytes_ > bodyLimit_) return fail("body too large");
  if (state_ == BODY_LENGTH) {
    remaining_ -= n;
    if (remaining_ == 0) {
      state_ = COMPLETE;
      return DONE;
    }
  }
  return MORE;
}

MessageParser::Result MessageParser::finish() {
  if (state_ == COMPLETE) return DONE;
  if (state_ == BODY_CLOSE) {
    state_ = COMPLETE;
    return DONE;
  }
  if (state_ == FAILED) return ERROR;
  // Not one byte came, which differs from an answer broken off midway; the caller can tell the two
  // apart by the text.
  if (state_ == HEAD && head_.empty() && !started_) return fail("connection closed");
  return fail(state_ == HEAD ? "connection closed in the header" : "connection closed in the body");
}

}  // namespace http
