// The test set-up of the graphing program: a runtime root of the test's
// own, this process in a network namespace of its own (webfront listens on
// port 80), the stand-ins of the network service (20: interfaces at handler
// 0, queues at handler 9) and of the system service (24: usage at handler 2,
// health sensors at handler 14), both `faketable` with tables 0 to 15 that
// hold a record each, the program `graphing` itself, webfront with
// "route /graphs 164 100" (and the routes of /graph.css, /favicon.png and
// /favicon.svg to handler 101), and the test clock file every program
// follows (advance() moves the clocks forward).
//
// Bus requests go from this process (a bus client of its own number) with
// exchange(); the stand-ins are scripted through their tables, records,
// rules and control commands (platform/README.md, "Fixtures"). Interface
// and queue counters grow at a rate per second of the test clock; [20,0]
// reads them at the second graphing's counter request names (u32 102).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/faketable/fields.h"
#include "platform/faketable/service.h"
#include "platform/faketable/table_controls.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/testclock.h"
#include "services/graphing/keys.h"
#include "tests/support/bus.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/programs.h"

namespace graphtest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

using testsupport::bin;
inline bool fileExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Interface fields of [20,0].
const zl::u32_id IF_FLAGS(0x10003);
const zl::string_id IF_NAME(0x10006);
const zl::u64_id IF_IN(0x100fc), IF_OUT(0x100fd);
// Queue fields of [20,9].
const zl::string_id Q_NAME(2);
const zl::u64_id Q_IN(300), Q_OUT(200);

// A client address: dotted IPv4 (held IPv4-mapped) or IPv6.
inline IPAddr6 clientAddr(const std::string& text) {
  IPAddr6 a{};
  if (text.find(':') == std::string::npos) {
    IPAddr v4{0};
    v4.fromStr(text.c_str(), unsigned(text.size()));
    a.setIPv4(v4.addr);
  } else {
    a.fromStr(text.c_str(), unsigned(text.size()));
  }
  return a;
}

// A graph rule for `target` (0: every object) admitting the clients of
// `prefix` ("a.b.c.d/n" or "x::/n"; "" keeps the all-open default).
inline zl::message ruleFor(const std::string& prefix, unsigned target = 0) {
  zl::message m;
  m.set(zl::u32_id(4), target);
  if (prefix.empty()) return m;
  size_t slash = prefix.find('/');
  std::string addr = prefix.substr(0, slash);
  unsigned len = unsigned(std::stoul(prefix.substr(slash + 1)));
  if (addr.find(':') == std::string::npos) {
    IPAddr a{0};
    a.fromStr(addr.c_str(), unsigned(addr.size()));
    m.set(zl::be32_id(1), a.addr);
    m.set(zl::be32_id(2), htonl(len ? 0xffffffffu << (32 - len) : 0));
  } else {
    m.set(zl::addr6_id(5), clientAddr(addr));
    m.set(zl::u32_id(6), len);
  }
  return m;
}

// The stand-in of one service: tables 0 to 15 with a record each. [20,0]
// reads its counters at the second a request names in u32 102 and counts
// its get-all ("lists", of them the periodic ones: "periods") and getobj
// ("counters") requests; [24,2] holds a
// usage record (CPU load 5 %, memory and disk in KiB).
inline std::string fakeFixture(unsigned service) {
  std::string t;
  for (unsigned h = 0; h < 16; ++h) {
    std::string record = "{}";
    if (service == 24 && h == 2)
      record = "{\"u32:6\": 5, \"u32:2\": 1000000, \"u32:3\": 400000, \"u32:10\": 2000000, \"u32:11\": 1500000}";
    t += std::string(h ? ", " : "") + "{\"handler\": " + std::to_string(h) + ", \"record\": " + record +
         (service == 20 && h == 0 ? ", \"grow_at\": \"u32:102\"" : "") + "}";
  }
  std::string rules = service == 20 ? ", \"rules\": [{\"name\": \"lists\", \"path\": [20, 0], \"cmd\": \"getall\"},"
                                      " {\"name\": \"periods\", \"path\": [20, 0], \"cmd\": \"getall\","
                                      " \"match\": {\"bool:666\": true}},"
                                      " {\"name\": \"counters\", \"path\": [20, 0], \"cmd\": \"getobj\"}]"
                                    : "";
  return "{\"tables\": [" + t + "]" + rules + "}\n";
}

