// The serial-port manager under test: a runtime root of its own, serial
// ports played by socat pty pairs (pty,raw,echo=0,link=ROOT/dev/<name>,
// the far end at ROOT/dev/<name>.far), the ports file naming them, the real
// portman, and zcon as a bus client (each run a program of its own).
//
//   pmtest::Env env;  ASSERT_TRUE(env.setUp({"ttyS0", "ttyS1"})) << env.why;
//   env.startPortman();   env.zcon({"52,1", "1", "u32:STD_ID=1"});
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/programs.h"

namespace pmtest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

using testsupport::bin;

// The value after "<key> = " on its line of zcon's output.
inline std::string field(const std::string& out, const std::string& key) { return testsupport::zconField(out, key); }

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log, bool append = true) {
  return testsupport::spawnWithEnv(argv, env, log, append);
}

inline int waitExit(pid_t pid, int ms) {
  for (int t = 0; t < ms; t += 10) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

using testsupport::kill9;

class Env {
 public:
  std::string root, why;
  std::vector<std::string> extraEnv;  // more settings for portman
  // The fake /sys tree: when set, portman runs in a mount namespace of its
  // own where a tmpfs on /sys holds a copy of this directory.
  std::string fakeSys;
  pid_t portman = -1;

  ~Env() {
    kill9(portman);
    for (pid_t& p : socats_) kill9(p);
    if (!root.empty()) {
      std::string cmd = "rm -rf '" + root + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", root.c_str());
    }
  }

  std::string dev(const std::string& name) const { return root + "/dev/" + name; }
  std::string far(const std::string& name) const { return root + "/dev/" + name + ".far"; }
  std::string log() const { return readText(root + "/portman.log"); }

  // A root with one pty pair per name, and a ports file listing them (port
  // names are the device names).
  bool setUp(const std::vector<std::string>& ports, bool writePortsFile = true) {
    char tmpl[] = "/tmp/portman.XXXXXX";
    if (!mkdtemp(tmpl)) return fail("mkdtemp");
    root = tmpl;
    std::string cmd = "mkdir -p '" + root + "/zelu/etc' '" + root + "/zelu/store' '" + root + "/dev' '" + root +
                      "/ram/kstub/tty" + root + "/dev'";
    if (system(cmd.c_str()) != 0) return fail("mkdir");
    std::string xml = "<ports>\n";
    for (const std::string& p : ports) {
      if (!addPty(p)) return false;
      xml += "  <port name=\"" + p + "\" path=\"" + dev(p) + "\"/>\n";
    }
    xml += "</ports>\n";
    if (writePortsFile) writeText(root + "/zelu/etc/ports", xml);
    return true;
  }

  bool addPty(const std::string& name) {
    pid_t pid = spawn({"socat", "pty,raw,echo=0,link=" + dev(name), "pty,raw,echo=0,link=" + far(name)}, {},
                      root + "/socat-" + name + ".log");
    if (pid < 0) return fail("fork");
    socats_.push_back(pid);
    if (!waitFor([&] { return access(dev(name).c_str(), F_OK) == 0 && access(far(name).c_str(), F_OK) == 0; },
                 10000))
      return fail("socat did not make " + name);
    return true;
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {"OMBRELIX_ROOT=" + root, "ZL_NOLEAVE=1"};
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return e;
  }

  bool startPortman() {
    kill9(portman);
    unlink((root + "/ram/zlbus/52").c_str());
    if (fakeSys.empty()) {
      portman = spawn({bin("portman")}, env(), root + "/portman.log");
    } else {
      std::string script = "mount -t tmpfs -o mode=0755 tmpfs /sys && cp -a '" + fakeSys + "/.' /sys/ && exec '" +
                           bin("portman") + "'";
      portman = spawn({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script}, env(),
                      root + "/portman.log");
    }
    if (!waitFor([&] { return access((root + "/ram/zlbus/52").c_str(), F_OK) == 0 && running(); }, 20000))
      return fail("portman did not come up: " + log());
    // The bus socket is there before the table is read: wait for an answer.
    if (!waitFor([&] { return field(zcon({"52,1", "getcount"}), "STD_COUNT u32") != ""; }, 20000))
      return fail("portman does not answer: " + log());
    return true;
  }

  bool running() {
    if (portman <= 0) return false;
    int st;
    if (waitpid(portman, &st, WNOHANG) == portman) {
      portman = -1;
      return false;
    }
    return true;
  }

  // The bus shutdown: the exit path saves the permanent data.
  int stopPortman() {
    zcon({"52", "shutdown"});
    int rc = waitExit(portman, 20000);
    portman = -1;
    return rc;
  }

  // zcon with the root (stdout and stderr); more NAME=value settings in env.
  std::string zcon(std::vector<std::string> args, int* rc = nullptr, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {bin("zcon"), "--timeout", "15000"});
    env.push_back("OMBRELIX_ROOT=" + root);
    std::string out = root + "/zcon.out";
    pid_t pid = spawn(args, env, out, false);
    int r = waitExit(pid, 30000);
    if (rc) *rc = r;
    return readText(out);
  }

  // `stty -a` of a device.
  std::string stty(const std::string& name) {
    std::string out = root + "/stty.out";
    pid_t pid = spawn({"stty", "-F", dev(name), "-a"}, {}, out, false);
    waitExit(pid, 10000);
    return readText(out);
  }

  bool fail(const std::string& w) {
    why = w;
    return false;
  }

 private:
  std::vector<pid_t> socats_;
};

// True when `word` stands alone in stty's output ("-parenb", "cs8", ...).
inline bool sttyHas(const std::string& out, const std::string& word) {
  size_t at = 0;
  while ((at = out.find(word, at)) != std::string::npos) {
    bool startOk = at == 0 || out[at - 1] == ' ' || out[at - 1] == '\n';
    size_t end = at + word.size();
    bool endOk = end == out.size() || out[end] == ' ' || out[end] == '\n' || out[end] == ';';
    if (startOk && endOk) return true;
    at = end;
  }
  return false;
}

}  // namespace pmtest
