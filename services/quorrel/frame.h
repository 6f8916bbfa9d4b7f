// Peer-link frames: a 12-byte big-endian header (command, request id in two
// 32-bit halves, body length) followed by a body of type-length-value entries
// (2-byte type, 2-byte length, value).
//
//   FrameBuilder  writes a frame; lengths are filled in as positions close.
//   EntryWalker   steps over the entries of a body.
//   findEntry     the first usable entry of a type; readText/readU32/readKey
//                 read its value the way every receiver does.
//   FrameReader   takes exactly one frame at a time off a byte stream.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"

namespace quorrel {

typedef vector<unsigned char> Bytes;

enum : uint16_t {
  CMD_CLOSE = 0x0002,
  CMD_INIT = 0x4001,
  CMD_REQUEST = 0x4003,
  CMD_UNREQUEST = 0x4004,
  CMD_APPLY = 0x4005,
  CMD_REVOKE = 0x4006,
  CMD_RESPONSE = 0x8000,  // set on the answer to the command in the low 15 bits
};

enum : uint16_t {
  E_NAME = 1,
  E_VERSION = 2,
  E_ID = 3,
  E_COOKIE = 4,
  E_PEER_COOKIE = 5,
  E_ERROR = 7,
  E_BLOB = 8,
  E_PARAMS = 9,
  E_PROOF = 10,  // proof of key possession in Init and its answer
};

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxBody = 65535;
constexpr size_t kMaxFrame = kHeaderSize + kMaxBody;
constexpr size_t kKeySize = 32;

struct FrameHeader {
  uint16_t cmd = 0;
  uint64_t reqId = 0;
  uint16_t bodyLen = 0;
};

// The process-wide request id counter: 1 at start, one more per request
// (the high half goes up when the low half wraps).
uint64_t nextRequestId();

// Reads the 12 header bytes at p.
FrameHeader parseHeader(const unsigned char* p);

inline uint16_t getBe16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t getBe32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void putBe16(unsigned char* p, uint16_t v);
void putBe32(unsigned char* p, uint32_t v);

class FrameBuilder {
 public:
  // Starts a frame: command, request id and an open body length.
  void start(uint16_t cmd, uint64_t reqId);
  // One whole entry.
  void add(uint16_t type, const void* value, size_t n);
  void addText(uint16_t type, const string& text) { add(type, text.data(), text.size()); }
  void addU32(uint16_t type, uint32_t v);
  void addKey(uint16_t type, const unsigned char* key32) { add(type, key32, kKeySize); }
  // An entry written piece by piece: open, raw()..., close().
  void open(uint16_t type);
  void raw(const void* p, size_t n);
  // Closes the innermost open length.
  void close();
  // Closes every open length, the frame's own last. False when a length
  // did not fit its 16 bits: such a frame must not be sent.
  bool finish();
  bool tooLarge() const { return tooLarge_; }
  const Bytes& bytes() const { return buf_; }
  Bytes take();

 private:
  Bytes buf_;
  vector<size_t> open_;
  bool tooLarge_ = false;
};

struct Entry {
  uint16_t type = 0;
  const unsigned char* data = nullptr;
  size_t len = 0;
  bool present = false;
};

class EntryWalker {
 public:
  EntryWalker(const unsigned char* body, size_t n) : p_(body), end_(body + n) {}
  // The next usable entry; false at the end or at the first entry that does
  // not fit (broken() then tells which).
  bool next(Entry& e);
  // True when the walk stopped at bytes that are not a whole entry.
  bool broken() const { return broken_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  bool broken_ = false;
};

// True when the body is a run of whole entries, nothing left over.
bool bodyWellFormed(const unsigned char* body, size_t n);
Entry findEntry(const unsigned char* body, size_t n, uint16_t type);

string readText(const Entry& e, const string& dflt = string());
uint32_t readU32(const Entry& e);   // exactly 4 bytes, else 0
Bytes readKey(const Entry& e);      // exactly 32 bytes, else 32 zero bytes
bool allZero(const unsigned char* p, size_t n);
string hexOf(const unsigned char* p, size_t n);
string hex8(uint32_t v);

// Reads frames off a non-blocking stream, one at a time: each read asks for
// exactly the bytes still missing, so no byte of the next frame is taken.
class FrameReader {
 public:
  enum Result { MORE, FRAME, LOST };
  // Reads with `rd` (read(2)-like: >0 bytes, 0 end, <0 with errno) until a
  // frame is complete (FRAME: frame() holds it), the stream has no more
  // data for now (MORE) or ended or failed (LOST).
  Result readFrom(const function<ssize_t(void*, size_t)>& rd);
  Result readFd(int fd);
  const Bytes& frame() const { return frame_; }
  FrameHeader header() const { return parseHeader(frame_.data()); }
  const unsigned char* body() const { return frame_.data() + kHeaderSize; }
  size_t bodyLen() const { return frame_.size() - kHeaderSize; }
  // Bytes of an unfinished frame held now (at most kMaxFrame).
  size_t held() const { return have_; }

 private:
  Bytes buf_;
  size_t have_ = 0;
  Bytes frame_;
};

}  // namespace quorrel
