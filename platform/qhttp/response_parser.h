// http::MessageParser: an incremental reader of HTTP/1.x messages, used for
// the client's responses (ResponseParser) and the web front end's requests.
//
// Bytes go in through feed() in pieces of any size. The parser reads the
// start line and the header block (at most `headerLimit` bytes, 64 KiB by
// default), reports HEADERS once, then decodes the body (Content-Length,
// chunked, or up to the end of the connection for responses without either)
// and hands each decoded piece to the body sink. Interim 1xx responses are
// skipped. Everything is bounded: a header block, a chunk-size line or a
// trailer section that grows past its limit, and a body longer than
// `bodyLimit`, end in ERROR with a text; nothing is buffered beyond them.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "platform/qhttp/headers.h"

namespace http {

class MessageParser {
 public:
  enum Kind { RESPONSE, REQUEST };
  enum Result {
    MORE,     // everything fed was used; more bytes are needed
    HEADERS,  // the header block is complete (feed again with the rest)
    DONE,     // the message is complete (bytes after it are left unused)
    ERROR,    // malformed or over a limit: error() says why
    STOPPED,  // the body sink asked to stop
  };
  enum : unsigned { DEFAULT_HEADER_LIMIT = 64u * 1024 };

  explicit MessageParser(Kind kind) : kind_(kind) {}

  // Starts a new message. For a response, `noBody` says the request was a
  // HEAD (the response then has no body whatever it announces).
  void reset(bool noBody = false);
  void setHeaderLimit(unsigned bytes) { headerLimit_ = bytes; }
  // 0 = no limit.
  void setBodyLimit(uint64_t bytes) { bodyLimit_ = bytes; }
  // Receives each decoded piece of the body; returning false stops (STOPPED).
  void setBodySink(function<bool(const char*, unsigned)> sink) { sink_ = static_cast<function<bool(const char*, unsigned)>&&>(sink); }

  // Takes bytes; *used = how many were consumed (all of them for MORE).
  Result feed(const char* data, unsigned len, unsigned* used);
  // The peer closed the connection: DONE for a body that runs to the end of
  // the connection, ERROR otherwise (and for a message not yet begun: the
  // text is then "connection closed").
  Result finish();

  const string& error() const { return error_; }
  bool headersDone() const { return state_ > HEAD; }
  bool done() const { return state_ == COMPLETE; }
  // True once any byte of the message arrived.
  bool started() const { return started_; }

  // Start line.
  unsigned status() const { return status_; }
  const string& reason() const { return reason_; }
  const string& method() const { return method_; }
  const string& target() const { return target_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }
  const HttpHeaders& headers() const { return headers_; }
  HttpHeaders& headers() { return headers_; }
  // Announced Content-Length, -1 when none.
  int64_t contentLength() const { return contentLength_; }
  bool chunked() const { return framing_ == CHUNKED; }
  // Body bytes decoded so far.
  uint64_t bodyBytes() const { return bodyBytes_; }
  // The body runs plain (a length, or up to the close), so bytes of it can
  // be taken past the parser (skipBody); bodyLeft() is what the length still
  // announces (all ones up to the close).
  bool plainBody() const { return state_ == BODY_LENGTH || state_ == BODY_CLOSE; }
  uint64_t bodyLeft() const { return state_ == BODY_LENGTH ? remaining_ : ~uint64_t(0); }
  // `n` plain body bytes (at most bodyLeft()) were taken past the parser:
  // DONE when that ended the body, ERROR over the body limit, else MORE.
  Result skipBody(uint64_t n);
  // The connection may carry another message after this one.
  bool keepAlive() const { return keepAlive_; }

 private:
  enum State { HEAD, BODY_LENGTH, BODY_CLOSE, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, COMPLETE, FAILED };
  enum Framing { NONE, LENGTH, CHUNKED, TO_CLOSE };

  Result fail(const char* text);
  Result parseHead();
  bool parseStartLine(const char* p, unsigned n);
  Result setupBody();
  Result deliver(const char* p, unsigned n);
  // Delivers what is at hand of the remaining_ bytes of a counted piece (a
  // body of known length, one chunk) and moves i past it; at the piece's end
  // the parser goes on in state `next`. True when parsing goes on; false
  // when feed() returns `out` (delivery ended or failed, or input ran out).
  bool takeCounted(const char* data, unsigned len, unsigned& i, State next, Result& out);

  Kind kind_;
  State state_ = HEAD;
  Framing framing_ = NONE;
  bool noBody_ = false;
  bool started_ = false;
  bool keepAlive_ = false;
  unsigned headerLimit_ = DEFAULT_HEADER_LIMIT;
  uint64_t bodyLimit_ = 0;
  string head_;  // header block being collected, then chunk lines / trailers
  unsigned scanFrom_ = 0;
  unsigned status_ = 0;
  unsigned version_ = 11;
  string reason_;
  string method_;
  string target_;
  HttpHeaders headers_;
  int64_t contentLength_ = -1;
  uint64_t remaining_ = 0;
  uint64_t bodyBytes_ = 0;
  unsigned trailerBytes_ = 0;
  string error_;
  function<bool(const char*, unsigned)> sink_;
};

// The client's reader of responses.
class ResponseParser : public MessageParser {
 public:
  ResponseParser() : MessageParser(RESPONSE) {}
};

}  // namespace http
