// The test set-up of the traffic generator: this process in a network
// namespace of its own with a veth pair "va"/"vb" (frames sent on va arrive
// on vb), a runtime root of the test's own, the network service `netstub`
// over that namespace, the engine stand-in `morvaned` on the device seam,
// and `packetgen` itself. Requests go from this process as a bus client
// (exchange()); the ifindexes of va and vb are the [20,0] ids.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/bus.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace pgtest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

const unsigned SERVICE = 165;

inline std::string bin(const std::string& name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
inline bool fileExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Output of a shell command in this namespace ("" on failure).
inline std::string sh(const std::string& cmd, int* rc = nullptr, int timeoutMs = 20000) {
  return netns::outputIn(0, {"/bin/sh", "-c", cmd}, rc, timeoutMs);
}
inline unsigned ifindexOf(const std::string& name) {
  std::string out = sh("ip -o link show " + name + " | cut -d: -f1");
  return out.empty() ? 0u : unsigned(std::stoul(out));
}

// The Ethernet, IPv4 and UDP header of a test frame as hex: 14 + 20 + 8
// bytes, 10.0.0.1:100 -> 10.0.0.2:200.
inline std::string udpHeaderHex() {
  return "ffffffffffff 020000000001 0800 4500001c000000004011 0000 0a000001 0a000002 0064 00c8 0000 0000";
}

class Env {
 public:
  ~Env() { tearDown(); }

  // A fresh namespace and root with va/vb; false: skip (not root).
  bool setUp(bool engine = true) {
    if (!netns::isRoot() || !netns::enterOwnNetns()) return false;
    char tmpl[] = "/tmp/pgen-test-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    setenv("OMB_KSTUB_DEV", (root + "/dev/morvane").c_str(), 1);
    for (const char* d : {"/zelu", "/zelu/etc", "/ram", "/flash", "/flash/rw", "/flash/rw/disk"})
      mkdir((root + d).c_str(), 0755);
    if (!netns::runWait({"/bin/sh", "-c",
                         "ip link add va type veth peer name vb && ip link set va up && ip link set vb up"}))
      return false;
    va = ifindexOf("va");
    vb = ifindexOf("vb");
    net = netns::spawnIn(0, {bin("netstub")}, root + "/netstub.log");
    if (!waitBus(20)) return false;
    if (engine) startEngine();
    return true;
  }
  void tearDown() {
    stopGenerator();
    engine.stop();
    net.stop();
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
    root.clear();
  }

  void startEngine() {
    engine = netns::spawnIn(0, {bin("morvaned")}, root + "/morvaned.log");
    ASSERT_TRUE(waitFor([&] { return fileExists(root + "/ram/kstub" + root + "/dev/morvane"); }, 10000))
        << readText(root + "/morvaned.log");
  }
  void startGenerator() {
    gen = netns::spawnIn(0, {bin("packetgen")}, root + "/packetgen.log");
    ASSERT_TRUE(waitBus(SERVICE)) << log();
    // The interface mirror has both veth ends once a port on each is valid.
    ASSERT_TRUE(waitFor([&] { return readText(root + "/packetgen.log").find("run\n") != std::string::npos; }));
  }
  void stopGenerator() {
    if (!gen.running()) return;
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{SERVICE});
    m.set(SYS_CMD, uint32_t(CMD_SHUTDOWN));
    exchange(m, 5000);
    waitFor([&] { return !gen.running(); }, 10000);
    gen.stop();
  }
  bool waitBus(unsigned service, int ms = 10000) {
    return waitFor([&] { return fileExists(root + "/ram/zlbus/" + std::to_string(service)); }, ms);
  }
  std::string log() const { return readText(root + "/packetgen.log"); }

  zl::message exchange(zl::message req, unsigned timeoutMs = 10000) { return testsupport::busExchange(req, timeoutMs); }
  zl::message command(unsigned handler, uint32_t cmd, zl::message fields = zl::message()) {
    fields.set(SYS_TO, vector<uint32_t>{SERVICE, handler});
    fields.set(SYS_CMD, cmd);
    return exchange(fields);
  }
  // Adds an object; the reply (STD_ID or the error).
  zl::message add(unsigned handler, const zl::message& obj) { return command(handler, CMD_ADDOBJ, obj); }
  unsigned addId(unsigned handler, const zl::message& obj) {
    zl::message r = add(handler, obj);
    EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    return r.get(STD_ID, 0u);
  }
  zl::message get(unsigned handler, unsigned id) {
    zl::message m;
    m.set(STD_ID, id);
    return command(handler, CMD_GETOBJ, m);
  }
  std::vector<zl::message> all(unsigned handler, zl::message req = zl::message()) {
    std::vector<zl::message> out;
    for (int page = 0; page < 1000; ++page) {
      zl::message r = command(handler, CMD_GETALL, req);
      if (const vector<zl::message>* list = r.find(STD_LIST))
        for (const zl::message& o : *list) out.push_back(o);
      if (!r.has(STD_COOKIE)) break;
      req.set(STD_COOKIE, r.get(STD_COOKIE, 0u));
    }
    return out;
  }

  // A static port on an interface; its id.
  unsigned port(unsigned ifindex) {
    zl::message m;
    m.set(zl::u32_id(1), ifindex);
    return addId(8, m);
  }
  // Waits until the port has its ifindex (the interface mirror is filled).
  bool portValid(unsigned id) {
    return waitFor([&] { return !get(8, id).get(STD_INVALID, true); }, 10000);
  }
  // A raw template with the UDP test header sending on a port.
  zl::message udpTemplate(unsigned portId) {
    zl::message m;
    m.set(zl::string_id(2), udpHeaderHex().c_str());
    m.set(zl::u32_array_id(8), vector<uint32_t>{14});
    m.set(zl::u32_array_id(9), vector<uint32_t>{34});
    m.set(zl::bool_array_id(16), vector<bool>{true});
    if (portId) {
      m.set(zl::u32_id(10), portId);
      m.set(zl::bool_id(11), true);
    }
    return m;
  }
  zl::message stream(unsigned tmpl, unsigned minLen, unsigned maxLen, unsigned pps, unsigned count) {
    zl::message m;
    m.set(zl::u32_id(8), tmpl);
    m.set(zl::u32_id(4), minLen);
    m.set(zl::u32_id(5), maxLen);
    m.set(zl::u32_id(6), pps);
    m.set(zl::u32_id(12), count);
    return m;
  }

  std::string root;
  unsigned va = 0, vb = 0;
  netns::Process net, engine, gen;
};

}  // namespace pgtest
