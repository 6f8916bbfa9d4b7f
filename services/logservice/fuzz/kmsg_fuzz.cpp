// libFuzzer target: kernel-log datagrams (at most 1024 bytes) through the
// record walk, the interface-name lines and the rules to memory buffers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/vector.h"
#include "services/logservice/fuzz/service_env.h"
#include "services/logservice/kernel_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static logsvc_fuzz::ServiceEnv* env = new logsvc_fuzz::ServiceEnv;
  static logsvc::KernelInput* input = new logsvc::KernelInput(env->ifnames);
  if (size > 1024) return 0;
  // An exact-size copy, so a read past the end is caught.
  vector<unsigned char> dgram;
  dgram.resize(size);
  if (size) memcpy(dgram.data(), data, size);
  input->datagram(dgram.data(), unsigned(size));
  // Lines for unknown interfaces wait for a name that never comes here (the
  // loop does not run): they go, and the known interface comes back.
  env->ifnames->dropAll();
  env->addInterfaces();
  cout.flush();
  return 0;
}
