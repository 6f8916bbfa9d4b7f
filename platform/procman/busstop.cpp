#include "platform/procman/busstop.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/services.h"

namespace procman {

namespace {

zl::Looper* gBus = nullptr;

uint64_t monoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// procman has no bus service of its own: a client-only endpoint on the
// children's root, made when first needed.
zl::Looper* bus(const string& root) {
  if (gBus) return gBus;
  setenv("OMBRELIX_ROOT", root.c_str(), 1);
  char own[16];
  snprintf(own, sizeof own, "%u", zl::CLIENT_BASE + unsigned(getpid()));
  setenv("ZL_SERVICE", own, 1);
  gBus = new zl::Looper();
  unsetenv("ZL_SERVICE");
  return gBus;
}

}  // namespace

vector<unsigned char> sendBusShutdown(const string& root, const vector<unsigned>& services,
                                      unsigned waitMs) {
  vector<unsigned char> got;
  got.resize(services.size(), 0);
  if (services.empty()) return got;
  zl::Looper* loop = bus(root);
  if (waitMs == 0) waitMs = 1;
  vector<unsigned> posts;
  unsigned waiting = 0;
  for (unsigned i = 0; i < services.size(); ++i) {
    zl::message m;
    vector<uint32_t> to;
    to.push_back(services[i]);
    m.set(SYS_TO, to);
    m.set(SYS_CMD, uint32_t(CMD_SHUTDOWN));
    ++waiting;
    auto answered = [&got, &waiting, i](const zl::message& r) {
      --waiting;
      // No path: nobody listens on that service's socket. A time-out means
      // the command went out but the answer is late.
      got[i] = !(zl::isError(r) && zl::getErrno(r) == ERR_NOPATH);
    };
    posts.push_back(loop->postMessage(static_cast<zl::message&&>(m), waitMs, answered));
  }
  uint64_t end = monoMs() + waitMs + 100;
  for (uint64_t now = monoMs(); waiting && now < end; now = monoMs())
    loop->runner().runOnce(int(end - now));
  for (unsigned id : posts) loop->cancelPost(id);  // the callbacks refer to this frame
  return got;
}

void closeBus() {
  delete gBus;
  gBus = nullptr;
}

}  // namespace procman
