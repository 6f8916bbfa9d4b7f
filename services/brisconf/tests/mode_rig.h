// A set-up mode under test in this process's loop: the mode manager (the
// loop), a client handler that asks the mode, and the stand-ins' write log
// as JSON lines for golden comparisons.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/faketable/write_log.h"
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

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace bristest
