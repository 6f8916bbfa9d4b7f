// libFuzzer target: bytes of one log-socket client through the record walk,
// the subscriptions and the rules to memory buffers. The first byte sets the
// size of the pieces the bytes arrive in, so records split across reads are
// covered too.
#include <stddef.h>
#include <stdint.h>

#include "core/iostream.h"
#include "services/logservice/fuzz/service_env.h"
#include "services/logservice/logsocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static logsvc_fuzz::ServiceEnv* env = new logsvc_fuzz::ServiceEnv;
  (void)env;
  if (size < 1) return 0;
  unsigned piece = data[0] ? data[0] * 8u : 2048u;
  ++data;
  --size;
  logsvc::LogConnection conn(-1);
  while (size > 0) {
    unsigned n = size < piece ? unsigned(size) : piece;
    if (!conn.feed(data, n)) break;
    data += n;
    size -= n;
  }
  cout.flush();
  return 0;
}
