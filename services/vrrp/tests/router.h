// One router of the VRRP end-to-end tests: the `vrrp` program with its
// network-service and script-service stand-ins, on its own runtime root, in
// a given network namespace.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace vrrptest {

inline std::string bin(const char* name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }

// The stand-in's configuration for one VRRP interface (id 2, named office)
// on parent 1 with one virtual address.
inline std::string oneInterface(const char* parentKname, const std::string& fields) {
  return std::string("parent 1 ") + parentKname + " ether1\n" + "vrrp 2 office parent=1 vrid=7 " + fields +
         "\naddr4 2 10.53.0.100\n";
}

struct Router {
  std::string root;
  netns::Process net20, scripts, vrrp;
  std::string netLog() const { return root + "/net20.log"; }
  std::string vrrpLog() const { return root + "/vrrp.log"; }
  std::string scriptLog() const { return root + "/scripts.log"; }

  // Starts the stand-ins with the configuration, then (unless told not to)
  // the program.
  bool start(pid_t ns, const std::string& config, bool withVrrp = true) {
    char d[] = "/tmp/vrrp_e2eXXXXXX";
    if (!mkdtemp(d)) return false;
    root = d;
    ns_ = ns;
    testsupport::writeText(root + "/net20.conf", config);
    testsupport::writeText(root + "/net20.cmd", "");
    net20 = netns::spawnIn(ns, env({"ZL_SERVICE=20", bin("vrrp_test_net20"), root + "/net20.conf", root + "/net20.cmd"}),
                           netLog());
    scripts = netns::spawnIn(ns, env({"ZL_SERVICE=48", bin("vrrp_test_scripts")}), scriptLog());
    if (!testsupport::waitFor([&] { return has(netLog(), "net20 up") && has(scriptLog(), "scripts up"); }, 10000))
      return false;
    if (withVrrp) startVrrp();
    return true;
  }
  void startVrrp() { vrrp = netns::spawnIn(ns_, env({bin("vrrp")}), vrrpLog()); }

  // The state in the last status report of interface id, -1 when none.
  int state(unsigned id = 2) const {
    std::string text = testsupport::readText(netLog());
    std::string key = "status id=" + std::to_string(id) + " state=";
    size_t at = text.rfind(key);
    if (at == std::string::npos) return -1;
    return atoi(text.c_str() + at + key.size());
  }
  // The last status report line of interface id.
  std::string lastStatus(unsigned id = 2) const {
    std::string text = testsupport::readText(netLog());
    size_t at = text.rfind("status id=" + std::to_string(id) + " ");
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
  }
  // A command for the network-service stand-in (see net20.cpp).
  void command(const std::string& line) {
    std::string cmds = testsupport::readText(root + "/net20.cmd");
    testsupport::writeText(root + "/net20.cmd", cmds + line + "\n");
  }
  std::string logs() const {
    return "--- net20\n" + testsupport::readText(netLog()) + "--- vrrp\n" + testsupport::readText(vrrpLog()) +
           "--- scripts\n" + testsupport::readText(scriptLog());
  }
  static bool has(const std::string& path, const std::string& text) {
    return testsupport::readText(path).find(text) != std::string::npos;
  }

  ~Router() {
    vrrp.stop();
    scripts.stop();
    net20.stop();
    if (!root.empty() && !::testing::Test::HasFailure()) (void)system(("rm -rf " + root).c_str());
  }

 private:
  std::vector<std::string> env(std::vector<std::string> argv) const {
    std::vector<std::string> a = {"/usr/bin/env", "OMBRELIX_ROOT=" + root, "ZL_NOLEAVE=1", "OMB_KSTUB=vrrp"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }
  pid_t ns_ = 0;
};

}  // namespace vrrptest
