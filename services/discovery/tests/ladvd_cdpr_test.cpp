// The real program against two more independent speakers in the far
// namespace: ladvd (LLDP and CDP, both directions) and cdpr (a CDP decoder).
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

class OtherPeers : public DiscEnv {
 protected:
  void TearDown() override {
    // ladvd forks a privilege-separated child: end its whole group.
    if (ladvd_.pid() > 0) kill(-ladvd_.pid(), SIGKILL);
    ladvd_.stop();
    DiscEnv::TearDown();
  }

  // ladvd on dnsv1 sending and receiving LLDP and CDP. It keeps its socket
  // and chroot under /run/ladvd: a private mount namespace with its own /run
  // keeps that off the host.
  void startLadvd() {
    std::string ladvd = netns::findProgram("ladvd");
    ladvdc_ = netns::findProgram("ladvdc");
    nsenter_ = netns::findProgram("nsenter");
    std::string unshare = netns::findProgram("unshare");
    if (ladvd.empty() || ladvdc_.empty() || nsenter_.empty() || unshare.empty())
      GTEST_SKIP() << "ladvd not installed";
    // ladvd limits its child's file size to 0, so its output goes through a
    // pipe rather than straight into the log file.
    ladvd_ = peer_.run({unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs -o mode=755 none /run && mkdir -p /run/ladvd && " + ladvd +
                            " -f -t -L -C -r dnsv1 2>&1 | cat"},
                       dir_ + "/ladvd.log");
  }
  // ladvdc's scriptable listing of every peer ladvd heard, one block of
  // NAME_<n>='value' lines per peer and protocol.
  std::string ladvdc() {
    std::string out = dir_ + "/ladvdc.out";
    netns::Process p = peer_.run({nsenter_, "-t", std::to_string(ladvd_.pid()), "-m", ladvdc_, "-b"}, out);
    for (int i = 0; i < 300 && p.running(); i++) usleep(10000);
    return slurp(out);
  }

  netns::Process ladvd_;
  std::string ladvdc_, nsenter_;
};

TEST_F(OtherPeers, LadvdAndTheProgramSeeEachOther) {
  startStandard();
  startLadvd();
  std::string heard;
  ASSERT_TRUE(waitUntil([&] {
    heard = ladvdc();
    return heard.find("='LLDP'") != std::string::npos && heard.find("='CDP1'") != std::string::npos;
  }, 15000)) << heard << "\n" << slurp(dir_ + "/ladvd.log") << here_.log();
  // Both protocols' frames (in either order) decode to the same identity.
  for (const char* n : {"0", "1"}) {
    std::string at = std::string("_") + n + "='";
    EXPECT_NE(heard.find("HOSTNAME" + at + "routerA'"), std::string::npos) << heard;
    EXPECT_NE(heard.find("PORTNAME" + at + "ether1'"), std::string::npos) << heard;
    EXPECT_NE(heard.find("ADDR_INET4" + at + "10.53.0.1'"), std::string::npos) << heard;
    EXPECT_NE(heard.find("CAPABILITIES" + at + "R'"), std::string::npos) << heard;
    EXPECT_NE(heard.find("TTL" + at + "120'"), std::string::npos) << heard;
  }

  // ladvd in our table by LLDP, one record on ether1. ladvd speaks CDP
  // version 2, which the program drops: the record stays LLDP-only.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string t;
  ASSERT_TRUE(waitUntil([&] {
    t = table();
    return t.find(std::string("\"") + host) != std::string::npos && t.find("0x16 u32 = 2") != std::string::npos;
  }, 15000)) << t << here_.log();
  EXPECT_EQ(countOf(t, "0x16 u32 ="), 1u) << t;
  EXPECT_NE(t.find("0x4 u32 = " + std::to_string(ifId_)), std::string::npos) << t;
  EXPECT_NE(t.find("\"dnsv1\""), std::string::npos) << "ladvd's port name: " << t;
  EXPECT_NE(t.find("10.53.0.2"), std::string::npos) << t;
}

TEST_F(OtherPeers, CdprDecodesOurCdp) {
  std::string cdpr = netns::findProgram("cdpr");
  if (cdpr.empty()) GTEST_SKIP() << "cdpr not installed";
  startStandard();
  std::string out = dir_ + "/cdpr.out";
  // cdpr waits for one CDP frame, prints its decode and exits.
  netns::Process p = peer_.run({cdpr, "-d", "dnsv1", "-t", "15", "-v"}, out);
  int st = -1;
  ASSERT_TRUE(waitUntil([&] {
    if (waitpid(p.pid(), &st, WNOHANG) != p.pid()) return false;
    p.release();
    return true;
  }, 18000)) << slurp(out) << here_.log();
  std::string text = slurp(out);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
  EXPECT_NE(text.find("routerA"), std::string::npos) << text;
  EXPECT_NE(text.find("ether1"), std::string::npos) << text;
  EXPECT_NE(text.find("10.53.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Platform\n  value:  Belvanti"), std::string::npos) << text;
  // Router capability only: no bridge bit while nothing is bridged.
  EXPECT_NE(text.find("Capabilities\n  value:  00000001"), std::string::npos) << text;
}

}  // namespace
