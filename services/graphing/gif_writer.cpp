#include "services/graphing/gif_writer.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "core/vector.h"

namespace graphing {

namespace {

// Byte output in blocks of 4096; the code stream is packed into one run of
// bytes first and cut into sub-blocks when it is whole.
class GifWriter {
 public:
  GifWriter(string& out, int minCodeSize) : out_(out) {
    m_ = minCodeSize;
    clear_ = 1 << m_;
    end_ = clear_ + 1;
    base_ = clear_ + 2;
    maxCodes_ = 4093 - (1 << m_);
    normalLimit_ = m_ == 2 ? 9 : (1 << m_) - 2;
    perFull_ = uint64_t(maxCodes_) * (maxCodes_ + 1) / 2;
  }

  void byte(unsigned b) {
    if (outLen_ == sizeof(outBuf_)) flushOut();
    outBuf_[outLen_++] = uint8_t(b);
  }
  void word(unsigned w) {
    byte(w & 0xff);
    byte((w >> 8) & 0xff);
  }
  void bytes(const uint8_t* b, unsigned n) {
    if (outLen_ + n > sizeof(outBuf_)) flushOut();
    memcpy(outBuf_ + outLen_, b, n);
    outLen_ += n;
  }
  void flushOut() {
    out_.append(reinterpret_cast<const char*>(outBuf_), outLen_);
    outLen_ = 0;
  }

  // The whole code stream: pixels row by row, grouped into runs.
  void codeStream(const PaletteImage& image);

 private:
  // Room for four more bytes of the code stream.
  void rawRoom() {
    if (rawLen_ + 4 > raw_.size()) raw_.resize(raw_.size() * 2 + 4096);
  }
  // Writes one code at the current width; counts nothing. The bits go out
  // four bytes at a time, lowest first.
  void output(unsigned code) {
    acc_ |= uint64_t(code) << accBits_;
    accBits_ += unsigned(width_);
    if (accBits_ >= 32) {
      rawRoom();
      uint8_t* d = raw_.data() + rawLen_;
      d[0] = uint8_t(acc_);
      d[1] = uint8_t(acc_ >> 8);
      d[2] = uint8_t(acc_ >> 16);
      d[3] = uint8_t(acc_ >> 24);
      rawLen_ += 4;
      acc_ >>= 32;
      accBits_ -= 32;
    }
  }
  // The bits left, the last byte filled up with zeros.
  void outputRest() {
    rawRoom();
    while (accBits_ > 0) {
      raw_[rawLen_++] = uint8_t(acc_);
      acc_ >>= 8;
      accBits_ = accBits_ > 8 ? accBits_ - 8 : 0;
    }
  }
  // The code stream as sub-blocks: a length byte and up to 255 bytes each.
  void writeBlocks() {
    for (size_t at = 0; at < rawLen_; at += 255) {
      unsigned n = rawLen_ - at < 255 ? unsigned(rawLen_ - at) : 255;
      byte(n);
      bytes(raw_.data() + at, n);
    }
  }
  void reset() {
    count_ = 0;
    width_ = m_ + 1;
    threshold_ = (1 << m_) - 1;
    limit_ = normalLimit_;
    tableLongest_ = 0;
    justCleared_ = true;
  }
  void writeClear() {
    output(clear_);
    reset();
  }
  // One code that the decoder counts: the width grows where the decoder's
  // table passes a power of two, and a clear comes before its limit.
  void emit(unsigned code) {
    justCleared_ = false;
    output(code);
    ++count_;
    if (count_ >= threshold_) {
      threshold_ += 1 << width_;
      ++width_;
    }
    if (count_ >= limit_) writeClear();
  }
  // Codes a run of n pixels needs when the table starts from a clear.
  unsigned triangleCount(unsigned n) const;
  void flushRun();
  void fromClear(unsigned n);
  void withTable(unsigned n);
  void normalLimitAgain() {
    limit_ = normalLimit_;
    if (count_ >= limit_) writeClear();
  }

  string& out_;
  uint8_t outBuf_[4096];
  unsigned outLen_ = 0;
  vector<uint8_t> raw_;  // the code stream before its sub-blocks
  size_t rawLen_ = 0;
  uint64_t acc_ = 0;
  unsigned accBits_ = 0;

  int m_;
  unsigned clear_, end_, base_;
  unsigned maxCodes_, normalLimit_;
  uint64_t perFull_;  // pixels of a run that fill the table from a clear
  int width_ = 0;
  unsigned threshold_ = 0;
  unsigned count_ = 0;
  unsigned limit_ = 0;
  bool justCleared_ = true;

