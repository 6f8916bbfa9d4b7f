// The bandwidth-test wire records: the test command and its check, the
// speed and marker encodings, the status marker and its scanner, the
// payload generator, the MD5 answer and the EC-SRP message framing. Plain
// functions over bytes, shared by the server, the client and the worker.
// Everything on the control connection is little-endian except the UDP
// port announcement (big-endian).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"

namespace qorvel {

enum : unsigned {
  HELLO_SIZE = 4,
  COMMAND_SIZE = 16,
  MARKER_SIZE = 12,
  MD5_CHALLENGE_SIZE = 16,
  MD5_ANSWER_SIZE = 48,
  PORT_SIZE = 2,
  MIN_PACKET = 52,
  TCP_PORT = 2000,
};

// Control word bits.
enum : uint32_t {
  CTL_TCP = 0x1,
  CTL_ZERO_PAYLOAD = 0x10000,
  CTL_RELATED = 0x20000,
  CTL_MUST_BE_ZERO = 0x00FEF0F0,
  CTL_MUST_BE_ZERO_LOW = 0x0E,
};

// Directions from one side: it receives, it transmits, both.
enum : uint32_t { DIR_RECV = 256, DIR_SEND = 512, DIR_BOTH = 768 };

// Method and result words.
enum : uint32_t { METHOD_NONE = 1, METHOD_MD5 = 2, METHOD_ECSRP = 3, AUTH_FAILED_WORD = 3 };

uint32_t getLe32(const unsigned char* p);
uint16_t getLe16(const unsigned char* p);
void putLe32(unsigned char* p, uint32_t v);
void putLe16(unsigned char* p, uint16_t v);

// Speeds (command offsets 8 and 12): above 2^31 - 1 as (v >> 16) | bit 31.
uint32_t encodeSpeed(uint64_t bps);
uint64_t decodeSpeed(uint32_t w);
// Marker byte counts: above 2^31 - 1 as (v >> 10) | bit 31.
uint32_t encodeMarkerBytes(uint64_t bytes);
uint64_t decodeMarkerBytes(uint32_t w);

// A test as the server records it from a valid command.
struct TestRequest {
  bool tcp = true;
  uint32_t direction = 0;  // from the server's side: DIR_RECV, DIR_SEND or DIR_BOTH
  bool random = false;
  uint32_t connections = 1;
  uint16_t minSize = 0;
  uint16_t maxSize = 0;
  uint64_t txSpeed = 0;    // the server's own transmit speed
  uint64_t peerSpeed = 0;  // the client's
};

// The server's check of a 16-byte test command: mask bits clear, direction
// 1 to 3, both sizes at least 52 (a maximum of 0 is the minimum) and the
// minimum not above the maximum. False: the connection is dropped.
bool parseTestCommand(const unsigned char* cmd, TestRequest* out);

// The client's command: direction from the client's side (DIR_RECV: the
// client receives), the remote-transmit size pair, speeds, payload, count.
struct ClientCommand {
  bool tcp = true;
  uint32_t direction = DIR_RECV;
  bool random = false;
  uint32_t connections = 1;
  uint16_t remoteMin = 0;
  uint16_t remoteMax = 0;
  uint64_t remoteSpeed = 0;
  uint64_t localSpeed = 0;
};
void buildTestCommand(const ClientCommand& c, unsigned char* out);

// The related-connection command quoting connection id `id`.
void buildRelatedCommand(uint16_t id, unsigned char* out);

// MD5(password ‖ MD5(password ‖ challenge)) and the 32-byte user field.
void md5Answer(const string& user, const string& password, const unsigned char* challenge, unsigned char* out);

// The status marker.
struct Marker {
  uint8_t cpu = 0;  // byte 1: 0x80 | load in percent, or without bit 7 no load
  uint32_t sequence = 0;
  uint64_t bytes = 0;  // decoded
  bool hasCpu() const { return (cpu & 0x80) != 0; }
  unsigned cpuLoad() const { return cpu & 0x7f; }
};
void buildMarker(unsigned cpuPercentOrUnknown, uint32_t sequence, uint64_t bytes, unsigned char* out);
Marker parseMarker(const unsigned char* p);

// Finds markers in a received data stream: a byte 7 starts one, the next
// 11 bytes complete it; a marker may be split across receives.
class MarkerScanner {
 public:
  // Calls `found` for every marker completed inside data[0..n).
  template <class F>
  void feed(const unsigned char* data, size_t n, F found) {
    for (size_t i = 0; i < n; i++) {
      if (pos_ < 0) {
        if (data[i] == 7) {
          buf_[0] = 7;
          pos_ = 1;
        }
        continue;
      }
      buf_[pos_++] = data[i];
      if (pos_ == int(MARKER_SIZE)) {
        pos_ = -1;
        found(parseMarker(buf_));
      }
    }
  }
  bool inside() const { return pos_ >= 0; }

 private:
  unsigned char buf_[MARKER_SIZE] = {0};
  int pos_ = -1;
};

// The payload generator: one 32-bit state, seeded with the first rand();
// state = (state >> 26) + state * 16385, byte = low 8 bits, 7 becomes 0.
class Payload {
 public:
  explicit Payload(uint32_t seed) : state_(seed) {}
  void fill(unsigned char* p, size_t n) {
    uint32_t s = state_;
    for (size_t i = 0; i < n; i++) {
      s = (s >> 26) + s * 16385u;
      unsigned char b = (unsigned char)s;
      p[i] = b == 7 ? 0 : b;
    }
    state_ = s;
  }

 private:
  uint32_t state_;
};

// EC-SRP message framing: one length byte n (2..255) and n bytes.
// Appends the frame of `body` (false: body shorter than 2 or over 255).
bool frameEcsrp(const vector<unsigned char>& body, vector<unsigned char>& out);
// Reads one frame from the front of buf[0..n): 1 = complete (body set,
// *used = bytes taken), 0 = more bytes needed, -1 = a length below 2.
int readEcsrp(const unsigned char* buf, size_t n, vector<unsigned char>* body, size_t* used);

// The UDP port for server connection id `id` with base `base`.
inline uint32_t udpPortFor(uint32_t base, uint32_t id) { return base + (id & 0xff) + 512 * (id >> 8); }
// Whether a UDP base port keeps every port of every connection and its
// second port (port + 256) within 1024..65535.
bool udpBaseValid(uint32_t base);
// The second UDP port of a test on port p (the peer's side).
inline uint32_t secondPort(uint32_t p) { return p + 256 > 65535 ? p - 65280 : p + 256; }

}  // namespace qorvel
