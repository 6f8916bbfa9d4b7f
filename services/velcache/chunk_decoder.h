// Decoder of the chunked transfer coding. It follows the framing of bytes
// as they pass; in strip mode it also takes the framing out in place, so
// only the data remains where the bytes were. The framing is read
// strictly (CR LF line ends, hex digits in every size line, nothing
// between a chunk's data and its line end, trailer lines of the form
// name: value): anything else is an error, never a guess.
#pragma once

#include <stdint.h>

class ChunkDecoder {
 public:
  // The largest chunk size taken; a bigger one ends the exchange.
  static const uint64_t MAX_CHUNK = 0x80000000ull;

  struct Result {
    unsigned used = 0;   // input bytes belonging to the body
    unsigned kept = 0;   // strip mode: data bytes written from the start position
    bool complete = false;
    bool error = false;
  };

  // Runs over n bytes at pos of the circular block buf (capacity cap).
  // Bytes after the end of the body are not used.
  Result feed(char* buf, unsigned cap, unsigned pos, unsigned n, bool strip);
  // Linear form.
  Result feed(char* buf, unsigned n, bool strip) { return feed(buf, n ? n : 1, 0, n, strip); }

  bool complete() const { return state_ == DONE; }
  bool failed() const { return state_ == FAILED; }
  void reset() {
    state_ = SIZE;
    size_ = 0;
    digits_ = 0;
  }

 private:
  enum State {
    SIZE,
    SIZE_EXT,
    SIZE_LF,
    DATA,
    DATA_CR,
    DATA_LF,
    TRAILER_START,
    TRAILER_NAME,
    TRAILER,
    TRAILER_LF,
    LAST_LF,
    DONE,
    FAILED
  };
  State state_ = SIZE;
  uint64_t size_ = 0;     // the current chunk's size, then the bytes left of it
  unsigned digits_ = 0;
};
