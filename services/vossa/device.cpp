/*
 * Obtains the device seed, from its file or else from the device service, and derives fixed values
 * from it. The derivations are pure functions of the seed, so the same seed gives the same values
 * at every start.
 */
#include "services/vossa/device.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "services/vossa/dirs.h"

namespace vossa {

namespace {

const uint32_t kMaskIn = 0xa5c3e1f7u;
const uint32_t kMaskOut = 0x3c96d24bu;
const unsigned kRot = 13;

uint32_t rotl(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }
uint32_t rotr(uint32_t v, unsigned n) { return (v >> n) | (v << (32 - n)); }

}  // namespace

Device& device() {
  static Device d;
  return d;
}

uint32_t scrambleSeed(uint32_t seed) { return rotl(seed ^ kMaskIn, kRot) ^ kMaskOut; }
// Undoes the steps in reverse order. Seed 0xa5c3e1f7 becomes 0, stays 0 when rotated and is stored
// as 0x3c96d24b, which leads back to the seed.
uint32_t unscrambleSeed(uint32_t stored) { return rotr(stored ^ kMaskOut, kRot) ^ kMaskIn; }

bool readSeedFile(uint32_t& seed) {
  string path = zl::rootPath("/var/cm/seed");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than needed, so a longer file is noticed and refused.
  unsigned char buf[5];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = read(fd, buf + got, sizeof buf - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  if (got != 4) return false;
  uint32_t v;
  memcpy(&v, buf, 4);
  seed = unscrambleSeed(v);
  return true;
}

bool writeSeedFile(uint32_t seed) {
  uint32_t v = scrambleSeed(seed);
  return writePrivateFile(zl::rootPath("/var/cm/seed"), &v, 4);
}

uint32_t obtainSeed(zl::Handler& via) {
  uint32_t seed = 0;
  if (readSeedFile(seed)) return seed;
  zl::message req;
  req.set(SYS_TO, vector<unsigned>{65});
  zl::message reply = via.exchangeCmd(req, CMD_GET, 6000);
  seed = reply.get(SYS_STATUS, 0u) == SYS_STATUS_ERROR ? 0 : reply.get(zl::u32_id(5), 0u);
  writeSeedFile(seed);
  return seed;
}

string perDeviceValue(uint32_t seed) {
  // The arithmetic wraps at 32 bits. Stored private keys depend on the resulting text, so changing
  // a constant would make them unreadable.
  uint32_t x = seed * 0x9e3779b1u ^ 0x5bd1e995u;
  x ^= x >> 15;
  x *= 0x2c1b3c6du;
  x ^= x >> 12;
  char buf[40];
  // Bytes go lowest first, padded to three digits: 0x01020304 gives omb-004.003-dev-002.001-cm, so
  // the length is the same for each seed.
  snprintf(buf, sizeof buf, "omb-%03u.%03u-dev-%03u.%03u-cm", x & 0xff, (x >> 8) & 0xff, (x >> 16) & 0xff, x >> 24);
  return string(buf);
}

// Widened before the shift, or the top 16 bits would be lost; the low bit keeps the value from
// being 0.
uint64_t epochStart(uint32_t seed) { return (uint64_t(seed ^ 0x6b43a9b5u) << 16) | 1u; }

}  // namespace vossa
