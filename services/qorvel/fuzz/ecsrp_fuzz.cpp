// EC-SRP framing on the server half: a client's first message and its
// response, as they come off the wire, against a known user; nothing but
// the right exchange yields a proof.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/qcrypt/ecsrp.h"
#include "services/qorvel/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vector<unsigned char> hello, resp;
  size_t used = 0;
  if (qorvel::readEcsrp(data, size, &hello, &used) != 1) return 0;
  size_t used2 = 0;
  qorvel::readEcsrp(data + used, size - used, &resp, &used2);
  string user;
  if (!qcrypt::ECSRPServer::helloUser(hello, &user)) return 0;
  vector<unsigned char> salt;
  salt.resize(16, 1);
  vector<unsigned char> v = qcrypt::ECSRPServer::makeVerifier(user, string("pw"), salt);
  unsigned char seed[32] = {3};
  qcrypt::ECSRPServer s(seed);
  vector<unsigned char> msg = s.challenge(hello, salt, v);
  if (msg.size() > 255) abort();
  if (!msg.empty() && !s.verify(resp).empty()) abort();  // a guessed response never passes
  return 0;
}
