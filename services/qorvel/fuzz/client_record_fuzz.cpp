// The client's record reader: a server's bytes after the method word 3,
// framed as EC-SRP messages, fed to the client half (response, then proof).
// Nothing a server sends may crash it or make it accept.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/qcrypt/ecsrp.h"
#include "services/qorvel/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char seed[32] = {7};
  qcrypt::ECSRP c(string("admin"), string("pw"), seed);
  c.getChallenge();
  size_t at = 0;
  int step = 0;
  while (at < size && step < 2) {
    vector<unsigned char> body;
    size_t used = 0;
    int r = qorvel::readEcsrp(data + at, size - at, &body, &used);
    if (r <= 0) break;
    if (used < 3 || used > size - at) abort();
    at += used;
    if (step == 0) {
      vector<unsigned char> resp = c.generateResponse(body);
      if (resp.size() > 255) abort();
    } else if (c.verifyReply(body)) {
      abort();  // no proof without the verifier
    }
    step++;
  }
  return 0;
}
