// Shared by the TLS benchmarks that play the router's accepting side: an
// accepted TCP socket handed to kestrad over the bus (command 1, server
// side, the given cipher list and certificate id). When kestrad answers
// with the plain side (handshake done), both ends are closed and `done`
// counts it; a failure counts in `failed`.
#pragma once

#include <stdint.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace hsbench {

template <class Count>
void handOver(zl::Looper& loop, int fd, const string& ciphers, uint32_t certId, Count& done,
              Count& failed) {
  zl::message m;
  m.set(SYS_TO, vector<unsigned>({12}));
  m.set(SYS_CMD, 1u);
  m.set(SYS_FD, uint32_t(fd));
  m.set(zl::string_id(3), ciphers);
  m.set(zl::bool_id(1), true);
  m.set(zl::u32_id(2), certId);
  loop.postMessage(m, 30000, [&done, &failed, fd](const zl::message& r) {
    close(fd);
    if (zl::isError(r)) {
      ++failed;
      return;
    }
    close(int(r.get(SYS_FD)));
    ++done;
  });
}

}  // namespace hsbench
