#include "services/velcache/chunk_decoder.h"

#include <string.h>

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character of a token (a trailer field's name).
static bool tokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Every line of the framing ends in CR LF; a bare LF, a bare CR, a NUL, a
// size without digits or bytes between a chunk's data and its CR LF are
// errors, so that the framing read here is the only one the bytes have.
ChunkDecoder::Result ChunkDecoder::feed(char* buf, unsigned cap, unsigned pos, unsigned n, bool strip) {
  Result r;
  unsigned w = pos;  // strip mode: where the next data byte goes
  unsigned i = 0;
  while (i < n && state_ != DONE && state_ != FAILED) {
    unsigned at = (pos + i) % cap;
    char c = buf[at];
    switch (state_) {
      case SIZE: {
        int v = hexValue(c);
        if (v >= 0) {
          // Leading zeros are harmless; a value past the limit is refused.
          size_ = size_ * 16 + unsigned(v);
          if (size_ > MAX_CHUNK) {
            state_ = FAILED;
            continue;
          }
          ++digits_;
          ++i;
          continue;
        }
        if (digits_ == 0) {
          state_ = FAILED;
          continue;
        }
        ++i;
        if (c == ';') {
          state_ = SIZE_EXT;
        } else if (c == '\r') {
          state_ = SIZE_LF;
        } else {
          state_ = FAILED;
        }
        continue;
      }
      case SIZE_EXT:
        // Extensions pass as they are, up to the line's CR.
        ++i;
        if (c == '\r')
          state_ = SIZE_LF;
        else if (c == '\n' || c == 0)
          state_ = FAILED;
        continue;
      case SIZE_LF:
        ++i;
        if (c != '\n') {
          state_ = FAILED;
          continue;
        }
        state_ = size_ != 0 ? DATA : TRAILER_START;
        digits_ = 0;
        continue;
      case DATA: {
        // Take a run of data bytes at once.
        uint64_t want = size_;
        unsigned left = n - i;
        unsigned run = want < left ? unsigned(want) : left;
        if (strip) {
          for (unsigned k = 0; k < run; ++k) {
            unsigned from = (pos + i + k) % cap;
            if (from != w) buf[w] = buf[from];
            w = (w + 1) % cap;
          }
          r.kept += run;
        }
        i += run;
        size_ -= run;
        if (size_ == 0) state_ = DATA_CR;
        continue;
      }
      case DATA_CR:
        ++i;
        state_ = c == '\r' ? DATA_LF : FAILED;
        continue;
      case DATA_LF:
        ++i;
        if (c != '\n') {
          state_ = FAILED;
          continue;
        }
        state_ = SIZE;
        size_ = 0;
        continue;
      case TRAILER_START:
        ++i;
        if (c == '\r') {
          state_ = LAST_LF;
        } else if (tokenChar(c)) {
          state_ = TRAILER_NAME;
        } else {
          state_ = FAILED;  // a folded line, a bare LF, a name without characters
        }
        continue;
      case TRAILER_NAME:
        ++i;
        if (c == ':')
          state_ = TRAILER;
        else if (!tokenChar(c))
          state_ = FAILED;
        continue;
      case TRAILER:
        ++i;
        if (c == '\r')
          state_ = TRAILER_LF;
        else if (c == '\n' || c == 0)
          state_ = FAILED;
        continue;
      case TRAILER_LF:
        ++i;
        state_ = c == '\n' ? TRAILER_START : FAILED;
        continue;
      case LAST_LF:
        ++i;
        state_ = c == '\n' ? DONE : FAILED;
        continue;
      case DONE:
      case FAILED:
        break;
    }
  }
  r.used = i;
  r.complete = state_ == DONE;
  r.error = state_ == FAILED;
  return r;
}
