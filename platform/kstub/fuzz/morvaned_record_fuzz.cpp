// libFuzzer target: the engine stand-in's record decoder and its ioctls on
// arbitrary records (a request number chosen from the input, then the
// record's bytes), without ports on real interfaces.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/kstub/morvaned_engine.h"

namespace {
const unsigned long kRequests[] = {MORVANE_IOCTL_SET_IFACE, MORVANE_IOCTL_SET_STREAM, MORVANE_IOCTL_GET,
                                   MORVANE_IOCTL_CONFIG, MORVANE_IOCTL_INJECT, 0x1234};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kstub::MorvaneEngine* engine = new kstub::MorvaneEngine;
  if (size < 1) return 0;
  unsigned long req = kRequests[data[0] % (sizeof kRequests / sizeof kRequests[0])];
  ++data;
  --size;
  size_t want = kstub::morvaneRecordSize(req);
  vector<unsigned char> rec(data, data + size);
  if (kstub::morvaneDecode(req, rec.data(), rec.size()) != 0) return 0;
  if (req == MORVANE_IOCTL_SET_IFACE) {
    // Ports on interface indexes that do not exist: no sockets, no frames.
    morvane_iface_parameters p;
    memcpy(&p, rec.data(), sizeof p);
    p.ifindex = 0x7ffffff0u + (p.ifindex & 7);
    memcpy(rec.data(), &p, sizeof p);
  }
  if (req == MORVANE_IOCTL_INJECT) {
    morvane_inject* p = reinterpret_cast<morvane_inject*>(rec.data());
    p->ifindex = 0x7ffffff0u;
  }
  (void)want;
  engine->ioctl(req, rec.data(), rec.size());
  return 0;
}
