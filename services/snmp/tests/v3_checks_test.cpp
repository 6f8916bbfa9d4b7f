// The v3 checks on hand-made messages: engine ID discovery, the time window,
// the exact length of the authentication parameters, and the reportable flag.

#include "services/snmp/ber.h"
#include "services/snmp/tests/agent_env.h"
#include "services/snmp/usm.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes talk(const Bytes& msg, int ms = 500) { return snmptest::talk(msg, ms); }

const string kEngine("\x80\x00\xc5\xb5\x04" "edge", 9);

// A get of sysServices.0 for user "bob" (authNoPriv, MD5, "bobpassword").
Bytes request(unsigned flags, const string& engine, uint32_t boots, uint32_t time, unsigned authLen = 12,
              bool sign = true) {
  OutStream o;
  o.enterSeq();
  o.writeInt(3);
  V3Params p;
  p.msgID = 4242;
  p.msgMaxSize = 65507;
  unsigned char f = (unsigned char)flags;
  p.msgFlags.assign(reinterpret_cast<const char*>(&f), 1);
  p.engineID = engine;
  p.engineBoots = boots;
  p.engineTime = time;
  p.userName = "bob";
  p.authParams.assign(authLen, '\0');
  p.contextEngineID = engine;
  o.writeV3Header(p);
  o.enterSeq(ber::PDU_GET);
  o.writeInt(99);
  o.writeInt(0);
  o.writeInt(0);
  o.enterSeq();
  o.enterSeq();
  o.writeOid(Oid("1.3.6.1.2.1.1.7.0"));
  o.writeEmpty(ber::NUL);
  while (o.depth() > 0) o.exitSeq();
  if (sign && (flags & 1) && authLen >= 12) {
    string key = usm::localizeKey(usm::passwordToKey(string("bobpassword"), usm::AUTH_MD5), kEngine, usm::AUTH_MD5);
    unsigned char mac[12];
    usm::sign(key, usm::AUTH_MD5, o.bytes, o.authOffset, mac);
    memcpy(o.bytes.data() + o.authOffset, mac, 12);
  }
  return Bytes(o.bytes.begin(), o.bytes.end());
}

struct Report {
  bool ok = false;
  V3Params p;
  unsigned level = 0;
  unsigned char pdu = 0;
  uint32_t reqId = 0;
  std::string oid;
  uint32_t value = 0;
  bool signedOk = false;
};

Report parse(const Bytes& b) {
  Report r;
  InStream in(b.data(), unsigned(b.size()));
  if (in.getVersion() != 3 || !in.readV3Header(r.p)) return r;
  r.level = in.level();
  if (r.level == 1) {
    string key = usm::localizeKey(usm::passwordToKey(string("bobpassword"), usm::AUTH_MD5), kEngine, usm::AUTH_MD5);
    vector<unsigned char> all(b.data(), b.data() + b.size());
    r.signedOk = usm::verify(key, usm::AUTH_MD5, all, r.p.authOffset);
    if (!in.readScopedHeader(r.p)) return r;
  }
  r.pdu = (unsigned char)in.peekTag();
  uint32_t x;
  Oid oid;
  if (in.enterSeq() < 0 || !in.readU32(r.reqId) || !in.readU32(x) || !in.readU32(x) || in.enterSeq() < 0 ||
      in.enterSeq() < 0 || !in.readOid(oid) || !in.readU32(r.value))
    return r;
  r.oid = oid.text().c_str();
  r.ok = true;
  return r;
}

class V3Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    env.startAgent();
    env.zcon({"34", "set", "str:10=edge"});
    std::string out = env.zcon({"34,1", "add", "str:5=bob", "u32:15=1", "u32:20=0", "str:11=bobpassword"});
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
  }
  snmptest::Env env;
};

TEST_F(V3Checks, DiscoveryAndTimeWindow) {
  // Discovery: plain, reportable, no engine ID: the agent's engine ID, boots
  // and time, and a counter that includes this request.
  Report r = parse(talk(request(4, string(), 0, 0)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.pdu, ber::PDU_REPORT);
  EXPECT_EQ(r.p.msgID, 4242u);
  EXPECT_EQ(r.reqId, 99u);
  EXPECT_EQ(r.oid, "1.3.6.1.6.3.15.1.1.4.0");
  EXPECT_EQ(r.value, 1u);
  EXPECT_EQ(std::string(r.p.engineID.c_str(), r.p.engineID.size()), std::string(kEngine.c_str(), kEngine.size()));
  EXPECT_EQ(r.p.engineBoots, 1u);
  EXPECT_EQ(r.level, 0u);
  uint32_t boots = r.p.engineBoots, time = r.p.engineTime;
  r = parse(talk(request(4, string(), 0, 0)));
  EXPECT_EQ(r.value, 2u);

  // Signed but with boots and time 0: notInTimeWindow, signed, with the
  // agent's boots and time.
  r = parse(talk(request(5, kEngine, 0, 0)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.oid, "1.3.6.1.6.3.15.1.1.2.0");
  EXPECT_EQ(r.level, 1u);
  EXPECT_TRUE(r.signedOk);
  EXPECT_EQ(r.p.engineBoots, boots);
  // Within the window: the answer.
  r = parse(talk(request(5, kEngine, boots, time + 100)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.pdu, ber::PDU_RESPONSE);
  EXPECT_EQ(r.value, 78u);
  EXPECT_TRUE(r.signedOk);
  // Past the 150 s window (with room for the agent's clock to tick between
  // the discovery and this request).
  r = parse(talk(request(5, kEngine, boots, time + 160)));
  EXPECT_EQ(r.oid, "1.3.6.1.6.3.15.1.1.2.0");
  r = parse(talk(request(5, kEngine, boots + 1, time)));
  EXPECT_EQ(r.oid, "1.3.6.1.6.3.15.1.1.2.0");

  // Authentication parameters of 11 or 13 bytes, or not signed: wrong digest.
  for (unsigned len : {11u, 13u}) {
    r = parse(talk(request(5, kEngine, boots, time, len)));
    EXPECT_EQ(r.oid, "1.3.6.1.6.3.15.1.1.5.0") << len;
    EXPECT_EQ(r.level, 0u);
  }
  r = parse(talk(request(5, kEngine, boots, time, 12, false)));
  EXPECT_EQ(r.oid, "1.3.6.1.6.3.15.1.1.5.0");
  EXPECT_EQ(r.value, 3u);
  // Without the reportable flag a failed check gets no reply at all.
  EXPECT_TRUE(talk(request(1, kEngine, 0, 0), 200).empty());
  EXPECT_TRUE(talk(request(0, string(), 0, 0), 200).empty());
}

}  // namespace
