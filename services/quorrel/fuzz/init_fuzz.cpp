// The Init checker on arbitrary bodies, against fixed keys and randoms: a
// body passes only when its proof is a real signature, which random bytes
// never are, so any pass is a fault.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "services/quorrel/init.h"

using namespace quorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBody) return 0;
  unsigned char ours[32], expected[32];
  memset(ours, 0x11, sizeof ours);
  memset(expected, 0, sizeof expected);
  InitExpect x;
  x.ourKey = ours;
  for (int round = 0; round < 2; ++round) {
    x.senderRole = round ? ROLE_LISTENING : ROLE_CONNECTING;
    x.peerKey = expected;
    Bytes key;
    if (verifyInit(data, size, x, key) == INIT_OK) __builtin_trap();
    // With the sender's claimed key expected, the checks past the id run.
    Bytes claimed = readKey(findEntry(data, size, E_ID));
    x.peerKey = claimed.data();
    if (verifyInit(data, size, x, key) == INIT_OK) __builtin_trap();
  }
  return 0;
}
