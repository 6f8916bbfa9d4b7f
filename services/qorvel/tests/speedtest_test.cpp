// The speed test end to end: handler 2 of our client pings the server
// through the ping service (faketable with scripted round-trip times), then
// runs its four tests against our server, and the summary (fields 70-78)
// shows each phase.
#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

class QorvelSpeedTest : public QorvelEnv {};

TEST_F(QorvelSpeedTest, PingAndFourPhasesToDone) {
  ASSERT_TRUE(client_->fake(peer_.holder(), 22, R"({"service": 22, "tables": [{"handler": 0}],
    "rules": [{"name": "ping", "cmd": "0x70001", "record": true,
               "replies": [{"u32:7": 1000}, {"u32:7": 3000, "str:14": "echo reply"}, {"u32:7": 2000}]}]})"));
  startBoth();
  Reply start = client_->zcon({"29,2", "2", "ip:30=10.53.0.1", "u32:38=1", "u32:45=2"});
  unsigned id = unsigned(start.num("u32:STD_ID"));
  ASSERT_NE(id, 0u) << start.json;
  Reply s;
  std::vector<std::string> phases;
  bool done = waitUntil([&] {
    s = client_->zcon({"29,2", "1", "u32:STD_ID=" + std::to_string(id)});
    std::string p = s.str("str:0x46");
    if (!p.empty() && (phases.empty() || phases.back() != p)) phases.push_back(p);
    return s.has("bool:STD_FINAL");
  }, 60000);
  ASSERT_TRUE(done) << s.json << slurp(client_->log());
  EXPECT_EQ(s.str("str:0x46"), "done");
  EXPECT_EQ(s.num("u32:0x4e"), 0u);
  EXPECT_EQ(s.str("str:0x47"), "1ms / 2ms / 3ms") << s.json;
  EXPECT_EQ(s.str("str:0x48").substr(0, 5), "0s / ") << s.json;
  EXPECT_EQ(s.str("str:0x49"), "0% (0/20)") << s.json;
  for (const char* f : {"str:0x4a", "str:0x4b", "str:0x4c", "str:0x4d"}) {
    std::string line = s.str(f);
    EXPECT_NE(line.find("bps"), std::string::npos) << f << " " << s.json;
  }
  // The phases followed each other in order (a fast poller sees them all).
  std::vector<std::string> order = {"ping", "tcp download", "tcp upload", "udp download", "udp upload", "done"};
  size_t at = 0;
  for (const std::string& p : phases) {
    while (at < order.size() && order[at] != p) at++;
    EXPECT_LT(at, order.size()) << "phase out of order: " << p;
  }
  // 20 pings a second for the one-second ping phase, to the server's address.
  Reply rule = client_->zcon({"22", "0xfa0003", "str:1=ping"});
  EXPECT_EQ(rule.num("u32:0x2"), 20u) << rule.json;
  EXPECT_NE(rule.json.find("10.53.0.1"), std::string::npos);
  // Stopped tests leave nothing behind on the server.
  EXPECT_TRUE(waitUntil([&] { return server_->zcon({"29,1", "getall"}).json.find("STD_ID") == std::string::npos; }));
}

}  // namespace
