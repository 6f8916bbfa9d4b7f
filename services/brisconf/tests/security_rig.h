// The wireless security and station tests: the program's own mirrors bound
// in this process's loop (with their templates, filters and secret masks),
// stand-ins for the network service (20) and the wireless service (88),
// and a capture of this process's standard output (the mirrors' and
// modules' prints) to check that no key reaches it.
#pragma once

#include <memory>
#include <string>

#include "services/brisconf/mirror/mirrors.h"
#include "services/brisconf/tests/mode_rig.h"
#include "services/brisconf/tests/stdout_capture.h"

namespace bristest {

// A request carrying every policy bit (the modes' commands need 0x80).
inline zl::message withPolicy(zl::message m) {
  m.set(SYS_POLICY, 0xffffffffu);
  return m;
}

// Stand-ins started, then the loop, the mirrors and the mode under test.
template <class Mode>
struct WirelessRig : ModeUnderTest<Mode> {
  void start(Env& env, const std::string& net, const std::string& wireless, unsigned number = 2) {
    env.startFake(20, net);
    env.startFake(88, wireless);
    this->startOn(env, brisconf::Variant::Wireless, number);
  }
  zl::message ask(uint32_t cmd, zl::message f = zl::message()) {
    return this->rig->ask(this->number, cmd, withPolicy(f));
  }
  // A command whose answer comes from a later loop pass (the mode asks
  // other services first): posted, and the loop run until the answer.
  zl::message command(uint32_t cmd, zl::message f = zl::message()) {
    f = withPolicy(f);
    f.set(SYS_TO, vector<uint32_t>{this->rig->mgr.service(), this->number});
    f.set(SYS_CMD, cmd);
    f.set(SYS_USER, "alice");
    bool got = false;
    zl::message reply;
    this->rig->client.postMessage(f, 20000, [&](const zl::message& r) {
      reply = r;
      got = true;
    });
    // The post times out before this wait ends, so the callback has run.
    this->rig->pump([&] { return got; }, 40000);
    return reply;
  }
  std::string writes() { return joined(this->rig->writes(20)) + joined(this->rig->writes(88)); }
};

}  // namespace bristest
