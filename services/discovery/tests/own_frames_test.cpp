// Own-protocol datagrams from a peer written from the byte layout (scapy),
// good and malformed: which are learned, which are refused with a line, and
// which make the program announce itself at once.
#include <arpa/inet.h>
#include <net/if.h>

#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

class OwnFrames : public DiscEnv {
 protected:
  void SetUp() override {
    DiscEnv::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!netns::runWait({"/usr/bin/python3", "-c", "import scapy.all"}, 20000)) GTEST_SKIP() << "no python3-scapy";
    startStandard(4);
  }
  void send(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(OMB_SOURCE_DIR) + "/services/discovery/tests/own_frames.py",
                                     "dnsv1"};
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_TRUE(peer_.inPeer(argv)) << "scapy send";
  }
  // Our own datagrams (UDP 5678 from our MAC) seen on the peer within ms.
  size_t ownAnnouncements(int ms) {
    size_t n = 0;
    for (const Frame& f : capture(peer_.holder(), "dnsv1", 0x0800, ms, 8))
      if (holds(f, macOf("dnsv0")) && f.size() > 37 && f[36] == 0x16 && f[37] == 0x2e) n++;
    return n;
  }
};

TEST_F(OwnFrames, MalformedAndEdgeDatagrams) {
  struct Case {
    const char* name;
    const char* identity;  // as learned, or null: not learned
    const char* line;      // printed, or null
  } cases[] = {
      {"good", "good", nullptr},
      {"trail1", nullptr, "packet parsing failed 10.53.0.101"},
      {"trail2", nullptr, "packet parsing failed 10.53.0.102"},
      {"trail3", nullptr, "packet parsing failed 10.53.0.103"},
      {"pastend", nullptr, "packet parsing failed 10.53.0.104"},
      {"request", nullptr, nullptr},
      {"types18", "types18", nullptr},
      {"ownid", nullptr, nullptr},
      {"oversized", nullptr, nullptr},
      {"shortuptime", "shortuptime", nullptr},
      {"lastwins", "lastwins", nullptr},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  std::string t;
  ASSERT_TRUE(waitUntil([&] {
    send(names);
    t = table();
    return t.find("\"lastwins\"") != std::string::npos;
  }, 15000)) << t << here_.log();
  usleep(300000);
  t = table();
  std::string log = here_.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.identity) {
      EXPECT_NE(t.find(std::string("\"") + c.identity + "\""), std::string::npos) << t;
    } else {
      EXPECT_EQ(t.find(std::string("\"") + c.name + "\""), std::string::npos) << t;
    }
    if (c.line) {
      EXPECT_NE(log.find(std::string("ether1 discover: ") + c.line), std::string::npos) << log;
    }
  }
  EXPECT_EQ(t.find("\"first\""), std::string::npos) << "the last identity entry counts";
  EXPECT_NE(t.find("0xa u32 = 4242"), std::string::npos) << "uptime of \"good\": " << t;
  EXPECT_EQ(countOf(t, "STD_ID"), 4u) << t;
  EXPECT_TRUE(here_.discovery().running());
}

// A request (type 6) and a fresh start (sequence 0) each make the program
// announce itself within 2 s, without waiting for its minute.
TEST_F(OwnFrames, RequestAndSequenceZeroAreAnsweredAtOnce) {
  // The start-up announcements go first.
  ASSERT_TRUE(waitUntil([&] { return ownAnnouncements(1000) > 0; })) << here_.log();
  ASSERT_TRUE(waitUntil([&] { return ownAnnouncements(2500) == 0; }, 10000)) << "still announcing";
  const std::vector<uint8_t> peerMac = {0x02, 0x33, 0x00, 0x00, 0x00};
  for (const char* name : {"seqzero", "request"}) {
    SCOPED_TRACE(name);
    pid_t pid = fork();
    if (pid == 0) {
      // Give the capture below time to bind before anything is sent.
      usleep(300000);
      send({name});
      _exit(0);
    }
    // From the peer's datagram on, ours within 2 s (the answer waits up to
    // 2 s; the margin covers a loaded machine, far below the minute).
    std::vector<int> times;
    // Room for a late start-up announcement ahead of the peer's datagram.
    std::vector<Frame> seen = capture(peer_.holder(), "dnsv1", 0x0800, 12000, 3, &times);
    waitpid(pid, nullptr, 0);
    int sent = -1, answered = -1;
    std::string order;
    for (size_t i = 0; i < seen.size(); i++) {
      bool ours = holds(seen[i], macOf("dnsv0"));
      order += (ours ? " ours@" : holds(seen[i], peerMac) ? " peer@" : " other@") + std::to_string(times[i]);
      if (sent < 0 && !ours && holds(seen[i], peerMac)) sent = times[i];
      if (sent >= 0 && answered < 0 && ours) answered = times[i];
    }
    ASSERT_GE(sent, 0) << "the peer's datagram:" << order;
    ASSERT_GE(answered, 0) << order << "\n" << here_.log();
    EXPECT_LE(answered - sent, 3500);
    ASSERT_TRUE(waitUntil([&] { return ownAnnouncements(2500) == 0; }, 10000));
  }
}

}  // namespace
