// libFuzzer target for the receive paths: any datagram is accepted, dropped,
// printed or warned about, never read beyond its end. The first byte picks
// the path (version 2 plain, simple or AH; version 3 over IPv4; IPv6) and the
// rest is the datagram. An accepted AH packet must not be accepted twice.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "services/vrrp/advert.h"
#include "services/vrrp/ah_replay.h"

namespace {

vrrp::AdvertParams params(unsigned kind) {
  vrrp::AdvertParams p;
  p.vrid = 7;
  p.primary = 0x0100000a;  // 10.0.0.1
  p.vaddrs = {0x6400000a};  // 10.0.0.100
  memcpy(p.key, "secret", 6);
  IPAddr6 a{};
  a.b[0] = 0xfe, a.b[1] = 0x80, a.b[15] = 7;
  p.vaddrs6 = {a};
  p.source6 = a;
  p.source6.b[15] = 1;
  switch (kind) {
    case 0: p.version = 2; break;
    case 1: p.version = 2, p.auth = 1; break;
    case 2: p.version = 2, p.auth = 2; break;
    case 3: p.version = 3; break;
    default: p.version = 3, p.ipv6 = true; break;
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  unsigned kind = data[0] % 5;
  vrrp::AdvertParams p = params(kind);
  // The datagram is copied to a block of its own size so that any read past
  // its end is caught.
  size_t n = size - 1;
  unsigned char* pkt = new unsigned char[n ? n : 1];
  memcpy(pkt, data + 1, n);
  if (kind == 4) {
    IPAddr6 from{};
    from.b[0] = 0xfe, from.b[1] = 0x80, from.b[15] = 2;
    (void)vrrp::receiveV6(p, pkt, n, 255, from);
  } else {
    vrrp::AhReplay replay;
    replay.setSilence(1000);
    vrrp::RecvResult r = vrrp::receiveV4(p, pkt, n, &replay, 5);
    if (kind == 2 && r.verdict == vrrp::Verdict::Accept &&
        vrrp::receiveV4(p, pkt, n, &replay, 6).verdict == vrrp::Verdict::Accept)
      __builtin_trap();
  }
  delete[] pkt;
  return 0;
}
