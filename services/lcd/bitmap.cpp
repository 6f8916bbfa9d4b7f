/*
 * Converts between the panel's frame, stored column by column as R, G, B, and Windows bitmaps,
 * stored row by row from the bottom as B, G, R. For a screenshot, writeScreenshot resolves the
 * name, lets screenshotBytes build the bitmap in memory and writes it out. For a logo, loadLogo
 * reads a bounded amount, parseLogo checks it and reorders the pixels, and composeLogo copies them
 * into a frame. The functions share no state.
 */
#include "services/lcd/bitmap.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/lcd/frame.h"

namespace lcd {

namespace {

// Bitmap fields are little-endian, so the low byte goes first whatever the host's order: the file
// size 61494 (0xF036) becomes 36 F0 00 00.
void put32(vector<unsigned char>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}
void put16(vector<unsigned char>& v, uint32_t x) {
  v.push_back(static_cast<unsigned char>(x));
  v.push_back(static_cast<unsigned char>(x >> 8));
}
// The top byte is widened before the shift, because as an int a value of 0x80 or more would run
// into the sign bit.
uint32_t get32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

constexpr int kLogoMaxWidth = 160;
constexpr int kLogoMaxHeight = 76;

}  // namespace

vector<unsigned char> screenshotBytes(const unsigned char* frame) {
  // Bitmap rows must fill a multiple of 4 bytes; 160 pixels take 480, so no padding is needed and
  // the loop below writes none.
  const unsigned depth = 24, scanline = kFrameWidth * 3, padding = 0, psw = scanline + padding;
  const unsigned volume = psw * kFrameHeight;
  cout << "BMP: depth: " << depth << ", scanline: " << scanline << ", padding: " << padding
       << ", psw: " << psw << ", volume: " << volume << endl;
  vector<unsigned char> v;
  v.reserve(kScreenshotBytes);
  v.push_back('B');
  v.push_back('M');
  put32(v, volume + 54);
  put32(v, 0);
  put32(v, 54);
  put32(v, 40);
  put32(v, kFrameWidth);
  put32(v, kFrameHeight);
  put16(v, 1);
  put16(v, depth);
  put32(v, 0);
  put32(v, volume);
  put32(v, 3780);
  put32(v, 3780);
  put32(v, 0);
  put32(v, 0);
  // The positive height in the header means that the bottom row comes first. In the frame, pixel
  // (2, 5) starts at byte (2 * 128 + 5) * 3 = 783.
  for (int row = kFrameHeight - 1; row >= 0; --row) {
    for (int x = 0; x < kFrameWidth; ++x) {
      const unsigned char* p = frame + (x * kFrameHeight + row) * 3;
      v.push_back(p[2]);
      v.push_back(p[1]);
      v.push_back(p[0]);
    }
  }
  return v;
}

ShotResult writeScreenshot(const string& name, const unsigned char* frame, string& path, int& err) {
  err = 0;
  path = string();
  if (name.empty()) return ShotResult::BadName;
  path = lookupUserFile(name);
  if (path.empty()) return ShotResult::BadName;
  vector<unsigned char> bytes = screenshotBytes(frame);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return ShotResult::OpenFailed;
  }
  // A file that existed keeps its old mode through O_CREAT; narrow it.
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from done. A result of 0 sets no
    // errno and is reported as EIO, so that err still names a failure.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      ::close(fd);
      return ShotResult::WriteFailed;
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    err = errno;
    return ShotResult::WriteFailed;
  }
  return ShotResult::Ok;
}

