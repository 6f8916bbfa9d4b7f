// Pcap replay and hex injection: the frames a capture holds arrive on the
// far end byte for byte (files from editcap -F pcap and from tcpdump -w),
// other file forms end with " bad magic", the pace follows the speed, loops
// count passes, long and short records are cut and padded, and hex frames
// go out through the engine or, with a priority, a packet socket whose
// failures are replied.
#include <algorithm>
#include <chrono>

#include "services/packetgen/tests/pgen_env.h"

using namespace pgtest;

namespace {

std::string peer() { return std::string(OMB_SOURCE_DIR) + "/services/packetgen/tests/peers/pcaps.py"; }

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.startGenerator();
    disk = env.root + "/flash/rw/disk/";
    ASSERT_TRUE(waitFor([&] { return env.command(1, 3, hexOn(env.va, "ff")).has(SYS_ERRNO) == false; }, 10000))
        << "the interface mirror knows va";
  }
  zl::message hexOn(unsigned iface, const std::string& hex, unsigned prio = 0) {
    zl::message m;
    m.set(zl::u32_id(1), iface);
    m.set(zl::string_id(2), hex.c_str());
    if (prio) m.set(zl::u32_id(3), prio);
    return m;
  }
  zl::message replay(const std::string& file, uint32_t speed, bool loop = false) {
    zl::message m;
    m.set(zl::u32_id(1), env.va);
    m.set(zl::string_id(3), file.c_str());
    m.set(zl::u32_id(4), speed);
    if (loop) m.set(zl::bool_id(5), true);
    return env.command(1, 6, m);
  }
  bool finished() { return env.command(1, 8).get(STD_FINAL, false); }
  // Captures vb while fn runs; the frames' bytes as hex lines.
  template <class F>
  std::string capture(F fn, const std::string& name) {
    std::string cap = env.root + "/" + name + ".pcap";
    std::string log = env.root + "/" + name + ".log";
    netns::Process dump = netns::spawnIn(0, {"/usr/bin/tcpdump", "--immediate-mode", "-i", "vb", "-U", "-s", "4000", "-w", cap,
                                             "ether", "src", "02:00:00:00:00:01"},
                                         log);
    EXPECT_TRUE(waitFor([&] { return readText(log).find("listening") != std::string::npos; }, 10000));
    fn();
    usleep(300000);
    kill(dump.pid(), SIGINT);
    waitFor([&] { return !dump.running(); }, 5000);
    dump.stop();
    return cap;
  }
  std::string framesOf(const std::string& pcap) {
    return sh("tshark -r " + pcap + " -T fields -e frame.len -x 2>/dev/null | md5sum; " + "tshark -r " + pcap +
              " -T fields -e frame.len 2>/dev/null | wc -l");
  }
  Env env;
  std::string disk;
};

TEST_F(Replay, FramesArriveByteForByte) {
  ASSERT_TRUE(netns::runWait({"/usr/bin/python3", peer(), "frames", disk + "made.pcap", "20", "1000"}));
  ASSERT_TRUE(netns::runWait({"/usr/bin/editcap", "-F", "pcap", disk + "made.pcap", disk + "edited.pcap"}));
  std::string first = capture(
      [&] {
        ASSERT_EQ(replay("edited.pcap", 0xffffffffu).get(STD_ID, 0u), 1u);
        ASSERT_TRUE(waitFor([&] { return finished(); }, 20000));
      },
      "first");
  zl::message st = env.command(1, 8);
  EXPECT_EQ(st.get(zl::u32_id(102), 0u), 20u);
  EXPECT_EQ(st.get(zl::u32_id(103), 0u), 2000u);
  EXPECT_EQ(st.get(zl::u32_id(100), 0u), 1u);
  EXPECT_STREQ(zl::getError(replay("edited.pcap", 1000)).c_str(), "inject-pcap already running");
  env.command(1, 7);
  EXPECT_EQ(framesOf(first), framesOf(disk + "edited.pcap"));

  // The capture tcpdump wrote is a replay input too.
  netns::runWait({"/bin/cp", first, disk + "dumped.pcap"});
  std::string second = capture(
      [&] {
        ASSERT_EQ(replay("dumped.pcap", 0xffffffffu).get(STD_ID, 0u), 1u);
        ASSERT_TRUE(waitFor([&] { return finished(); }, 20000));
      },
      "second");
  env.command(1, 7);
  EXPECT_EQ(framesOf(second), framesOf(disk + "dumped.pcap"));
}

