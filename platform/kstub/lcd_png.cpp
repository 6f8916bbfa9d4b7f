/*
 * Turns a block of RGB pixels into a complete PNG in memory. encodePng puts a filter byte before
 * each row, compresses the whole with zlib and wraps the result in chunks. Each chunk is appended
 * to the same output vector with its length and checksum.
 */
#include "platform/kstub/lcd_png.h"

#include <string.h>
#include <zlib.h>

namespace kstub {

namespace {

// PNG numbers have the high byte first: 160 becomes 00 00 00 a0.
void put32be(vector<unsigned char>& v, uint32_t x) {
  v.push_back(static_cast<unsigned char>(x >> 24));
  v.push_back(static_cast<unsigned char>(x >> 16));
  v.push_back(static_cast<unsigned char>(x >> 8));
  v.push_back(static_cast<unsigned char>(x));
}

void chunk(vector<unsigned char>& out, const char* type, const unsigned char* data, size_t len) {
  put32be(out, uint32_t(len));
  // The checksum covers the type and the data but not the length, so it starts here.
  size_t start = out.size();
  out.insert(out.end(), reinterpret_cast<const unsigned char*>(type),
             reinterpret_cast<const unsigned char*>(type) + 4);
  if (len) out.insert(out.end(), data, data + len);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, uInt(out.size() - start));
  put32be(out, uint32_t(crc));
}

}  // namespace

vector<unsigned char> encodePng(const unsigned char* rgb, unsigned width, unsigned height) {
  vector<unsigned char> out;
  vector<unsigned char> raw;
  // Each row takes one filter byte more than its pixels: 160 x 128 needs 128 * 481 = 61568 bytes.
  raw.reserve(size_t(height) * (width * 3 + 1));
  for (unsigned y = 0; y < height; ++y) {
    raw.push_back(0);
    const unsigned char* row = rgb + size_t(y) * width * 3;
    raw.insert(raw.end(), row, row + size_t(width) * 3);
  }
  // `zlen` goes in as the room available and comes back as the size used, which is what IDAT gets.
  uLongf zlen = compressBound(uLong(raw.size()));
  vector<unsigned char> z;
  z.resize(zlen);
  if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 6) != Z_OK) return out;
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.insert(out.end(), sig, sig + 8);
  unsigned char ihdr[13];
  for (int i = 0; i < 4; ++i) ihdr[i] = static_cast<unsigned char>(width >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) ihdr[4 + i] = static_cast<unsigned char>(height >> (24 - 8 * i));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // RGB
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // filter method
  ihdr[12] = 0;  // no interlace
  chunk(out, "IHDR", ihdr, sizeof(ihdr));
  chunk(out, "IDAT", z.data(), zlen);
  chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace kstub
