// HTTP/1.0 and HTTP/1.1 messages as the proxy sees them: the header is
// received from a connection's ring, parsed into the first line and a
// header list, interpreted (length, chunking, persistence, caching
// directives, ranges) and composed again for sending.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "services/velcache/chunk_decoder.h"
#include "services/velcache/http_headers.h"
#include "services/velcache/ring_buffer.h"

enum : uint8_t { PROTO_UNKNOWN = 0, PROTO_HTTP10 = 1, PROTO_HTTP11 = 2, PROTO_FTP = 3 };
const char* protocolName(unsigned proto);

enum BodyMode : uint32_t { BODY_LENGTH = 0, BODY_CHUNKED = 1, BODY_UNCHUNK = 2, BODY_TO_CLOSE = 3 };

// The values the object cache stores with a response (little-endian, packed).
struct __attribute__((packed)) CacheMeta {
  uint16_t flags = 0;  // bit 0 no-cache, bit 1 must-revalidate, bit 2 shared-cache directive
  int32_t contentLength = -1;
  int32_t storedHeaderSize = 0;
  int32_t responseTime = 0;
  int32_t maxAge = -1;
  int32_t maxStale = -1;
  int32_t minFresh = -1;
  uint16_t status = 200;
  int32_t date = 0;
  int32_t age = 0;
  int32_t expires = -1;
  int32_t lastModified = 0;
};
static_assert(sizeof(CacheMeta) == 44, "cache metadata record is 44 bytes");

enum : uint16_t { META_NO_CACHE = 1, META_MUST_REVALIDATE = 2, META_SHARED = 4 };

struct ByteRange {
  int32_t first;  // -1: open
  int32_t last;   // -1: open
};

class Message {
 public:
  // The largest header accepted, its ending blank line included.
  static constexpr unsigned MAX_HEADER = 16384;
  // The largest header the proxy composes.
  static constexpr unsigned MAX_COMPOSED = 32768;
  // More ranges than this: the whole object is served.
  static constexpr unsigned MAX_RANGES = 16;

  enum Rx { RX_MORE, RX_DONE, RX_TOO_LONG };

  virtual ~Message() {}
  virtual bool isRequest() const = 0;
  virtual void reset();

  // Moves header bytes from the ring into the header text up to the blank
  // line that ends it; bytes after it stay in the ring. RX_DONE once the
  // header is parsed; RX_TOO_LONG when it passes MAX_HEADER unended (the
  // text is not parsed).
  Rx receiveHeader(RingBuffer& ring, bool ignoreNoCache = false);
  // Parses a whole header text (first line, headers, interpretation).
  void parseText(const string& text, bool ignoreNoCache = false);
  // The interpretation of the header list.
  void parseHeader(bool ignoreNoCache = false);

  // Body bytes arrived at ring offset `pos` (n of them): counts them, sets
  // complete and, in mode 2, takes the chunk framing out. Returns the bytes
  // that belong to the body; those after its end leave the ring, moved to
  // *after when given (a request pipelined behind a request body). False
  // in *ok when the chunk framing is broken.
  unsigned bodyProgress(RingBuffer& ring, unsigned n, bool* ok, string* after = nullptr);

  // Error found in the header: a length that is not plain digits, two
  // different lengths, a length together with Transfer-Encoding, or a
  // request whose Transfer-Encoding does not end in one chunked.
  bool framingError() const { return framingError_; }
  // A header line that is not "name: value" (no colon, a name that is not
  // a token, blanks before a request's colon, a folded request line), or
  // a NUL or a lone CR in the header.
  bool malformed() const { return malformed_; }
  // A request's Transfer-Encoding names a coding besides the final chunked.
  bool unknownCoding() const { return unknownCoding_; }

  HeaderList headers;
  string headerText;       // raw header while received; composed header to send
  uint32_t writePos = 0;   // composed bytes already sent
  BodyMode bodyMode = BODY_TO_CLOSE;
  CacheMeta meta;
  uint8_t protocol = PROTO_UNKNOWN;
  uint64_t bodySeen = 0;
  int32_t keepAlive = 0;
  bool notStorable = false;
  bool complete = false;
  bool firstLineOk = false;
  vector<ByteRange> ranges;
  ChunkDecoder chunks;

 protected:
  virtual bool parseFirstLine(const string& line) = 0;
  void appendHeaders(string& out) const;

 private:
  void parseCacheControl(HttpHeader& h, bool ignoreNoCache);
  void parseRanges(const string& value);
  bool fieldLine(const string& text, unsigned p, unsigned end);
  string firstLine_;  // the first line while parsing
  bool framingError_ = false;
  bool unknownCoding_ = false;
  bool malformed_ = false;
};

class ProxyRequest : public Message {
 public:
  bool isRequest() const override { return true; }
  void reset() override;

  // True when the method is GET, there is no Authorization and nothing
  // forbids storing.
  bool cacheable() const;
  // Request line and headers for `uri`; false when it would not fit.
  bool compose(const string& uri, const string& prefix = string());

  string method;
  string uri;
  string user, password;  // ftp:// URLs

 protected:
  bool parseFirstLine(const string& line) override;
};

class ProxyResponse : public Message {
 public:
  bool isRequest() const override { return false; }
  void reset() override;

  // Status line and headers; false when they would not fit.
  bool compose();
  // The proxy's own response: protocol, status and its fixed headers.
  void generate(uint8_t proto, unsigned status, time_t now);

  unsigned status = 0;
  string reason;

  // A copy of the response being written to the cache: the temporary
  // file (closed and removed when the response is reset unstored).
  int cacheFd = -1;
  string cacheTemp;
  string cacheHex;
  bool storing = false;
  ~ProxyResponse() override { dropCacheFile(); }
  void dropCacheFile();

 protected:
  bool parseFirstLine(const string& line) override;
};