TEST_F(Replay, OtherFormsEndWithBadMagic) {
  ASSERT_TRUE(netns::runWait({"/usr/bin/python3", peer(), "frames", disk + "a.pcap", "5", "1000"}));
  ASSERT_TRUE(netns::runWait({"/usr/bin/python3", peer(), "swapped", disk + "swapped.pcap"}));
  ASSERT_TRUE(netns::runWait({"/usr/bin/editcap", "-F", "nsecpcap", disk + "a.pcap", disk + "nsec.pcap"}));
  ASSERT_TRUE(netns::runWait({"/usr/bin/editcap", "-F", "pcapng", disk + "a.pcap", disk + "ng.pcapng"}));
  for (const char* f : {"swapped.pcap", "nsec.pcap", "ng.pcapng"}) {
    ASSERT_EQ(replay(f, 1000).get(STD_ID, 0u), 1u) << f;
    EXPECT_TRUE(finished()) << f;
    EXPECT_EQ(env.command(1, 8).get(zl::u32_id(102), 99u), 0u) << f;
    EXPECT_NE(env.log().find(std::string("pcap reader: ") + disk + f + " bad magic"), std::string::npos) << f;
    env.command(1, 7);
  }
  EXPECT_STREQ(zl::getError(replay("a.pcap", 0)).c_str(), "speed must not be 0");
  EXPECT_FALSE(env.command(1, 8).has(STD_FINAL)) << "a refused start leaves no replay";
  EXPECT_STREQ(zl::getError(replay("../a.pcap", 1000)).c_str(), "could not find file");
  zl::message other;
  other.set(zl::u32_id(1), 4242u);
  EXPECT_STREQ(zl::getError(env.command(1, 6, other)).c_str(), "could not find interface");
}

TEST_F(Replay, SpeedLoopsAndRecordSizes) {
  // Five frames over 2 s: speed 1000 takes 2 s, speed 2000 half of that.
  ASSERT_TRUE(netns::runWait({"/usr/bin/python3", peer(), "frames", disk + "slow.pcap", "5", "500000"}));
  std::string file = "slow.pcap";
  auto timed = [&](uint32_t speed) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(replay(file, speed).get(STD_ID, 0u), 1u);
    EXPECT_TRUE(waitFor([&] { return finished(); }, 30000));
    env.command(1, 7);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double normal = timed(1000), fast = timed(2000);
  EXPECT_GE(normal, 1.95);
  EXPECT_GE(fast, 0.95);
  EXPECT_LT(fast, normal - 0.5);

  // Records stamped before the first are due at once.
  ASSERT_TRUE(netns::runWait({"/usr/bin/python3", peer(), "backwards", disk + "back.pcap"}));
  file = "back.pcap";
  EXPECT_LT(timed(1000), 1.5);
  EXPECT_EQ(env.command(1, 8).get(zl::u32_id(102), 0u), 0u) << "status after stop";

  ASSERT_EQ(replay("slow.pcap", 0xffffffffu, true).get(STD_ID, 0u), 1u);
  EXPECT_TRUE(waitFor([&] { return env.command(1, 8).get(zl::u32_id(100), 0u) >= 3; }, 20000));
  EXPECT_FALSE(finished());
  env.command(1, 7);

  // A 3000-byte record goes as its first 2048 bytes and the next record is
  // read whole; 60 of 1514 bytes go as 1514 with zeros after the 60th.
  ASSERT_TRUE(netns::runWait({"/bin/sh", "-c", "ip link set va mtu 2100 && ip link set vb mtu 2100"}));
  ASSERT_TRUE(netns::runWait({"/usr/bin/python3", peer(), "big", disk + "big.pcap"}));
  ASSERT_TRUE(netns::runWait({"/usr/bin/python3", peer(), "short", disk + "short.pcap"}));
  std::string cap = capture(
      [&] {
        for (const char* f : {"big.pcap", "short.pcap"}) {
          ASSERT_EQ(replay(f, 0xffffffffu).get(STD_ID, 0u), 1u);
          ASSERT_TRUE(waitFor([&] { return finished(); }, 20000));
          env.command(1, 7);
        }
      },
      "sizes");
  std::string lens = sh("tshark -r " + cap + " -T fields -e frame.len 2>/dev/null");
  EXPECT_EQ(lens, "2048\n100\n1514\n");
  std::string last = sh("/usr/bin/python3 -c \"from scapy.all import rdpcap; print(bytes(rdpcap('" + cap + "')[2])[14:].hex())\"");
  std::string want = sh("/usr/bin/python3 -c \"print(bytes([(3 + k) & 255 for k in range(46)]).hex() + '00' * 1454)\"");
  EXPECT_EQ(last, want);
}

