// The control connection as tshark sees it on the veth link: the hello and
// method words and the test command little-endian, the UDP port
// announcement big-endian, and the 12-byte markers once the test runs.
#include <algorithm>

#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

class QorvelTshark : public QorvelEnv {};

TEST_F(QorvelTshark, ControlConnectionBytes) {
  std::string tshark = netns::findProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  startBoth();
  ASSERT_TRUE(server_->zcon({"29,1", "set", "u32:3=4660"}).ok());  // base 0x1234
  std::string out = dir_ + "/tshark.txt";
  netns::Process cap = netns::spawnIn(0, {tshark, "-l", "-n", "-i", "dnsv0", "-f", "tcp port 2000", "-a", "duration:20", "-T",
                                          "fields", "-e", "tcp.srcport", "-e", "tcp.payload"},
                                      out);
  // tshark is ready once it printed its capture line on standard error.
  ASSERT_TRUE(waitUntil([&] { return slurp(out).find("Capturing on") != std::string::npos; }, 20000)) << slurp(out);
  unsigned id = startTest({"u32:31=0", "u32:32=256", "u64:37=1000000", "u32:43=1000", "u32:44=1200"});
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 3, "0x40");
  ASSERT_EQ(r.num("u32:0x14"), 5u) << r.json;
  client_->zcon({"29", "3", "u32:STD_ID=" + std::to_string(id)});
  std::string fromServer, fromClient;
  EXPECT_TRUE(waitUntil([&] {
    fromServer.clear();
    fromClient.clear();
    std::istringstream in(slurp(out));
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string payload = line.substr(tab + 1);
      payload.erase(std::remove(payload.begin(), payload.end(), ':'), payload.end());
      if (line.compare(0, tab, "2000") == 0) fromServer += payload;
      else fromClient += payload;
    }
    return fromServer.size() >= 2 * (4 + 4 + 2 + 12) && fromClient.size() >= 2 * (16 + 12);
  }, 25000)) << slurp(out);
  // Hello 1 and method 1 as little-endian words, then port 0x1235 (base +
  // id 1) big-endian.
  EXPECT_EQ(fromServer.substr(0, 20), "01000000010000001235") << fromServer.substr(0, 64);
  // UDP, the server transmits (direction 2), sizes 1000 and 1200, speed
  // 1000000 = 0x000f4240, all little-endian.
  EXPECT_EQ(fromClient.substr(0, 32), "00020000e803b00440420f0000000000") << fromClient.substr(0, 64);
  // Then markers only: 07, CPU byte with bit 7, two zero bytes.
  EXPECT_EQ(fromServer.substr(20, 2), "07");
  EXPECT_EQ(fromServer.substr(24, 4), "0000");
  EXPECT_EQ(fromClient.substr(32, 2), "07");
}

}  // namespace
