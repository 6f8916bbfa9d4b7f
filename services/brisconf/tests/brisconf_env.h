// The test set-up of quick setup: a runtime root of the test's own, table
// stand-ins (`faketable`) for the services quick setup mirrors, and the
// program `brisconf` itself. Requests go from this process (a bus client of
// its own number) with exchange(); the stand-ins are scripted through their
// rules, write log and table controls (platform/README.md, "Fixtures").
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/faketable/service.h"
#include "platform/faketable/table_controls.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/bus.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace bristest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

inline std::string bin(const std::string& name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
inline bool fileExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

class Env {
 public:
  ~Env() { tearDown(); }

  void setUp() {
    char tmpl[] = "/tmp/brisconf-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    netns::runWait({"/bin/mkdir", "-p", root + "/zelu/etc", root + "/zelu/store"});
  }
  void tearDown() {
    brisconf.stop();
    for (auto& f : fakes) f.stop();
    fakes.clear();
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
    root.clear();
  }

  netns::Process spawn(const std::vector<std::string>& argv, const std::string& log, const char* service) {
    return netns::spawnAs(service, argv, log);
  }
  bool waitBus(unsigned service, int ms = 10000) {
    return waitFor([&] { return fileExists(root + "/ram/zlbus/" + std::to_string(service)); }, ms);
  }
  // A table stand-in for `service` from a fixture text.
  void startFake(unsigned service, const std::string& fixture) {
    std::string file = root + "/fake" + std::to_string(service) + ".json";
    writeText(file, fixture);
    fakes.push_back(spawn({bin("faketable"), "--fixture", file}, file + ".log", std::to_string(service).c_str()));
    ASSERT_TRUE(waitBus(service)) << readText(file + ".log");
  }
  // Table stand-ins for several services, in the order given.
  void startFakes(std::initializer_list<std::pair<unsigned, const char*>> fakes) {
    for (const auto& f : fakes) {
      startFake(f.first, f.second);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  void startBrisconf() {
    brisconf = spawn({bin("brisconf")}, root + "/brisconf.log", nullptr);
    ASSERT_TRUE(waitBus(166)) << log();
  }
  std::string log() const { return readText(root + "/brisconf.log"); }

  // One request from this process; the reply.
  zl::message exchange(zl::message req, unsigned timeoutMs = 10000) { return testsupport::busExchange(req, timeoutMs); }
  zl::message command(std::vector<uint32_t> path, uint32_t cmd, zl::message fields = zl::message(),
                      unsigned timeoutMs = 10000) {
    fields.set(SYS_TO, vector<uint32_t>(path.begin(), path.end()));
    fields.set(SYS_CMD, cmd);
    return exchange(fields, timeoutMs);
  }
  // Adds objects (fixture JSON) to a stand-in's table, with notices.
  bool addObjects(unsigned service, unsigned handler, const std::string& json) {
    zl::message m;
    m.set(zl::u32_id(1), handler);
    m.set(zl::string_id(2), json.c_str());
    return !zl::isError(command({service}, faketable::CMD_FT_ADD, m));
  }
  // Adds a rule (JSON) to a stand-in's rules.
  bool addRule(unsigned service, const std::string& json) {
    zl::message m;
    m.set(zl::string_id(1), json.c_str());
    return !zl::isError(command({service}, faketable::CMD_FT_RULES, m));
  }
  // A stand-in's object as it holds it now.
  zl::message object(std::vector<uint32_t> path, unsigned id) {
    zl::message q;
    q.set(STD_ID, id);
    return command(path, CMD_GETOBJ, q);
  }
  // A stand-in's objects of a table as it holds them now, in its order.
  std::vector<zl::message> all(std::vector<uint32_t> path) {
    zl::message r = command(path, CMD_GETALL);
    std::vector<zl::message> out;
    if (const vector<zl::message>* l = r.find(STD_LIST))
      for (const zl::message& o : *l) out.push_back(o);
    return out;
  }
  // The same by id.
  std::map<uint32_t, zl::message> byId(std::vector<uint32_t> path) {
    std::map<uint32_t, zl::message> out;
    for (const zl::message& o : all(path)) out[o.get(STD_ID, 0u)] = o;
    return out;
  }
  bool remove(unsigned service, unsigned handler, unsigned id) {
    zl::message m;
    m.set(STD_ID, id);
    return !zl::isError(command({service, handler}, CMD_REMOVEOBJ, m));
  }

  std::string root;
  std::vector<netns::Process> fakes;
  netns::Process brisconf;
};

}  // namespace bristest
