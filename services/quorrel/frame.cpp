/*
 * Builds outgoing peer-link frames and takes received ones apart. On the way out, start() writes
 * the header and leaves two zero bytes where the body length goes; open_ is a stack of such
 * places, and close() fills in the innermost once its content is known, so entries can nest. On
 * the way in, a FrameReader keeps a partial frame across calls, and EntryWalker steps over the
 * finished body, with findEntry() and the read functions on top. An Entry points into the body, so
 * the body must outlive it.
 */
#include "services/quorrel/frame.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace quorrel {

void putBe16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void putBe32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

FrameHeader parseHeader(const unsigned char* p) {
  FrameHeader h;
  h.cmd = getBe16(p);
  h.reqId = (uint64_t(getBe32(p + 2)) << 32) | getBe32(p + 6);
  h.bodyLen = getBe16(p + 10);
  return h;
}

uint64_t nextRequestId() {
  static uint64_t counter = 1;
  return counter++;
}

void FrameBuilder::start(uint16_t cmd, uint64_t reqId) {
  buf_.clear();
  open_.clear();
  tooLarge_ = false;
  unsigned char h[10];
  putBe16(h, cmd);
  putBe32(h + 2, uint32_t(reqId >> 32));
  putBe32(h + 6, uint32_t(reqId));
  raw(h, sizeof h);
  open_.push_back(buf_.size());
  unsigned char zero[2] = {0, 0};
  raw(zero, 2);
}

void FrameBuilder::raw(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  buf_.insert(buf_.end(), b, b + n);
}

void FrameBuilder::add(uint16_t type, const void* value, size_t n) {
  unsigned char h[4];
  putBe16(h, type);
  putBe16(h + 2, uint16_t(n));
  // The 16-bit length just written has lost its high bits here (65537 becomes 1), so the frame is
  // marked and finish() reports it.
  if (n > 0xffff) tooLarge_ = true;
  raw(h, 4);
  raw(value, n);
}

void FrameBuilder::addU32(uint16_t type, uint32_t v) {
  unsigned char b[4];
  putBe32(b, v);
  add(type, b, 4);
}

void FrameBuilder::open(uint16_t type) {
  unsigned char h[2];
  putBe16(h, type);
  raw(h, 2);
  open_.push_back(buf_.size());
  unsigned char zero[2] = {0, 0};
  raw(zero, 2);
}

void FrameBuilder::close() {
  if (open_.empty()) return;
  size_t pos = open_.back();
  open_.pop_back();
  // The count starts after the two length bytes themselves. In a frame with one addU32() entry the
  // body length sits at 10 and the buffer ends at 20, so n is 20 - 10 - 2 = 8.
  size_t n = buf_.size() - pos - 2;
  if (n > 0xffff) tooLarge_ = true;
  putBe16(buf_.data() + pos, uint16_t(n));
}

bool FrameBuilder::finish() {
  while (!open_.empty()) close();
  return !tooLarge_;
}

Bytes FrameBuilder::take() {
  Bytes out(static_cast<Bytes&&>(buf_));
  buf_.clear();
  open_.clear();
  return out;
}

bool EntryWalker::next(Entry& e) {
  size_t left = size_t(end_ - p_);
  if (left == 0) return false;
  if (left < 4) {
    broken_ = true;
    return false;
  }
  size_t len = getBe16(p_ + 2);
  // left is at least 4 here, so the subtraction cannot wrap. With 7 bytes left and a length of 4,
  // 3 < 4 ends the walk as broken.
  if (left - 4 < len) {
    broken_ = true;
    return false;
  }
  e.type = getBe16(p_);
  e.data = p_ + 4;
  e.len = len;
  e.present = true;
  p_ += 4 + len;
  return true;
}

bool bodyWellFormed(const unsigned char* body, size_t n) {
  EntryWalker w(body, n);
  Entry e;
  while (w.next(e)) {
  }
  return !w.broken();
}

Entry findEntry(const unsigned char* body, size_t n, uint16_t type) {
  EntryWalker w(body, n);
  Entry e;
  while (w.next(e))
    if (e.type == type) return e;
  return Entry();
}

string readText(const Entry& e, const string& dflt) {
  if (!e.present) return dflt;
  return string(reinterpret_cast<const char*>(e.data), unsigned(e.len));
}

uint32_t readU32(const Entry& e) { return e.present && e.len == 4 ? getBe32(e.data) : 0; }

Bytes readKey(const Entry& e) {
  if (e.present && e.len == kKeySize) return Bytes(e.data, e.data + kKeySize);
  Bytes zero;
  zero.resize(kKeySize, 0);
  return zero;
}

bool allZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

string hexOf(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

string hex8(uint32_t v) {
  unsigned char b[4];
  putBe32(b, v);
  return hexOf(b, 4);
}

FrameReader::Result FrameReader::readFrom(const function<ssize_t(void*, size_t)>& rd) {
  for (;;) {
    if (buf_.size() < kHeaderSize) buf_.resize(kHeaderSize);
    size_t want = kHeaderSize;
    // Once the header is in, its length field sets the target: a body length of 8 gives 20. A body
    // length of 0 completes the frame without another read.
    if (have_ >= kHeaderSize) want = kHeaderSize + getBe16(buf_.data() + 10);
    if (have_ == want) {
      // The filled buffer becomes the frame; the last frame's buffer takes
      // the next one, so no frame is copied.
      buf_.resize(want);
      frame_.swap(buf_);
      have_ = 0;
      return FRAME;
    }
    if (buf_.size() < want) buf_.resize(want);
    ssize_t n = rd(buf_.data() + have_, want - have_);
    if (n == 0) return LOST;
    if (n < 0) {
      // What has arrived stays in buf_ and have_, so the next call goes on in mid-frame.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return MORE;
      if (errno == EINTR) continue;
      return LOST;
    }
    // Caps a count larger than asked for, which would take have_ past want and so past the
    // completion test.
    have_ += size_t(n) <= want - have_ ? size_t(n) : want - have_;
  }
}

FrameReader::Result FrameReader::readFd(int fd) {
  return readFrom([fd](void* p, size_t n) { return ::read(fd, p, n); });
}

}  // namespace quorrel
