// The mode tests that start the program against the stand-ins of
// router_stand_ins.h.
#pragma once

#include <string>
#include <vector>

#include "platform/faketable/write_log.h"
#include "services/brisconf/tests/brisconf_env.h"
#include "services/brisconf/tests/router_stand_ins.h"

namespace bristest {


// One program with the stand-ins; start(net) replaces the network
// service's fixture.
class RouterFixture : public ::testing::Test {
 protected:
  void start(const char* net = nullptr) {
    env.setUp();
    env.startFake(20, net ? net : kNet);
    for (const Fake& f : kFakes) env.startFake(f.service, f.fixture);
    env.startBrisconf();
  }
  zl::message ask(uint32_t cmd, zl::message f = zl::message(), unsigned mode = 6) {
    f.set(SYS_USER, "admin");
    return env.command({166, mode}, cmd, f, 30000);
  }
  // Every stand-in's writes, one JSON line each, by service.
  std::string writes() {
    std::string out;
    std::vector<unsigned> services{20};
    for (const Fake& f : kFakes) services.push_back(f.service);
    for (unsigned s : extraServices) services.push_back(s);
    for (unsigned s : services) {
      zl::message r = env.command({s}, faketable::CMD_FT_WRITES);
      if (const vector<zl::message>* log = r.find(zl::message_array_id(1)))
        for (zl::message e : *log) {
          zl::message req = e.get(zl::message_id(4), zl::message());
          req.remove(SYS_POLICY);
          req.remove(SYS_IDENTITY);
          e.set(zl::message_id(4), req);
          out += std::string(faketable::WriteLog::line(e).c_str()) + "\n";
        }
    }
    return out;
  }
  void golden(const std::string& name, const std::string& got) {
    std::string file = std::string(OMB_SOURCE_DIR) + "/services/brisconf/tests/golden/" + name;
    if (getenv("BRISCONF_GOLDEN_WRITE")) bristest::writeText(file, got);
    EXPECT_EQ(got, readText(file)) << "golden " << file;
  }
  // Waits until the stand-ins' write logs stop growing.
  std::string settledWrites() {
    std::string last = writes(), now;
    for (int i = 0; i < 3;) {
      waitFor([] { return false; }, 200);
      now = writes();
      i = now == last ? i + 1 : 0;
      last = now;
    }
    return now;
  }
  Env env;
  // Stand-ins a test starts beyond those of router_stand_ins.h, whose
  // writes belong to writes() too.
  std::vector<unsigned> extraServices;
};


}  // namespace bristest
