// The SNMP agent under test: a temporary runtime root, the fake system
// service at [24], the real `snmp` program in the test's own network
// namespace (port 161 is fixed), bus commands through `zcon` and the
// net-snmp command-line tools as the managers.
//
// The fake services are `faketable` processes whose handlers 0 to 159 each
// hold a record (CMD_GET answers it, CMD_SET merges into it) and a table
// with ids from 0, filled and read back with zcon; [20,0] answers the
// interface status request 0x10001 as CMD_GETOBJ. Their rules, counts and
// controls (platform/README.md, "Fixtures") script the rest.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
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

#include "platform/faketable/service.h"
#include "platform/faketable/table_controls.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/bus.h"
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
    // The web proxy a test starts mounts its memory cache under the root.
    if (!root.empty()) umount2((root + "/ram/velcache_cache").c_str(), MNT_DETACH);
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
  }

  std::string bin(const char* name) const { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
  std::string log() const { return readText(root + "/snmp.log"); }

  // The fixture of a fake service: handlers 0 to 159 with a record and a
  // table each, and `rules` (a JSON array, or ""). `tables` adds members to
  // every table, `top` to the fixture (JSON members, or "").
  static std::string fixture(unsigned service, const std::string& rules, const std::string& tables = "",
                             const std::string& top = "") {
    std::string t;
    for (unsigned h = 0; h < 160; ++h)
      t += std::string(h ? ",\n" : "") + "{\"handler\": " + std::to_string(h) + ", \"record\": {}, \"ids\": [0, 4294967294]" +
           (service == 20 && h == 0 ? ", \"getobj_commands\": [\"0x10001\"]" : "") + (tables.empty() ? "" : ", " + tables) + "}";
    return "{\"tables\": [" + t + "]" + (rules.empty() ? "" : ", \"rules\": " + rules) + (top.empty() ? "" : ", " + top) +
           "}\n";
  }
  netns::Process spawnFake(unsigned service, const std::string& rules, const std::string& tables = "",
                           const std::string& top = "") {
    std::string f = root + "/fake" + std::to_string(service) + ".json";
    testsupport::writeText(f, fixture(service, rules, tables, top));
    return netns::spawnAs(std::to_string(service).c_str(), {bin("faketable"), "--fixture", f},
                          root + "/fake" + std::to_string(service) + ".log");
  }

  // The fake system service with its version text and router name; its
  // rule "gets" counts the CMD_GETs of [24,2].
  void startSystem(const std::string& version = "7.1test", const std::string& name = "router1") {
    system = spawnFake(24, "[{\"name\": \"gets\", \"path\": [24, 2], \"cmd\": \"get\"}]");
    ASSERT_TRUE(waitFor([&] { return zcon({"24,2", "set", "u32:1=1234", "str:25=" + version}).find("error") == std::string::npos; }));
    zcon({"24,1", "set", "str:12=" + name});
  }

  // Another fake service at bus service `service` with `rules` (a JSON
  // array); it is stopped with the environment.
  void startFake(unsigned service, const std::string& rules = "") {
    fakes.push_back(spawnFake(service, rules));
    waitFake(service);
  }
  // A fake service as the discovery program's peers are: every change of a
  // table also goes to the subscribers of code 0x10004 as the bare object,
  // and requests to [service] go to handler 0.
  void startDiscoveryPeer(unsigned service) {
    fakes.push_back(spawnFake(service, "", "\"object_notice\": \"0x10004\"", "\"root\": 0"));
    waitFake(service);
  }
  void waitFake(unsigned service) {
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

  // One request from this process over the bus; the reply (an error reply
  // on time-out).
  zl::message bus(zl::message req, unsigned timeoutMs = 10000) { return testsupport::busExchange(req, timeoutMs); }
  // A control command to the fake service `service`.
  zl::message control(unsigned service, uint32_t cmd, zl::message fields = zl::message()) {
    fields.set(SYS_TO, vector<uint32_t>{service});
    fields.set(SYS_CMD, cmd);
    return bus(fields);
  }
  // Requests the fake's rule `name` matched so far.
  unsigned ruleCount(unsigned service, const char* name) {
    zl::message m;
    m.set(zl::string_id(1), name);
    return control(service, faketable::CMD_FT_STATE, m).get(zl::u32_id(2), 0u);
  }
  // The copies the rule kept of the requests it matched.
  std::vector<zl::message> ruleCopies(unsigned service, const char* name) {
    zl::message m;
    m.set(zl::string_id(1), name);
    zl::message r = control(service, faketable::CMD_FT_STATE, m);
    std::vector<zl::message> out;
    if (const vector<zl::message>* v = r.find(zl::message_array_id(4))) out.assign(v->begin(), v->end());
    return out;
  }
  // A table's counts: field 1 subscriptions, 2 get-alls answered, 3 the
  // objects those held.
  unsigned tableCount(unsigned service, unsigned handler, unsigned field) {
    zl::message m;
    m.set(zl::u32_id(1), handler);
    return control(service, faketable::CMD_FT_TABLE, m).get(zl::u32_id(field), 0u);
  }
  // Adds objects in the fixture's JSON form to a table; false on an error.
  bool addObjects(unsigned service, unsigned handler, const std::string& json) {
    zl::message m;
    m.set(zl::u32_id(1), handler);
    m.set(zl::string_id(2), json.c_str());
    zl::message r = control(service, faketable::CMD_FT_ADD, m);
    EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    return !zl::isError(r);
  }
  // Sends `fields` as notice `code` to the subscribers of a table.
  bool notify(unsigned service, unsigned handler, uint32_t code, const zl::message& fields) {
    zl::message m;
    m.set(zl::u32_id(1), handler);
    m.set(zl::message_id(2), fields);
    m.set(zl::u32_id(3), code);
    return !zl::isError(control(service, faketable::CMD_FT_NOTIFY, m));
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
