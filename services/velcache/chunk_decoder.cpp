#include "services/velcache/chunk_decoder.h"

#include <string.h>

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
            r.error = true;
            continue;
          }
          ++digits_;
          ++i;
          continue;
        }
        state_ = SIZE_LINE;
        continue;  // the same character is looked at again
      }
      case SIZE_LINE:
        ++i;
        if (c == '\n') {
          state_ = size_ != 0 ? DATA : TRAILER_START;
          digits_ = 0;
        }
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
        if (size_ == 0) state_ = DATA_END;
        continue;
      }
      case DATA_END:
        ++i;
        if (c == '\n') {
          state_ = SIZE;
          size_ = 0;
        }
        continue;
      case TRAILER_START:
        ++i;
        if (c == '\r') {
          state_ = LAST_LF;
        } else if (c == '\n') {
          state_ = DONE;
        } else {
          state_ = TRAILER;
        }
        continue;
      case LAST_LF:
        // The "\n" after the final "\r" belongs to the body.
        if (c == '\n') ++i;
        state_ = DONE;
        continue;
      case TRAILER:
        ++i;
        if (c == '\n') state_ = TRAILER_START;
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
