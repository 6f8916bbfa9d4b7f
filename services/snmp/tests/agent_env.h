// The SNMP agent under test: a temporary runtime root, the fake system
// service at [24], the real `snmp` program in the test's own network
// namespace (port 161 is fixed), bus commands through `zcon` and the
// net-snmp command-line tools as the managers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace snmptest {

using testsupport::readText;
using testsupport::waitFor;

class Env {
 public:
  // Makes the root and enters a fresh network namespace; false: skip.
  bool setUp() {
    if (!netns::isRoot() || netns::findProgram("snmpget").empty()) return false;
    if (!netns::enterOwnNetns()) return false;
    char tmpl[] = "/tmp/snmp-agent-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("ZL_SERVICE");
    // The net-snmp tools read no configuration of the host.
    setenv("SNMPCONFPATH", root.c_str(), 1);
    setenv("MIBS", "", 1);
    setenv("MIBDIRS", root.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    return true;
  }
  ~Env() {
    stopAgent();
    system.stop();
    for (netns::Process& p : fakes) p.stop();
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
  }

  std::string bin(const char* name) const { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
  std::string log() const { return readText(root + "/snmp.log"); }

  // The fake system service with its version text and router name.
  void startSystem(const std::string& version = "7.1test", const std::string& name = "router1") {
    setenv("ZL_SERVICE", "24", 1);
    system = netns::spawnIn(0, {bin("snmp_fake_service")}, root + "/fake24.log");
    unsetenv("ZL_SERVICE");
    ASSERT_TRUE(waitFor([&] { return zcon({"24,2", "set", "u32:1=1234", "str:25=" + version}).find("error") == std::string::npos; }));
    zcon({"24,1", "set", "str:12=" + name});
  }

  // Another fake service, at bus service `service`, by default this agent's
  // own stand-in; it is stopped with the environment.
  void startFake(unsigned service, const char* program = "snmp_fake_service") {
    setenv("ZL_SERVICE", std::to_string(service).c_str(), 1);
    fakes.push_back(netns::spawnIn(0, {bin(program)}, root + "/fake" + std::to_string(service) + ".log"));
    unsetenv("ZL_SERVICE");
    std::string path = std::to_string(service) + ",0";
    ASSERT_TRUE(waitFor([&] { return zcon({path, "get"}).find("error") == std::string::npos; }));
  }

  // Starts the agent and, when `enable`, turns it on and waits for port 161.
  void startAgent(bool enable = true) {
    unlink((root + "/snmp.log").c_str());
    agent = netns::spawnIn(0, {bin("snmp")}, root + "/snmp.log");
    ASSERT_TRUE(waitFor([&] { return log().find("run\n") != std::string::npos; })) << log();
    if (!enable) return;
    zcon({"34", "set", "bool:1=true"});
    ASSERT_TRUE(waitFor([&] { return snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.1.7.0"}).find("78") != std::string::npos; }))
        << log();
  }
  void stopAgent() {
    if (!agent.running()) return;
    zcon({"34", "shutdown"});
    waitFor([&] { return !agent.running(); }, 3000);
    agent.stop();
  }

  // Runs a program (bounded); returns its output (stdout and stderr).
  std::string runTool(const std::vector<std::string>& args, int* status = nullptr, int timeoutMs = 10000) {
    std::string out = root + "/tool.out";
    netns::Process p = netns::spawnIn(0, args, out);
    int st = -1;
    for (int t = 0; t < timeoutMs && st < 0; t += 5) {
      int s = 0;
      if (waitpid(p.pid(), &s, WNOHANG) == p.pid()) {
        p.release();
        st = WIFEXITED(s) ? WEXITSTATUS(s) : 99;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (status) *status = st;
    return readText(out);
  }
  std::string zcon(const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<std::string> argv = {bin("zcon"), "--timeout", "8000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, status);
  }
  // A net-snmp tool with numeric output and one short try.
  std::string snmp(const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<std::string> argv = {netns::findProgram(args[0]), "-On", "-t", "1", "-r", "0"};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return runTool(argv, status);
  }

  std::string root;
  netns::Process system;
  netns::Process agent;
  std::vector<netns::Process> fakes;
};

inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Sends one datagram to the agent at 127.0.0.1:161; the reply, or empty
// when none comes within `ms`.
inline std::vector<unsigned char> talk(const std::vector<unsigned char>& msg, int ms) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(161);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<unsigned char> reply;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) == 1) {
    reply.resize(70000);
    ssize_t n = recv(fd, reply.data(), reply.size(), 0);
    reply.resize(n > 0 ? size_t(n) : 0);
  }
  close(fd);
  return reply;
}

}  // namespace snmptest
