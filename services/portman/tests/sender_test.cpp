// Ownership rests on SYS_FROM: a raw bus client (this test process) that
// claims another sender's path, or sends a disconnection notice of its
// own, changes no channel of the real portman.
#include "platform/qmsg/tests/rawbus.h"
#include "services/portman/tests/portman_env.h"

namespace {

using pmtest::Env;
using pmtest::field;

unsigned ownPath() { return 0x10000u + unsigned(getpid()); }

zl::message acquire(std::vector<unsigned> from, unsigned reqId, bool inUse) {
  zl::message m;
  vector<uint32_t> to;
  to.push_back(52);
  to.push_back(1);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, 1u);
  m.set(SYS_FROM, vector<uint32_t>(from.begin(), from.end()));
  m.set(SYS_REQID, uint32_t(reqId));
  m.set(SYS_POLICY, 0xffffffffu);  // a system request, as the library stamps it
  m.set(STD_ID, 1u);
  m.set(zl::string_id(2), "UPS");
  if (inUse) m.set(zl::bool_id(26), true);
  return m;
}

TEST(Sender, ForgedSendersAndWireDisconnectionsChangeNothing) {
  Env env;
  ASSERT_TRUE(env.setUp({"ttyS0"})) << env.why;
  ASSERT_TRUE(env.startPortman()) << env.why;
  rawbus::Client c(env.root + "/ram/zlbus/52");
  ASSERT_TRUE(c.ok());
  zl::message got;
  // Claiming the UPS service's path (nobody here listens as 54): dropped.
  ASSERT_TRUE(c.send(acquire({54, 1}, 1, true)));
  EXPECT_FALSE(c.receive(got, 700));
  EXPECT_EQ(field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str"), "\"\"");
  // Its own path: the channel is its own, released on disconnection.
  ASSERT_TRUE(c.send(acquire({ownPath()}, 2, true)));
  ASSERT_TRUE(c.receive(got, 5000));
  EXPECT_FALSE(got.has(SYS_ERRNO));
  EXPECT_EQ(field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str"), "\"UPS\"");
  // A disconnection notice sent over the wire, naming this very client
  // (or anyone), releases nothing.
  for (unsigned who : {ownPath(), 54u}) {
    zl::message gone;
    vector<uint32_t> to;
    to.push_back(52);
    to.push_back(1);
    gone.set(SYS_TO, to);
    gone.set(SYS_CMD, uint32_t(CMD_DISCONNECTED));
    vector<uint32_t> from;
    from.push_back(who);
    gone.set(SYS_FROM, from);
    ASSERT_TRUE(c.send(gone));
  }
  // A request after them is served, so they were read.
  zl::message count = rawbus::request({52, 1}, CMD_GETCOUNT, ownPath(), 3);
  ASSERT_TRUE(c.send(count));
  ASSERT_TRUE(c.receive(got, 5000));
  EXPECT_EQ(field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str"), "\"UPS\"");
  EXPECT_NE(env.log().find("bus: dropped a request claiming sender 54 from process"), std::string::npos)
      << env.log();
}

}  // namespace
