// The wireless security and station tests: the program's own mirrors bound
// in this process's loop (with their templates, filters and secret masks),
// stand-ins for the network service (20) and the wireless service (88),
// and a capture of this process's standard output (the mirrors' and
// modules' prints) to check that no key reaches it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "services/brisconf/mirror/mirrors.h"
#include "services/brisconf/tests/mode_rig.h"

namespace bristest {

// Standard output goes to a file while this lives; text() reads it so far.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& file) : file_(file) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  std::string text() {
    fflush(stdout);
    return readText(file_);
  }

 private:
  std::string file_;
  int saved_;
};

// A request carrying every policy bit (the modes' commands need 0x80).
inline zl::message withPolicy(zl::message m) {
  m.set(SYS_POLICY, 0xffffffffu);
  return m;
}

// Stand-ins started, then the loop, the mirrors and the mode under test.
template <class Mode>
struct WirelessRig {
  void start(Env& env, const std::string& net, const std::string& wireless, unsigned number = 2) {
    env.startFake(20, net);
    env.startFake(88, wireless);
    rig.reset(new ModeRig(&env));  // the loop first: mirrors register with it
    mirrors.reset(new brisconf::Mirrors);
    mirrors->bindAll(brisconf::Variant::Wireless);
    mode.reset(new Mode(&rig->mgr, *mirrors));
    rig->addMode(number, mode.get());
    this->number = number;
  }
  ~WirelessRig() {
    rig.reset();
    mode.reset();
    mirrors.reset();
  }
  zl::message ask(uint32_t cmd, zl::message f = zl::message()) { return rig->ask(number, cmd, withPolicy(f)); }
  // A command whose answer comes from a later loop pass (the mode asks
  // other services first): posted, and the loop run until the answer.
  zl::message command(uint32_t cmd, zl::message f = zl::message()) {
    f = withPolicy(f);
    f.set(SYS_TO, vector<uint32_t>{rig->mgr.service(), number});
    f.set(SYS_CMD, cmd);
    f.set(SYS_USER, "alice");
    bool got = false;
    zl::message reply;
    rig->client.postMessage(f, 20000, [&](const zl::message& r) {
      reply = r;
      got = true;
    });
    // The post times out before this wait ends, so the callback has run.
    rig->pump([&] { return got; }, 40000);
    return reply;
  }
  std::string writes() { return joined(rig->writes(20)) + joined(rig->writes(88)); }

  unsigned number = 2;
  std::unique_ptr<brisconf::Mirrors> mirrors;
  std::unique_ptr<Mode> mode;
  std::unique_ptr<ModeRig> rig;
};

}  // namespace bristest
