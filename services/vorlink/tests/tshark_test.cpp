// Our Telnet side as tshark's telnet dissector reads it: a capture of a
// client negotiating COM-PORT-OPTION, setting the speed and asking for the
// signature decodes as COM Port Control sub-options without a malformed
// packet. The forwarder and the capture run in a namespace of their own.
#include <signal.h>

#include "services/vorlink/tests/vorlink_env.h"
#include "tests/support/netns.h"

namespace {

TEST(Tshark, OurTelnetAnswersDecodeCleanly) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces and capture";
  std::string tshark = netns::findProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  ASSERT_TRUE(netns::enterOwnNetns());
  vltest::Env env;
  ASSERT_TRUE(env.start()) << env.why;
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1"}, &id, &port)) << env.why;
  std::string pcap = env.root + "/telnet.pcap", tlog = env.root + "/tshark.log";
  pid_t cap = pmtest::spawn({tshark, "-i", "lo", "-w", pcap, "-f", "tcp"}, {}, tlog);
  ASSERT_TRUE(pmtest::waitFor([&] { return pmtest::readText(tlog).find("Capturing on") != std::string::npos; }, 20000))
      << pmtest::readText(tlog);
  // The capture runs once probes to a closed port show up in the file.
  size_t empty = pmtest::readText(pcap).size();
  ASSERT_TRUE(pmtest::waitFor(
      [&] {
        int p = vltest::connectTo(1);
        if (p >= 0) close(p);
        return pmtest::readText(pcap).size() > empty;
      },
      20000))
      << pmtest::readText(tlog);

  int c = vltest::connectTo(port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(vltest::writeAll(c, std::string("\xff\xfd\x2c\xff\xfb\x2c", 6)));
  EXPECT_EQ(vltest::readSome(c, 6).size(), 6u);
  ASSERT_TRUE(vltest::writeAll(c, std::string("\xff\xfa\x2c\x01\x00\x00\x25\x80\xff\xf0", 10)));
  EXPECT_EQ(vltest::readSome(c, 10).size(), 10u);
  ASSERT_TRUE(vltest::writeAll(c, std::string("\xff\xfa\x2c\x00\xff\xf0", 6)));
  EXPECT_EQ(vltest::readSome(c, 11).size(), 11u);
  close(c);
  usleep(500 * 1000);
  kill(cap, SIGINT);
  EXPECT_GE(pmtest::waitExit(cap, 20000), 0);

  std::string out = env.root + "/decode.txt";
  std::string tcpPort = "tcp.port==" + std::to_string(port);
  pid_t dec = pmtest::spawn({tshark, "-r", pcap, "-d", tcpPort + ",telnet", "-Y", tcpPort, "-V"}, {}, out, false);
  EXPECT_EQ(pmtest::waitExit(dec, 60000), 0);
  std::string text = pmtest::readText(out);
  EXPECT_NE(text.find("COM Port Control"), std::string::npos) << text.substr(0, 4000);
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text.substr(0, 4000);
  EXPECT_EQ(text.find("Expert Info (Warning"), std::string::npos) << text.substr(0, 4000);
}

}  // namespace
