// The device-mode settling and the malicious-configuration sweep over
// random device-mode messages and store records.
//
// Input: flattened messages back to back, each preceded by a u16 length:
// the first is the stored device-mode message, the rest become records of
// the scheduler, interface and SOCKS stores in turn.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/store.h"
#include "tools/startguard/build_data.h"
#include "tools/startguard/device_mode.h"
#include "tools/startguard/sweep.h"

namespace {

char* g_root = nullptr;

void removeRoot() {
  if (!g_root) return;
  string cmd = string("rm -rf ") + g_root;
  (void)!system(cmd.c_str());
}

const char* setUpRoot() {
  static char dir[] = "/tmp/startguard-fuzz-XXXXXX";
  static bool made = false;
  if (!made) {
    if (!mkdtemp(dir)) abort();
    setenv("OMBRELIX_ROOT", dir, 1);
    g_root = dir;
    atexit(removeRoot);
    made = true;
  }
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* root = setUpRoot();
  vector<zl::message> msgs;
  size_t i = 0;
  while (i + 2 <= size && msgs.size() < 24) {
    size_t n = size_t(data[i]) | size_t(data[i + 1]) << 8;
    i += 2;
    if (n > size - i) break;
    zl::message m;
    if (m.unflatten(data + i, unsigned(n))) msgs.push_back(m);
    i += n;
  }
  if (msgs.empty()) return 0;

  // Settling: never crashes, and the result is consistent.
  for (bool soft : {false, true}) {
    sg::ModeState s = sg::loadMode(msgs[0], true);
    sg::applyPending(s, soft);
    if (s.msg.has(sg::MODE_PENDING) || s.msg.has(sg::MODE_APPLY_NOW)) abort();
    if (!s.current.has(sg::MODE_ID) && !msgs[0].get(sg::MODE_PENDING).has(sg::MODE_ID) &&
        !msgs[0].get(sg::MODE_CURRENT).has(sg::MODE_ID) && !s.saveDue)
      abort();
    zl::OMXMode v = zl::OMXMode::zero();
    sg::resolveInto(s.current, v);
    if (v.flagged > 1) abort();
    if (s.current.has(sg::MODE_FLAGGED) && !s.current.get(sg::MODE_FLAGGED, false) &&
        msgs[0].has(sg::MODE_PENDING) && (!soft || msgs[0].get(sg::MODE_APPLY_NOW, false)))
      abort();  // a merged change never leaves a false flag behind
  }

  // The sweep over the records.
  {
    zl::Store sched("/zelu/store/scheduler");
    zl::Store devs("/zelu/store/net/devices");
    zl::Store socks("/zelu/store/www/socks/config");
    sched.clear();
    devs.clear();
    socks.clear();
    for (size_t k = 1; k < msgs.size(); ++k) {
      if (k % 3 == 1) sched.set(unsigned(k), msgs[k]);
      if (k % 3 == 2) devs.set(unsigned(k), msgs[k]);
      if (k % 3 == 0) socks.set(0, msgs[k]);
    }
  }
  string postlog = string(root) + "/flash/postlog";
  unlink(postlog.c_str());
  static sg::SweepPatterns* patterns = new sg::SweepPatterns(sg::kMaliciousHosts);
  bool flagged = false;
  sg::runSweep(*patterns, flagged);
  // Every record the sweep disabled carries its comment.
  zl::Store sched("/zelu/store/scheduler");
  for (unsigned id : sched.ids()) {
    zl::message r = sched.get(id);
    string c = r.get(STD_COMMENT);
    if (c.find("Disabled as known malicious configuration") == 0 && !r.get(STD_DISABLED, false)) abort();
  }
  return 0;
}
