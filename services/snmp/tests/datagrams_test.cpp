// Datagrams no manager should send: malformed ones are dropped without a
// reply and the agent goes on answering; replies that would not fit in one
// datagram become tooBig (get-bulk: what fits).

#include "services/snmp/ber.h"
#include "services/snmp/tests/agent_env.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes talk(const Bytes& msg, int ms = 300) { return snmptest::talk(msg, ms); }

// A v1/v2c request of `pdu` for `count` copies of `oid` (get-bulk counts
// in the error fields).
Bytes request(int version, unsigned char pdu, const char* oid, unsigned count, uint32_t f1 = 0, uint32_t f2 = 0) {
  OutStream o;
  o.enterSeq();
  o.writeInt(uint32_t(version));
  o.writeString(string("quimbo"));
  o.enterSeq(pdu);
  o.writeInt(77);
  o.writeInt(f1);
  o.writeInt(f2);
  o.enterSeq();
  for (unsigned i = 0; i < count; ++i) {
    o.enterSeq();
    o.writeOid(Oid(oid));
    o.writeEmpty(ber::NUL);
    o.exitSeq();
  }
  o.exitSeq();
  o.exitSeq();
  o.exitSeq();
  return Bytes(o.bytes.begin(), o.bytes.end());
}

struct Reply {
  bool ok = false;
  uint32_t status = 0, index = 0;
  unsigned varbinds = 0;
};

Reply parse(const Bytes& b) {
  Reply r;
  InStream in(b.data(), unsigned(b.size()));
  string community;
  uint32_t id;
  if (in.getVersion() < 0 || !in.readString(community) || in.peekTag() != ber::PDU_RESPONSE || in.enterSeq() < 0 ||
      !in.readU32(id) || !in.readU32(r.status) || !in.readU32(r.index) || in.enterSeq() < 0)
    return r;
  while (!in.atEnd()) {
    if (in.enterSeq() < 0) return r;
    in.exitSeq();
    ++r.varbinds;
  }
  r.ok = id == 77;
  return r;
}

class Datagrams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    env.startAgent();
  }
  bool stillAnswers() { return parse(talk(request(1, ber::PDU_GET, "1.3.6.1.2.1.1.7.0", 1))).ok; }
  snmptest::Env env;
};

TEST_F(Datagrams, MalformedAreDropped) {
  Bytes good = request(1, ber::PDU_GET, "1.3.6.1.2.1.1.7.0", 1);
  struct Case {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x30}},
      {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}},
      {"length of four bytes past the end", {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x02, 0x01, 0x01}},
      {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 5, 0x02, 0x01, 0x01}},
      {"version 5", request(5, ber::PDU_GET, "1.3.6.1.2.1.1.7.0", 1)},
      {"a trap sent to the agent", request(0, ber::PDU_TRAP1, "1.3.6.1.2.1.1.7.0", 1)},
      {"a response sent to the agent", request(1, ber::PDU_RESPONSE, "1.3.6.1.2.1.1.7.0", 1)},
      {"get-bulk in v1", request(0, ber::PDU_GETBULK, "1.3.6.1.2.1.1.7.0", 1, 0, 5)},
      {"cut in the middle", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"oid with an open group", {0x30, 0x1a, 0x02, 0x01, 0x01, 0x04, 0x06, 'q', 'u', 'i', 'm', 'b', 'o', 0xa0, 0x0d,
                                  0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x02, 0x30, 0x00}},
      {"varbind without a value", {0x30, 0x1d, 0x02, 0x01, 0x01, 0x04, 0x06, 'q', 'u', 'i', 'm', 'b', 'o', 0xa0, 0x10,
                                   0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x05, 0x30, 0x03,
                                   0x06, 0x01, 0x2b}},
      {"junk of 65507 bytes", Bytes(65507, 0x30)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(talk(c.msg, 150).empty()) << c.what;
    EXPECT_TRUE(stillAnswers()) << c.what;
  }
  // Every byte of a good request flipped in turn: never a crash.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0xff;
    talk(bad, 20);
  }
  EXPECT_TRUE(stillAnswers());
  EXPECT_TRUE(env.agent.running());
}

TEST_F(Datagrams, RepliesThatDoNotFit) {
  // 3000 answers fit in one datagram and come back whole.
  Reply r = parse(talk(request(1, ber::PDU_GET, "1.3.6.1.2.1.1.7.0", 3000)));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.varbinds, 3000u);
  // 4000 answers of sysDescr do not: v2c says tooBig with no variables,
  // v1 tooBig with the request's.
  Bytes big = request(1, ber::PDU_GET, "1.3.6.1.2.1.1.1.0", 4000);
  ASSERT_LT(big.size(), 65507u);
  r = parse(talk(big));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.varbinds, 0u);
  r = parse(talk(request(0, ber::PDU_GET, "1.3.6.1.2.1.1.1.0", 4000)));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.varbinds, 4000u);
  r = parse(talk(request(0, ber::PDU_GETNEXT, "1.3.6.1.2.1.1", 4000)));
  EXPECT_EQ(r.status, 1u);
  // get-bulk answers the repetitions that fit.
  Bytes bulk = talk(request(1, ber::PDU_GETBULK, "1.3.6.1.2.1.1", 2000, 0, 50));
  r = parse(bulk);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0u);
  EXPECT_GT(r.varbinds, 2000u);
  EXPECT_LE(bulk.size(), 65507u);
  EXPECT_TRUE(stillAnswers());
}

}  // namespace