bool parseLogo(const unsigned char* data, size_t len, const char* path, Logo& out) {
  if (len < 54) {
    cout << "BMP Load: bad magic" << endl;
    return false;
  }
  if (data[0] != 'B' || data[1] != 'M') {
    cout << "BMP Load: bad magic" << endl;
    return false;
  }
  uint32_t fileSize = get32(data + 2), offset = get32(data + 10), infoSize = get32(data + 14);
  int32_t width = int32_t(get32(data + 18)), height = int32_t(get32(data + 22));
  uint16_t planes = get16(data + 26), bpp = get16(data + 28);
  uint32_t compression = get32(data + 30), byteSize = get32(data + 34);
  uint32_t hres = get32(data + 38), vres = get32(data + 42), ncolors = get32(data + 46),
           nimp = get32(data + 50);
  (void)planes;
  cout << "Reading file: " << path << ", file size: " << fileSize << ", bmp Offset: " << offset
       << ", info size: " << infoSize << endl;
  cout << "Width: " << width << ", height: " << height << ", bpp: " << bpp << ", byteSize: " << byteSize
       << ", hres: " << hres << ", vres: " << vres << ", ncolors: " << ncolors
       << ", nimpcolors: " << nimp << endl;
  if (width > kLogoMaxWidth || height > kLogoMaxHeight) {
    cout << "BMP Load: file is too large" << endl;
    return false;
  }
  if (compression != 0) {
    cout << "BMP Load: file is compressed (" << compression << "), cannot read!" << endl;
    return false;
  }
  if (bpp != 24) {
    cout << "BMP Load: only 24bit RGB BMP's are supported!" << endl;
    return false;
  }
  // Every header field must agree with the file: a positive size, the
  // pixel data inside the file after the headers, and the rows there.
  size_t rowLen = (size_t(width > 0 ? width : 0) * 3 + 3) & ~size_t(3);
  // Rows are padded to 4 bytes: a width of 5 has 15 bytes of pixels and a rowLen of 16. Negative
  // sizes count as 0, since a cast to size_t would make them huge.
  size_t need = rowLen * size_t(height > 0 ? height : 0);
  // offset > len is tested before len - offset is formed, so the subtraction cannot wrap. A header
  // that leaves byteSize at 0 is refused as well.
  if (width <= 0 || height <= 0 || infoSize < 40 || offset < 14 + infoSize || offset > len ||
      fileSize != len || byteSize > len - offset || byteSize < need) {
    cout << "BMP Load: reading image data failed!" << endl;
    return false;
  }
  const unsigned char* img = data + offset;
  out.width = width;
  out.height = height;
  out.pixels.clear();
  out.pixels.resize(size_t(width) * size_t(height) * 3, 0);
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = img + rowLen * size_t(height - 1 - y);
    for (int x = 0; x < width; ++x) {
      unsigned char* p = out.pixels.data() + (size_t(x) * size_t(height) + size_t(y)) * 3;
      p[0] = row[x * 3 + 2];
      p[1] = row[x * 3 + 1];
      p[2] = row[x * 3];
    }
  }
  return true;
}

bool loadLogo(const char* path, Logo& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cout << "BMP Load: failed to open: " << path << endl;
    return false;
  }
  vector<unsigned char> data;
  unsigned char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does; parseLogo then accepts the data
    // only if its length equals the size in the header.
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
    // A logo of 160 x 76 is 36 KiB; anything far above it is refused.
    if (data.size() > (1u << 20)) break;
  }
  ::close(fd);
  if (data.size() > (1u << 20)) {
    cout << "BMP Load: file is too large" << endl;
    return false;
  }
  return parseLogo(data.data(), data.size(), path, out);
}

void composeLogo(unsigned char* frame, const Logo& logo, uint32_t background) {
  clearFrame(frame, background);
  // A 160 x 76 logo gets left = 0 and top = 10. The bounds tests in the loops drop whatever a
  // larger Logo would put outside the frame.
  int left = 80 - logo.width / 2, top = 48 - logo.height / 2;
  for (int x = 0; x < logo.width; ++x) {
    int fx = left + x;
    if (fx < 0 || fx >= kFrameWidth) continue;
    for (int y = 0; y < logo.height; ++y) {
      int fy = top + y;
      if (fy < 0 || fy >= kFrameHeight) continue;
      memcpy(frame + (fx * kFrameHeight + fy) * 3,
             logo.pixels.data() + (size_t(x) * size_t(logo.height) + size_t(y)) * 3, 3);
    }
  }
}

}  // namespace lcd