  unsigned runColour_ = 0;
  unsigned runLength_ = 0;
  unsigned tableColour_ = 0;
  unsigned tableLongest_ = 0;
};

// The end of the run of colour c that goes on at p[from]: the first index
// at or after it holding another colour, or n. Eight pixels are compared at
// a time.
size_t runEnd(const uint8_t* p, size_t from, size_t n, uint8_t c) {
  const uint64_t all = uint64_t(c) * 0x0101010101010101ull;
  size_t i = from;
  while (i + 8 <= n) {
    uint64_t v;
    memcpy(&v, p + i, 8);
    if (v != all) break;
    i += 8;
  }
  while (i < n && p[i] == c) ++i;
  return i;
}

unsigned GifWriter::triangleCount(unsigned n) const {
  unsigned cost = 0;
  uint64_t rest = n;
  while (rest >= perFull_) {
    cost += maxCodes_;
    rest -= perFull_;
  }
  if (rest > 0) {
    // The smallest k with k(k+1)/2 >= rest: the root's estimate, made
    // exact by the steps below.
    uint64_t k = uint64_t((sqrt(8.0 * double(rest) + 1.0) - 1.0) / 2.0);
    while (k > 0 && k * (k + 1) >= 2 * rest) --k;
    while (k * (k + 1) < 2 * rest) ++k;
    cost += unsigned(k);
  }
  return cost;
}

void GifWriter::fromClear(unsigned n) {
  limit_ = maxCodes_;
  tableColour_ = runColour_;
  unsigned k = 1;
  while (n > 0) {
    if (k == 1) {
      tableLongest_ = 1;
      emit(runColour_);
      --n;
    } else if (n >= k) {
      tableLongest_ = k;
      emit(base_ + k - 2);
      n -= k;
    } else if (n == 1) {
      ++tableLongest_;
      emit(runColour_);
      n = 0;
    } else {
      ++tableLongest_;
      emit(base_ + n - 2);
      n = 0;
    }
    k = count_ == 0 ? 1 : k + 1;
  }
  normalLimitAgain();
}

void GifWriter::withTable(unsigned n) {
  unsigned longest = tableLongest_;
  unsigned reps = n / longest;
  unsigned left = n % longest;
  unsigned parts = reps + (left ? 1 : 0);
  if (count_ + parts > maxCodes_) {
    reps = maxCodes_ - count_;
    left = n - reps * longest;
    parts = reps + 1 + triangleCount(left);
  }
  if (1 + triangleCount(n) < parts) {
    writeClear();
    fromClear(n);
    return;
  }
  limit_ = maxCodes_;
  for (; reps > 0; --reps) emit(base_ + longest - 2);
  if (left) {
    if (justCleared_)
      fromClear(left);
    else if (left == 1)
      emit(runColour_);
    else
      emit(base_ + left - 2);
  }
  normalLimitAgain();
}

void GifWriter::flushRun() {
  unsigned n = runLength_;
  runLength_ = 0;
  if (n == 1) {
    emit(runColour_);
  } else if (justCleared_) {
    fromClear(n);
  } else if (tableLongest_ > 1 && tableColour_ == runColour_) {
    withTable(n);
  } else if (n > 4 && 1 + triangleCount(n) < n) {  // never below 5 pixels
    writeClear();
    fromClear(n);
  } else {
    for (; n > 0; --n) emit(runColour_);
  }
}

void GifWriter::codeStream(const PaletteImage& image) {
  reset();
  output(clear_);
  // The rows lie one after the other: runs go on from one row into the next.
  const size_t n = image.width() > 0 && image.height() > 0 ? size_t(image.width()) * size_t(image.height()) : 0;
  const uint8_t* p = n ? image.row(0) : nullptr;
  for (size_t i = 0; i < n;) {
    const size_t end = runEnd(p, i + 1, n, p[i]);
    runColour_ = p[i];
    runLength_ = unsigned(end - i);
    flushRun();
    i = end;
  }
  output(end_);
  outputRest();
  writeBlocks();
}

}  // namespace

int gifBitsPerPixel(int colours) {
  int b = 1;
  while (b < 8 && (1 << b) < colours) ++b;
  return b;
}

void writeGif(const PaletteImage& image, string& out) {
  int b = gifBitsPerPixel(image.colours());
  int m = b < 2 ? 2 : b;
  GifWriter w(out, m);
  const char* sig = "GIF87a";
  for (int i = 0; i < 6; ++i) w.byte(uint8_t(sig[i]));
  w.word(unsigned(image.width()));
  w.word(unsigned(image.height()));
  w.byte(0x80 | ((b - 1) << 4) | (b - 1));
  w.byte(0);  // background colour
  w.byte(0);  // aspect ratio
  for (int i = 0; i < (1 << b); ++i) {
    w.byte(image.red(i));
    w.byte(image.green(i));
    w.byte(image.blue(i));
  }
  w.byte(0x2c);
  w.word(0);
  w.word(0);
  w.word(unsigned(image.width()));
  w.word(unsigned(image.height()));
  w.byte(0);  // no local colour table, not interlaced
  w.byte(unsigned(m));
  w.codeStream(image);
  w.byte(0);     // end of the image data
  w.byte(0x3b);  // trailer
  w.flushOut();
}

}  // namespace graphing
