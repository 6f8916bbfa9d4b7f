// The real program, selected interfaces from the network service's stand-in,
// against real peers over veth: lldpd (LLDP and CDPv1) in the far
// namespace, including lldpd as a powered device asking for power.
#include <arpa/inet.h>
#include <net/if.h>

#include <fstream>

#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

class Peers : public DiscEnv {
 protected:
  void TearDown() override {
    lldpd_.stop();
    DiscEnv::TearDown();
  }
  // lldpd in the far namespace: CDPv1 on, 1 s interval, `extra` config lines.
  void startLldpd(const std::string& extra = "") {
    std::string lldpd = netns::findProgram("lldpd");
    lldpcli_ = netns::findProgram("lldpcli");
    if (lldpd.empty() || lldpcli_.empty()) GTEST_SKIP() << "lldpd not installed";
    sock_ = dir_ + "/lldpd.socket";
    std::ofstream(dir_ + "/lldpd.conf") << "configure lldp tx-interval 1\nconfigure system hostname peerbox\n"
                                        << extra;
    lldpd_ = peer_.run({lldpd, "-d", "-cc", "-M", "1", "-u", sock_, "-I", "dnsv1", "-O", dir_ + "/lldpd.conf"},
                       dir_ + "/lldpd.log");
  }
  std::string lldpcli(const std::vector<std::string>& args) {
    std::string out = dir_ + "/lldpcli.out";
    std::vector<std::string> argv = {lldpcli_, "-u", sock_};
    argv.insert(argv.end(), args.begin(), args.end());
    netns::Process p = peer_.run(argv, out);
    for (int i = 0; i < 300 && p.running(); i++) usleep(10000);
    return slurp(out);
  }
  std::string neighbours() { return lldpcli({"-f", "json", "show", "neighbors", "details"}); }

  netns::Process lldpd_;
  std::string lldpcli_, sock_;
};

TEST_F(Peers, LldpdAndTheProgramSeeEachOther) {
  startStandard();
  // An IPv6 address of the interface in the network service's table.
  ASSERT_TRUE(here_.zconOk({"20,37", "addobj", "ip6:1=fd53::1", "u32:7=" + std::to_string(ifId_)}));
  startLldpd();
  std::string mac = macHex("dnsv0", true);
  std::string json;
  ASSERT_TRUE(waitUntil([&] {
    json = neighbours();
    return json.find("\"routerA\"") != std::string::npos && json.find("fd53::1") != std::string::npos;
  }, 15000)) << json << here_.log();
  EXPECT_NE(json.find("\"value\": \"" + mac + "\""), std::string::npos) << "chassis " << mac << ": " << json;
  EXPECT_NE(json.find("\"value\": \"ether1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"ttl\": \"120\""), std::string::npos) << json;
  EXPECT_NE(json.find("10.53.0.1"), std::string::npos) << json;
  EXPECT_NE(json.find("Ombrelix"), std::string::npos) << json;
  EXPECT_NE(json.find("testboard"), std::string::npos) << json;
  // Router and bridge supported, router enabled.
  EXPECT_NE(json.find("\"type\": \"Router\",\n                \"enabled\": true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"type\": \"Bridge\",\n                \"enabled\": false"), std::string::npos) << json;

  // lldpd in our table, heard by CDP and LLDP from one MAC: one record.
  std::string t;
  ASSERT_TRUE(waitUntil([&] {
    t = table();
    return t.find("\"peerbox\"") != std::string::npos && t.find("0x16 u32 = 3") != std::string::npos;
  }, 15000)) << t << here_.log();
  EXPECT_EQ(countOf(t, "\"peerbox\""), 1u) << t;
  EXPECT_NE(t.find("0x4 u32 = " + std::to_string(ifId_)), std::string::npos) << t;
  EXPECT_NE(t.find("0x13 u32[] = [" + std::to_string(ifId_) + "]"), std::string::npos) << t;
  EXPECT_NE(t.find("10.53.0.2"), std::string::npos) << t;
}

}  // namespace
