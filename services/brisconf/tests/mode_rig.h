// A set-up mode under test in this process's loop: the mode manager (the
// loop), a client handler that asks the mode, and the stand-ins' write log
// as JSON lines for golden comparisons.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/faketable/write_log.h"
#include "services/brisconf/mirror/mirrors.h"
#include "services/brisconf/mode_manager.h"
#include "services/brisconf/tests/brisconf_env.h"

namespace bristest {

struct ModeRig {
  explicit ModeRig(Env* e) : env(e) { mgr.addHandler(50, &client); }
  ~ModeRig() {
    mgr.unloadModes();
    mgr.removeHandler(50);
  }
  void addMode(unsigned number, brisconf::SetupMode* m) { mgr.addMode(number, m); }
  zl::message ask(unsigned mode, uint32_t cmd, zl::message fields = zl::message()) {
    fields.set(SYS_TO, vector<uint32_t>{mgr.service(), mode});
    fields.set(SYS_CMD, cmd);
    fields.set(SYS_USER, "alice");
    return client.exchangeMessage(fields, 20000);
  }
  bool pump(std::function<bool()> pred, int ms = 10000) {
    return waitFor([&] {
      mgr.runner().runOnce(5);
      return pred();
    }, ms);
  }
  // Lets queued writes leave and their answers come back.
  void settle() { pump([] { return false; }, 300); }
  // The write log of the stand-in for `service`, one JSON line per write,
  // without the requester's policy and identity.
  std::vector<std::string> writes(unsigned service) {
    zl::message r = env->command({service}, faketable::CMD_FT_WRITES);
    std::vector<std::string> out;
    if (const vector<zl::message>* log = r.find(zl::message_array_id(1)))
      for (zl::message e : *log) {
        zl::message req = e.get(zl::message_id(4), zl::message());
        req.remove(SYS_POLICY);
        req.remove(SYS_IDENTITY);
        req.remove(SYS_USER);
        e.set(zl::message_id(4), req);
        out.push_back(faketable::WriteLog::line(e).c_str());
      }
    return out;
  }

  Env* env;
  brisconf::ModeManager mgr;
  zl::Handler client;
};

// One mode under test as `number` in this process's loop: begin() makes
// the loop (mirrors register with it, so it comes first), then the test
// binds its mirrors, builds the mode into `mode` and adds it. startOn()
// does all of it for a mode built on the program's own mirrors.
template <class Mode>
struct ModeUnderTest {
  ~ModeUnderTest() { stop(); }
  void begin(Env& env) { rig.reset(new ModeRig(&env)); }
  void addMode(unsigned n) {
    number = n;
    rig->addMode(n, mode.get());
  }
  void startOn(Env& env, brisconf::Variant variant, unsigned n) {
    begin(env);
    mirrors.reset(new brisconf::Mirrors);
    mirrors->bindAll(variant);
    mode.reset(new Mode(&rig->mgr, *mirrors));
    addMode(n);
  }
  // The loop first, then the mode and the mirrors it was built on.
  void stop() {
    rig.reset();
    mode.reset();
    mirrors.reset();
  }
  zl::message get() { return rig->ask(number, CMD_GET); }
  // A set, and its writes' answers back.
  zl::message set(const zl::message& s) {
    zl::message r = rig->ask(number, CMD_SET, s);
    rig->settle();
    return r;
  }

  unsigned number = 0;
  std::unique_ptr<brisconf::Mirrors> mirrors;
  std::unique_ptr<Mode> mode;
  std::unique_ptr<ModeRig> rig;
};

// A test fixture of one mode under test: the runtime root and stand-ins
// (env) are the test's own; the loop, the mode and its mirrors go before
// them.
template <class Mode>
class ModeTest : public ::testing::Test, public ModeUnderTest<Mode> {
 protected:
  void TearDown() override { this->stop(); }

  Env env;
};

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace bristest