TEST_F(Replay, HexFramesThroughEngineAndPacketSocket) {
  std::string small = "ffffffffffff0200000000010800" + std::string(92, 'a');
  std::string big(2 * 2049, 'b');
  std::string cap = capture(
      [&] {
        EXPECT_FALSE(zl::isError(env.command(1, 3, hexOn(env.va, small))));
        EXPECT_FALSE(zl::isError(env.command(1, 3, hexOn(env.va, "ffffffffffff 020000000001 0806" + std::string(92, 'c'), 3))));
      },
      "hex");
  EXPECT_EQ(sh("tshark -r " + cap + " -T fields -e frame.len 2>/dev/null"), "60\n60\n");
  EXPECT_STREQ(zl::getError(env.command(1, 3, hexOn(env.va, big))).c_str(),
               "data too long, must be no more than 2048 bytes");
  EXPECT_STREQ(zl::getError(env.command(1, 3, hexOn(env.va, "0g"))).c_str(), "data must be hex string");
  EXPECT_STREQ(zl::getError(env.command(1, 3, hexOn(4242, small))).c_str(), "could not find interface");
  // A send that fails is replied: 2049 bytes on an MTU of 1500.
  zl::message r = env.command(1, 3, hexOn(env.va, "ffffffffffff0200000000010800" + big.substr(28), 3));
  EXPECT_TRUE(zl::isError(r));
  EXPECT_STREQ(zl::getError(r).c_str(), "Message too long");
}

// The engine refuses frames longer than the interface takes; the refused
// ones are logged and every other frame still arrives, in the file's order,
// wherever the refused ones fall in the frames sent together.
TEST_F(Replay, RefusedFramesLeaveTheOthersInOrder) {
  struct Case {
    const char* name;
    std::vector<int> refused;
  };
  const int kFrames = 300;  // more than the engine gets at once
  for (const Case& c : {Case{"first-middle-last", {0, 100, 299}}, Case{"a-run-at-a-turn", {255, 256, 257}},
                        Case{"none", {}}}) {
    std::vector<std::string> args = {"/usr/bin/python3", peer(), "refused", disk + c.name + ".pcap",
                                     std::to_string(kFrames)};
    for (int i : c.refused) args.push_back(std::to_string(i));
    ASSERT_TRUE(netns::runWait(args)) << c.name;
    size_t logged = env.log().size();
    std::string cap = capture(
        [&] {
          ASSERT_EQ(replay(std::string(c.name) + ".pcap", 0xffffffffu).get(STD_ID, 0u), 1u) << c.name;
          ASSERT_TRUE(waitFor([&] { return finished(); }, 20000)) << c.name;
        },
        c.name);
    EXPECT_EQ(env.command(1, 8).get(zl::u32_id(102), 0u), unsigned(kFrames)) << c.name;
    env.command(1, 7);
    // The frames that arrived, against the file's without the refused ones.
    std::string got = sh("/usr/bin/python3 " + peer() + " bytes " + cap);
    std::string all = sh("/usr/bin/python3 " + peer() + " bytes " + disk + c.name + ".pcap");
    std::string want;
    size_t at = 0;
    for (int i = 0; i < kFrames; ++i) {
      size_t nl = all.find('\n', at);
      if (std::find(c.refused.begin(), c.refused.end(), i) == c.refused.end()) want += all.substr(at, nl + 1 - at);
      at = nl + 1;
    }
    EXPECT_EQ(got, want) << c.name;
    std::string log = env.log().substr(logged);
    size_t failures = 0;
    for (size_t p = log.find("MORVANE_IOCTL_INJECT failed"); p != std::string::npos;
         p = log.find("MORVANE_IOCTL_INJECT failed", p + 1))
      ++failures;
    EXPECT_EQ(failures, c.refused.size()) << c.name << log;
  }
}

}  // namespace
