// Stream compilation through the start command: each refusal, including
// those of records the engine would refuse (sizes, stream numbers, field
// writers, offsets and the footer's checksum start past the minimum), with
// the stream named, and nothing started after a refusal.
#include "services/packetgen/tests/pgen_env.h"

using namespace pgtest;

namespace {

class Compile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.startGenerator();
    portA = env.port(env.va);
    ASSERT_TRUE(env.portValid(portA)) << env.log();
    tmpl = env.addId(6, env.udpTemplate(portA));
  }
  zl::message start(zl::message req) { return env.command(1, 1, req); }
  bool running() { return env.command(1, CMD_GET).get(zl::bool_id(1), false); }
  zl::message byTemplate(std::vector<uint32_t> ids, uint32_t minLen, uint32_t maxLen) {
    zl::message m;
    m.set(zl::u32_array_id(17), vector<uint32_t>(ids.begin(), ids.end()));
    m.set(zl::u32_array_id(13), vector<uint32_t>{minLen});
    m.set(zl::u32_array_id(14), vector<uint32_t>{maxLen});
    return m;
  }
  Env env;
  unsigned portA = 0, tmpl = 0;
};

TEST_F(Compile, RefusalsNameTheStream) {
  // A template with every option: UDP and TCP, two IPv4 and two IPv6
  // headers, random bytes and ranges of all widths, fill and footer.
  zl::message heavy = env.udpTemplate(portA);
  heavy.set(STD_NAME, "heavy");
  heavy.set(zl::u32_array_id(8), vector<uint32_t>{14, 14});
  heavy.set(zl::u32_array_id(13), vector<uint32_t>{14, 14});
  heavy.set(zl::u32_array_id(15), vector<uint32_t>{34});
  heavy.set(zl::u32_array_id(6), vector<uint32_t>{18});
  heavy.set(zl::u32_array_id(7), vector<uint32_t>{0});
  vector<zl::message> ranges;
  for (uint32_t w : {8u, 16u, 32u}) {
    zl::message r;
    r.set(zl::u32_id(1), 20u);
    r.set(zl::u32_id(2), w);
    r.set(zl::u32_id(3), 1u);
    r.set(zl::u32_id(4), 9u);
    ranges.push_back(r);
  }
  heavy.set(zl::message_array_id(14), ranges);
  heavy.set(zl::u32_id(4), 1u);
  unsigned heavyId = env.addId(6, heavy);

  zl::message late = env.udpTemplate(portA);
  late.set(STD_NAME, "late");
  late.set(zl::u32_array_id(6), vector<uint32_t>{120});
  late.set(zl::u32_array_id(7), vector<uint32_t>{0});
  unsigned lateId = env.addId(6, late);

  zl::message foot = env.udpTemplate(portA);
  foot.set(STD_NAME, "foot");
  foot.set(zl::u32_id(17), 90u);
  unsigned footId = env.addId(6, foot);

  zl::message nowhere = env.udpTemplate(0);
  nowhere.set(STD_NAME, "nowhere");
  unsigned nowhereId = env.addId(6, nowhere);

  zl::message gone;
  gone.set(zl::u32_id(1), 999u);
  unsigned gonePort = env.addId(8, gone);

  struct Case {
    const char* what;
    zl::message req;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", zl::message(), "no streams defined"});
  {
    zl::message m = byTemplate({tmpl, tmpl}, 100, 100);
    m.set(zl::u32_array_id(12), vector<uint32_t>{3});
    cases.push_back({"same number", m, "stream #3 shows up more than once"});
  }
  cases.push_back({"no port", byTemplate({nowhereId}, 100, 100), "stream #0(nowhere) has no port"});
  {
    zl::message m = byTemplate({tmpl}, 100, 100);
    m.set(zl::u32_array_id(11), vector<uint32_t>{gonePort});
    cases.push_back({"port without interface", m, "port port1 not usable"});
  }
  cases.push_back({"below header and footer", byTemplate({tmpl}, 59, 100),
                   "stream #0(pt0) minimum packet size (59) smaller than header (42) plus special footer (18)"});
  {
    zl::message m = byTemplate({tmpl}, 100, 100);
    m.set(zl::u32_array_id(12), vector<uint32_t>{50});
    cases.push_back({"number 50", m, "stream #50(pt0) stream number 50 above 49"});
  }
  cases.push_back({"min above max", byTemplate({tmpl}, 200, 100),
                   "stream #0(pt0) refused: min_len above max_len"});
  cases.push_back({"above mtu", byTemplate({tmpl}, 100, 1515), "packet size bigger than mtu (1515 > 1514) on va"});
  cases.push_back({"13 writers", byTemplate({heavyId}, 100, 200), "stream #0(heavy) refused: more than 12 field writers"});
  cases.push_back({"random byte past min", byTemplate({lateId}, 100, 200),
                   "stream #0(late) refused: random bits beyond min_len"});
  cases.push_back({"footer start past min", byTemplate({footId}, 100, 200),
                   "stream #0(foot) footer checksum start 90 passes minimum packet size 100"});
  for (const Case& c : cases) {
    zl::message r = start(c.req);
    EXPECT_TRUE(zl::isError(r)) << c.what;
    EXPECT_STREQ(zl::getError(r).c_str(), c.error) << c.what;
    EXPECT_FALSE(running()) << c.what;
  }
  EXPECT_EQ(zl::getErrno(start(cases[1].req)), ERR_FAILED);

  // The limits themselves pass: MTU + 14, and the footer's start at the
  // last place it fits.
  for (zl::message ok : {byTemplate({tmpl}, 100, 1514), byTemplate({footId}, 108, 200)}) {
    zl::message r = start(ok);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
    EXPECT_EQ(r.get(STD_ID, 0u), 1u);
    EXPECT_TRUE(running());
    EXPECT_STREQ(zl::getError(start(ok)).c_str(), "already running");
    env.command(1, 2);
    EXPECT_FALSE(running());
  }
}

TEST_F(Compile, StreamsOverridesAndDefaultSizes) {
  // A stream added with sizes 0 on an Ethernet interface of MTU 1500.
  zl::message s = env.stream(tmpl, 0, 0, 100, 5);
  unsigned id = env.addId(2, s);
  zl::message got = env.get(2, id);
  EXPECT_EQ(got.get(zl::u32_id(4), 0u), 1514u);
  EXPECT_EQ(got.get(zl::u32_id(5), 0u), 1514u);
  EXPECT_EQ(got.get(zl::u32_id(1), 0u), env.va) << "the interface of the template's port";

  // A second enabled stream with the same port and number is refused, a
  // disabled one is taken.
  zl::message twin = env.stream(tmpl, 100, 100, 100, 5);
  twin.set(zl::u32_id(9), 0xffffffffu);
  EXPECT_STREQ(zl::getError(env.add(2, twin)).c_str(), "already have active stream with such port and num");
  twin.set(STD_DISABLED, true);
  unsigned off = env.addId(2, twin);
  EXPECT_NE(off, 0u);

  // A listed disabled stream is sent; key 13 with one value sets every entry.
  zl::message req;
  req.set(zl::u32_array_id(10), vector<uint32_t>{off});
  req.set(zl::u32_array_id(13), vector<uint32_t>{100});
  zl::message r = env.command(1, 1, req);
  EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  env.command(1, 2);

  // Key 18 names an interface: a dynamic port is made for it and stays.
  req = zl::message();
  req.set(zl::u32_array_id(17), vector<uint32_t>{tmpl});
  req.set(zl::u32_array_id(18), vector<uint32_t>{env.vb});
  req.set(zl::u32_array_id(13), vector<uint32_t>{100});
  req.set(zl::u32_array_id(14), vector<uint32_t>{100});
  r = env.command(1, 1, req);
  EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  env.command(1, 2);
  bool found = false;
  for (const zl::message& p : env.all(8)) {
    if (!p.get(STD_DYNAMIC, false)) continue;
    found = true;
    EXPECT_EQ(p.get(zl::u32_id(1), 0u), env.vb);
    EXPECT_STREQ(p.get(STD_NAME, string()).c_str(), "dynamic0");
    zl::message set;
    set.set(STD_ID, p.get(STD_ID, 0u));
    set.set(STD_NAME, "mine");
    EXPECT_STREQ(zl::getError(env.command(8, CMD_SETOBJ, set)).c_str(), "cannot change dynamic");
    zl::message rm;
    rm.set(STD_ID, p.get(STD_ID, 0u));
    EXPECT_STREQ(zl::getError(env.command(8, CMD_REMOVEOBJ, rm)).c_str(), "cannot remove dynamic");
  }
  EXPECT_TRUE(found);
}

TEST_F(Compile, PortChecksAndInterfacesComingAndGoing) {
  EXPECT_STREQ(env.get(8, portA).get(STD_NAME, string()).c_str(), "port0");
  zl::message same;
  same.set(zl::u32_id(1), env.va);
  EXPECT_STREQ(zl::getError(env.add(8, same)).c_str(), "already have static port with such interface");
  same.set(STD_DISABLED, true);
  EXPECT_NE(env.addId(8, same), 0u);
  zl::message named;
  named.set(zl::u32_id(1), env.vb);
  named.set(STD_NAME, "port0");
  EXPECT_STREQ(zl::getError(env.add(8, named)).c_str(), "already have such name");

  // An interface made later: the port becomes valid; deleted: invalid.
  zl::message later;
  later.set(zl::u32_id(1), 0u);
  ASSERT_TRUE(netns::runWait({"/bin/sh", "-c", "ip link add vc type veth peer name vd && ip link set vc up"}));
  unsigned vc = ifindexOf("vc");
  later.set(zl::u32_id(1), vc);
  unsigned pc = env.addId(8, later);
  ASSERT_TRUE(env.portValid(pc)) << env.log();
  EXPECT_EQ(env.get(8, pc).get(zl::u32_id(2), 0u), 1u) << "Ethernet framing";
  ASSERT_TRUE(netns::runWait({"/sbin/ip", "link", "del", "vc"}));
  EXPECT_TRUE(waitFor([&] { return env.get(8, pc).get(STD_INVALID, false); }, 10000));
}

}  // namespace
