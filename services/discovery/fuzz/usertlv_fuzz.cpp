// libFuzzer target for the user-TLV walk: any byte vector, valid or not,
// gives an LLDPDU within its bound made of whole TLVs that ends with the End
// TLV exactly at its end. (User entries may repeat a mandatory TLV with
// another length, so the LLDPDU is not required to parse as a neighbour's.)
#include <stddef.h>
#include <stdint.h>

#include "services/discovery/lldp.h"
#include "services/discovery/lldp_user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  (void)userTlvsValid(data, unsigned(size), 2000);
  LldpAnnounce a;
  a.portId = "ether1";
  a.userTlvs = data;
  a.userLen = unsigned(size);
  static uint8_t f[LLDP_FRAME_MAX];
  unsigned len = lldpCompose(a, f);
  if (len > LLDP_FRAME_MAX || len < 14 + 2) __builtin_trap();
  const uint8_t* p = f + 14;
  unsigned n = len - 14, pos = 0;
  for (;;) {
    if (n - pos < 2) __builtin_trap();
    unsigned type = p[pos] >> 1, l = unsigned(p[pos] & 1) << 8 | p[pos + 1];
    if (l > n - pos - 2) __builtin_trap();
    pos += 2 + l;
    if (type == 0) break;
  }
  if (pos != n) __builtin_trap();
  return 0;
}
