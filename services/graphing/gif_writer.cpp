#include "services/graphing/gif_writer.h"

#include <stdint.h>

namespace graphing {

namespace {

// Byte output in blocks of 4096, then the sub-block packing of the code
// stream on top of it.
class GifWriter {
 public:
  GifWriter(string& out, int minCodeSize) : out_(out) {
    m_ = minCodeSize;
    clear_ = 1 << m_;
    end_ = clear_ + 1;
    base_ = clear_ + 2;
    maxCodes_ = 4093 - (1 << m_);
    normalLimit_ = m_ == 2 ? 9 : (1 << m_) - 2;
  }

  void byte(unsigned b) {
    if (outLen_ == sizeof(outBuf_)) flushOut();
    outBuf_[outLen_++] = uint8_t(b);
  }
  void word(unsigned w) {
    byte(w & 0xff);
    byte((w >> 8) & 0xff);
  }
  void flushOut() {
    out_.append(reinterpret_cast<const char*>(outBuf_), outLen_);
    outLen_ = 0;
  }

  // The whole code stream: pixels row by row, grouped into runs.
  void codeStream(const PaletteImage& image);

 private:
  void blockByte(unsigned b) {
    block_[blockLen_++] = uint8_t(b);
    if (blockLen_ == 255) flushBlock();
  }
  void flushBlock() {
    if (blockLen_ == 0) return;
    byte(blockLen_);
    for (unsigned i = 0; i < blockLen_; ++i) byte(block_[i]);
    blockLen_ = 0;
  }
  // Writes one code at the current width; counts nothing.
  void output(unsigned code) {
    acc_ |= uint32_t(code) << accBits_;
    accBits_ += width_;
    while (accBits_ >= 8) {
      blockByte(acc_ & 0xff);
      acc_ >>= 8;
      accBits_ -= 8;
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
  uint8_t block_[255];
  unsigned blockLen_ = 0;
  uint32_t acc_ = 0;
  int accBits_ = 0;

  int m_;
  unsigned clear_, end_, base_;
  unsigned maxCodes_, normalLimit_;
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

unsigned isqrt(unsigned x) {
  unsigned r = 0;
  unsigned bit = 1u << 30;
  while (bit > x) bit >>= 2;
  while (bit) {
    if (x >= r + bit) {
      x -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

unsigned GifWriter::triangleCount(unsigned n) const {
  uint64_t perFull = uint64_t(maxCodes_) * (maxCodes_ + 1) / 2;
  unsigned cost = 0;
  uint64_t rest = n;
  while (rest >= perFull) {
    cost += maxCodes_;
    rest -= perFull;
  }
  if (rest > 0) {
    uint64_t k = isqrt(unsigned(rest));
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
  } else if (1 + triangleCount(n) < n) {
    writeClear();
    fromClear(n);
  } else {
    for (; n > 0; --n) emit(runColour_);
  }
}

void GifWriter::codeStream(const PaletteImage& image) {
  reset();
  output(clear_);
  for (int y = 0; y < image.height(); ++y) {
    const uint8_t* p = image.row(y);
    for (int x = 0; x < image.width(); ++x) {
      unsigned c = p[x];
      if (runLength_ > 0 && c != runColour_) flushRun();
      runColour_ = c;
      ++runLength_;
    }
  }
  if (runLength_ > 0) flushRun();
  output(end_);
  if (accBits_ > 0) {
    blockByte(acc_ & 0xff);
    acc_ = 0;
    accBits_ = 0;
  }
  flushBlock();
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