class Env {
 public:
  ~Env() { tearDown(); }

  // A fresh root and namespace; false: skip (not root).
  bool setUp() {
    if (!netns::isRoot()) return false;
    if (!netns::enterOwnNetns()) return false;
    char tmpl[] = "/tmp/graphing-test-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    clockFile = root + "/testclock";
    zl::setTestClock(clockFile.c_str(), 0, 0);
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    setenv("ZL_TEST_CLOCK", clockFile.c_str(), 1);
    mkdir((root + "/zelu").c_str(), 0755);
    mkdir((root + "/zelu/etc").c_str(), 0755);
    return true;
  }
  void tearDown() {
    stopGraphing();
    web.stop();
    net.stop();
    sys.stop();
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
    root.clear();
  }

  // Moves every program's clocks forward (monotonic and wall) by seconds.
  void advance(int64_t seconds) {
    monoMs += seconds * 1000;
    wallSec += seconds;
    zl::setTestClock(clockFile.c_str(), monoMs, wallSec);
  }
  // Steps the clock one five-minute period at a time until count() reaches
  // want, giving up ten periods past it.
  template <class Count>
  void feedUntil(Count count, unsigned want) {
    for (unsigned n = 0; n < want + 10 && count() < want; ++n) {
      unsigned before = count();
      advance(300);
      waitFor([&] { return count() > before; }, 5000);
    }
  }
  // Moves only the wall clock (a clock set while graphing was down).
  void moveWall(int64_t seconds) {
    wallSec += seconds;
    zl::setTestClock(clockFile.c_str(), monoMs, wallSec);
  }

  netns::Process spawn(const std::vector<std::string>& argv, const std::string& log, const char* service) {
    return netns::spawnAs(service, argv, log);
  }
  bool waitBus(unsigned service, int ms = 5000) {
    return waitFor([&] { return fileExists(root + "/ram/zlbus/" + std::to_string(service)); }, ms);
  }

  void startFakes() {
    for (unsigned s : {20u, 24u}) writeText(root + "/fake" + std::to_string(s) + ".json", fakeFixture(s));
    net = spawn({bin("faketable"), "--fixture", root + "/fake20.json"}, root + "/fake20.log", "20");
    sys = spawn({bin("faketable"), "--fixture", root + "/fake24.json"}, root + "/fake24.log", "24");
    ASSERT_TRUE(waitBus(20) && waitBus(24));
  }
  void startGraphing() {
    graphing = spawn({bin("graphing")}, root + "/graphing.log", nullptr);
    ASSERT_TRUE(waitBus(graphing::SERVICE)) << log();
  }
  void stopGraphing() {
    if (!graphing.running()) return;
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{graphing::SERVICE});
    m.set(SYS_CMD, uint32_t(0xfe0001));
    exchange(m, 5000);
    waitFor([&] { return !graphing.running(); }, 5000);
    graphing.stop();
  }
  // webfront on port 80 with the graphs route and those of the files the
  // pages link.
  void startWebfront() {
    writeText(root + "/zelu/etc/webfront",
              "port 80\nroute /graphs 164 100\nroute /graph.css 164 101\nroute /favicon.png 164 101\n"
              "route /favicon.svg 164 101\n");
    web = spawn({bin("webfront")}, root + "/webfront.log", nullptr);
    ASSERT_TRUE(waitFor([&] {
      return netns::runWait({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/80"}, 1000);
    }));
  }
  std::string log() const { return readText(root + "/graphing.log"); }

  // One request from this process; the reply (an empty message on time-out).
  zl::message exchange(zl::message req, unsigned timeoutMs = 10000) { return testsupport::busExchange(req, timeoutMs); }
  zl::message command(unsigned service, unsigned handler, uint32_t cmd, zl::message fields = zl::message(),
                      unsigned timeoutMs = 10000) {
    fields.set(SYS_TO, vector<uint32_t>{service, handler});
    fields.set(SYS_CMD, cmd);
    return exchange(fields, timeoutMs);
  }
  // Adds an object to a table; its id (0 on error).
  unsigned add(unsigned service, unsigned handler, const zl::message& obj) {
    zl::message r = command(service, handler, CMD_ADDOBJ, obj);
    return r.get(STD_ID, 0u);
  }
  bool set(unsigned service, unsigned handler, const zl::message& obj) {
    zl::message r = command(service, handler, CMD_SETOBJ, obj);
    return !r.has(SYS_ERRNO);
  }
  bool remove(unsigned service, unsigned handler, unsigned id) {
    zl::message m;
    m.set(STD_ID, id);
    zl::message r = command(service, handler, CMD_REMOVEOBJ, m);
    return !r.has(SYS_ERRNO);
  }
  // Every object of a table (get-all, page by page).
  std::vector<zl::message> all(unsigned service, unsigned handler) {
    std::vector<zl::message> out;
    zl::message req;
    for (int page = 0; page < 1000; ++page) {
      zl::message r = command(service, handler, CMD_GETALL, req);
      if (const vector<zl::message>* list = r.find(STD_LIST))
        for (const zl::message& o : *list) out.push_back(o);
      if (!r.has(STD_COOKIE)) break;
      req.set(STD_COOKIE, r.get(STD_COOKIE, 0u));
    }
    return out;
  }
  // The STD_NAME of every object of a table, in its order.
  std::vector<std::string> names(unsigned service, unsigned handler) {
    std::vector<std::string> out;
    for (const zl::message& o : all(service, handler)) out.push_back(o.get(STD_NAME, string()).c_str());
    return out;
  }
  // Removes every object of a table.
  void clear(unsigned service, unsigned handler) {
    for (const zl::message& o : all(service, handler)) remove(service, handler, o.get(STD_ID, 0u));
  }
  // Sets fields of a stand-in's record (CMD_SET to [service, handler]).
  bool setRecord(unsigned service, unsigned handler, const zl::message& fields) {
    zl::message r = command(service, handler, CMD_SET, fields);
    return !r.has(SYS_ERRNO);
  }

  // --- the stand-ins' controls ---
  zl::message control(unsigned service, uint32_t cmd, zl::message fields = zl::message()) {
    fields.set(SYS_TO, vector<uint32_t>{service});
    fields.set(SYS_CMD, cmd);
    return exchange(fields);
  }
  // Adds rules (JSON, platform/README.md "Fixtures") to a stand-in.
  bool addRules(unsigned service, const std::string& json) {
    zl::message m;
    m.set(zl::string_id(1), json.c_str());
    zl::message r = control(service, faketable::CMD_FT_RULES, m);
    EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    return !zl::isError(r);
  }
  bool dropRule(unsigned service, const std::string& name) {
    zl::message m;
    m.set(zl::string_id(1), name.c_str());
    return !zl::isError(control(service, faketable::CMD_FT_DROP, m));
  }
  // Requests a rule of the stand-in matched so far.
  unsigned ruleCount(unsigned service, const std::string& name) {
    zl::message m;
    m.set(zl::string_id(1), name.c_str());
    return control(service, faketable::CMD_FT_STATE, m).get(zl::u32_id(2), 0u);
  }
  // Get-all and counter requests [20,0] received.
  unsigned netRequests() { return ruleCount(20, "lists") + ruleCount(20, "counters"); }
  // The counters of n interfaces were asked: one by one, or in the pages of
  // periodic listings (100 interfaces a page).
  bool countersAsked(unsigned n) {
    return ruleCount(20, "counters") >= n || ruleCount(20, "periods") >= (n + 99) / 100;
  }
  // Adds `obj` to a stand-in's table with its byte counters growing by
  // `rate` bytes a second of the test clock in and half that out (interface
  // fields 0x100fc/0x100fd at [20,0], queue fields 300/200 elsewhere); its id
  // (0 on error).
  unsigned addGrowing(unsigned service, unsigned handler, const zl::message& obj, unsigned rate) {
    std::string json = faketable::messageToJson(obj).c_str();
    if (rate) {
      bool iface = service == 20 && handler == 0;
      std::string grow = std::string("\"grow\": {\"u64:") + (iface ? "0x100fc" : "300") + "\": " + std::to_string(rate) +
                         ", \"u64:" + (iface ? "0x100fd" : "200") + "\": " + std::to_string(rate / 2) + "}";
      json = "{" + grow + (json == "{}" ? "" : ", ") + json.substr(1);
    }
    std::vector<unsigned> ids = addObjects(service, handler, json);
    return ids.size() == 1 ? ids[0] : 0u;
  }
  // Adds objects in the fixture's JSON form; their ids.
  std::vector<unsigned> addObjects(unsigned service, unsigned handler, const std::string& json) {
    zl::message m;
    m.set(zl::u32_id(1), handler);
    m.set(zl::string_id(2), json.c_str());
    zl::message r = control(service, faketable::CMD_FT_ADD, m);
    EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    std::vector<unsigned> ids;
    if (const vector<uint32_t>* v = r.find(zl::u32_array_id(1))) ids.assign(v->begin(), v->end());
    return ids;
  }
  // Adds n interfaces "ether<id>" to [20,0] (flags 1, counters growing by
  // 100 x id bytes a second); false unless they got the ids their names say.
  bool makeIfaces(unsigned n) {
    unsigned first = 1;
    for (const zl::message& o : all(20, 0)) first = std::max(first, o.get(STD_ID, 0u) + 1);
    std::string json = "[";
    for (unsigned id = first; id < first + n; ++id)
      json += std::string(id > first ? ", " : "") + "{\"str:0x10006\": \"ether" + std::to_string(id) +
              "\", \"u32:0x10003\": 1, \"grow\": {\"u64:0x100fc\": " + std::to_string(100 * id) +
              ", \"u64:0x100fd\": " + std::to_string(50 * id) + "}}";
    std::vector<unsigned> ids = addObjects(20, 0, json + "]");
    for (unsigned i = 0; i < n; ++i)
      if (i >= ids.size() || ids[i] != first + i) return false;
    return ids.size() == n;
  }
  // The network service's interface notice `code` (0x10003 renamed, 0x10004
  // state) for the fields of `fields` (STD_ID names the interface): [20,0]
  // takes the fields (a state with flag 0x80 removes the interface), then
  // the notice goes to its subscribers.
  void netNotice(uint32_t code, const zl::message& fields) {
    unsigned id = fields.get(STD_ID, 0u);
    if (code == 0x10004 && (fields.get(IF_FLAGS, 0u) & 0x80))
      remove(20, 0, id);
    else
      set(20, 0, fields);
    zl::message n = fields;
    n.set(SYS_CMD, code);
    zl::message m;
    m.set(zl::u32_id(1), 0u);
    m.set(zl::message_id(2), n);
    EXPECT_FALSE(zl::isError(control(20, faketable::CMD_FT_NOTIFY, m)));
  }
  // Sends `msg` from [service, handler] of a stand-in; the answer it got.
  zl::message relay(unsigned service, unsigned handler, const zl::message& msg) {
    zl::message m;
    m.set(zl::u32_id(1), handler);
    m.set(zl::message_id(2), msg);
    return control(service, faketable::CMD_FT_SEND, m);
  }

  std::string root, clockFile;
  int64_t monoMs = 0, wallSec = 0;
  netns::Process net, sys, graphing, web;
};

}  // namespace graphtest
