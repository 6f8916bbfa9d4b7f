// Generated frames on the far end of a veth pair, read by tshark with its
// IPv4 and UDP checksum checks and by a scapy reader of a tcpdump capture:
// lengths, random fields, checksums and every footer field; then the
// statistics of a clean path and of one that drops a tenth of the frames
// (nft netdev ingress `numgen random mod 10 == 0 drop`).
#include "services/packetgen/tests/pgen_env.h"

using namespace pgtest;

namespace {

// Each test gets its own namespace, runtime root and generator from SetUp(). portA and portB sit
// on the two ends of the va/vb pair, the direct path; throughPeer() adds a second path whose
// middle lies in another namespace, where a test can drop, delay or reorder frames between the
// generator's sending and receiving ports.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.startGenerator();
    portA = env.port(env.va);
    portB = env.port(env.vb);
    ASSERT_TRUE(env.portValid(portA) && env.portValid(portB)) << env.log();
  }
  // vx's frames go through a bridge in a peer namespace (vx -> px, pgbr,
  // py -> vy) and come back on vy; static ports on vx and vy. Returns the
  // command prefix that runs in the peer namespace.
  std::string throughPeer(bool bridge = true) {
    // unshare replaces itself with sleep, so this pid is the one that holds the new namespace, for
    // at most 600 s. The checks in here are EXPECT_ because ASSERT_ returns void and does not
    // compile in a function that returns a value.
    peer = netns::spawnIn(0, {"/usr/bin/unshare", "-n", "/bin/sleep", "600"});
    std::string pid = std::to_string(peer.pid());
    // Until unshare has switched, the process is still in the test's namespace, and commands aimed
    // at its pid would act there. The two links differ once the switch is done.
    EXPECT_TRUE(waitFor([&] {
      return sh("readlink /proc/" + pid + "/ns/net") != sh("readlink /proc/self/ns/net");
    }, 10000));
    // The prefix covers a single command, so it has to be repeated after each && of a shell line;
    // a command without it runs in the test's namespace.
    std::string in = "nsenter -t " + pid + " -n ";
    EXPECT_TRUE(netns::runWait({"/bin/sh", "-c",
                                "ip link add vx type veth peer name px && ip link add vy type veth peer name py && "
                                "ip link set px netns " + pid + " && ip link set py netns " + pid +
                                    " && ip link set vx up && ip link set vy up && " + in + "ip link set px up && " +
                                    in + "ip link set py up"}));
    // Without the bridge px and py stay unconnected, which leaves the forwarding to a program that
    // the test starts in the peer.
    if (bridge) {
      EXPECT_TRUE(netns::runWait({"/bin/sh", "-c",
                                  in + "ip link add pgbr type bridge && " + in + "ip link set px master pgbr && " +
                                      in + "ip link set py master pgbr && " + in + "ip link set pgbr up"}));
    }
    throughPort = env.port(ifindexOf("vx"));
    // This is the id of the static port on vy, where the frames come back, not the peer's
    // interface py.
    unsigned py = env.port(ifindexOf("vy"));
    EXPECT_TRUE(env.portValid(throughPort) && env.portValid(py)) << env.log();
    return in;
  }
  // Declared before env and so destroyed after it: the generator is shut down before this handle
  // goes.
  netns::Process peer;
  unsigned throughPort = 0;
  // The stream total row of stream 0 (id 0xffff0000).
  zl::message total() { return env.get(4, 0xffff0000u); }
  Env env;
  unsigned portA = 0, portB = 0;
};

TEST_F(Frames, FieldsAndFootersOnTheFarEnd) {
  zl::message t = env.udpTemplate(portA);
  zl::message r;
  // Offset 34 is 14 bytes of Ethernet plus 20 of IPv4, so the 16-bit range replaces the UDP source
  // port. Its bounds 1000 and 2000 are handed to footers.py again below.
  r.set(zl::u32_id(1), 34u);
  r.set(zl::u32_id(2), 16u);
  r.set(zl::u32_id(3), 1000u);
  r.set(zl::u32_id(4), 2000u);
  t.set(zl::message_array_id(14), vector<zl::message>{r});
  t.set(zl::u32_id(17), 42u);  // footer checksum over the payload
  t.set(zl::u32_id(4), 3u);    // counting fill
  unsigned tmpl = env.addId(6, t);
  std::string cap = env.root + "/far.pcap";
  netns::Process dump = netns::spawnIn(0, {"/usr/bin/tcpdump", "--immediate-mode", "-i", "vb", "-U", "-w", cap, "udp"},
                                       env.root + "/tcpdump.log");
  // Traffic may start only once tcpdump is capturing; a frame sent earlier would be missing from
  // the file and break the exact count of 200.
  ASSERT_TRUE(waitFor([&] { return readText(env.root + "/tcpdump.log").find("listening") != std::string::npos; },
                      10000));
  zl::message req;
  // One stream of 200 frames, 64 to 300 bytes long, at 500 a second, so about 0.4 s of traffic.
  // Stream id 7 puts its totals in row 0xffff0000 + 7 = 0xffff0007, which is polled below.
  req.set(zl::u32_array_id(17), vector<uint32_t>{tmpl});
  req.set(zl::u32_array_id(13), vector<uint32_t>{64});
  req.set(zl::u32_array_id(14), vector<uint32_t>{300});
  req.set(zl::u32_array_id(15), vector<uint32_t>{500});
  req.set(zl::u32_array_id(19), vector<uint32_t>{200});
  req.set(zl::u32_array_id(12), vector<uint32_t>{7});
  req.set(zl::u32_id(5), 0x1305u);  // the low byte is the run id
  req.set(zl::bool_id(9), true);
  ASSERT_EQ(env.command(1, 1, req).get(STD_ID, 0u), 1u) << env.log();
  ASSERT_TRUE(waitFor([&] { return env.get(4, 0xffff0007u).get(zl::u64_id(111), 0) >= 200; }, 30000))
      << env.get(4, 0xffff0007u).dump2().c_str();
  env.command(1, 2);
  // SIGINT lets tcpdump finish the capture file by itself; stop() comes after it has exited or 5 s
  // have passed.
  kill(dump.pid(), SIGINT);
  waitFor([&] { return !dump.running(); }, 5000);
  dump.stop();

  // sh() gives "" on failure too, so an empty list of bad frames means something only together
  // with an exit code of 0.
  int rc = -1;
  std::string bad = sh("tshark -n -r " + cap +
                           " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE"
                           " -Y 'ip.checksum.status != 1 || udp.checksum.status != 1' -T fields -e frame.number"
                           " 2>/dev/null",
                       &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(bad, "") << "frames with bad checksums";
  std::string count = sh("tshark -n -r " + cap + " -T fields -e frame.len 2>/dev/null");
  EXPECT_EQ(std::count(count.begin(), count.end(), '\n'), 200);
  // The arguments repeat what was requested: lengths 64 to 300, run id 5 (the low byte of 0x1305),
  // stream id 7 and the range 1000 to 2000.
  std::string check = netns::outputIn(0, {"/usr/bin/python3", std::string(OMB_SOURCE_DIR) +
                                          "/services/packetgen/tests/peers/footers.py", cap, "64", "300", "5", "7",
                                          "1000", "2000"});
  EXPECT_EQ(check, "ok 200\n");
}

TEST_F(Frames, LossOfACleanPathAndOfADroppingOne) {
  std::string in = throughPeer();
  unsigned px = throughPort;
  unsigned tmpl = env.addId(6, env.udpTemplate(px));
  // Runs one stream of count 100-byte frames at 4000 a second and returns its total row, read
  // before the stop. The same template and path serve both runs, so the drop rule is the only
  // difference between them.
  auto run = [&](unsigned count) {
    zl::message req;
    req.set(zl::u32_array_id(17), vector<uint32_t>{tmpl});
    req.set(zl::u32_array_id(13), vector<uint32_t>{100});
    req.set(zl::u32_array_id(14), vector<uint32_t>{100});
    req.set(zl::u32_array_id(15), vector<uint32_t>{4000});
    req.set(zl::u32_array_id(19), vector<uint32_t>{count});
    req.set(zl::bool_id(9), true);
    zl::message r = env.command(1, 1, req);
    EXPECT_EQ(r.get(STD_ID, 0u), 1u) << zl::getError(r).c_str();
    // Every frame sent, and the last interval that received any closed.
    EXPECT_TRUE(waitFor([&] { return total().get(zl::u64_id(108), 0) == count; }, 30000)) << total().dump2().c_str();
    uint64_t rx = 0;
    // Polls until the received count is above zero and equal to the previous poll, then sleeps 1.2
    // s and reads it once more, so that a late update restarts the wait. `still` is true while the
    // count is changing. The result is not checked here; the callers judge the returned row.
    waitFor([&] {
      uint64_t now = total().get(zl::u64_id(111), 0);
      bool still = now != rx;
      rx = now;
      return !still && rx > 0 && usleep(1200000) == 0 && total().get(zl::u64_id(111), 0) == rx;
    }, 30000);
    zl::message t = total();
    env.command(1, 2);
    return t;
  };
  zl::message clean = run(4000);
  EXPECT_EQ(clean.get(zl::u64_id(111), 0), 4000u);
  // The default of 1 makes a reply without this field fail instead of passing as zero.
  EXPECT_EQ(clean.get(zl::u64_id(120), 1), 0u);
  EXPECT_STREQ(clean.get(zl::string_id(124), string()).c_str(), " 0.000%");
  EXPECT_EQ(clean.get(zl::u64_id(114), 1), 0u) << "out of order on a clean path";
  EXPECT_TRUE(clean.has(zl::string_id(115)) && clean.has(zl::string_id(117))) << "latency texts";

  // The rule sits where frames from vx enter the peer, so a dropped frame has already been counted
  // as sent.
  ASSERT_TRUE(netns::runWait({"/bin/sh", "-c",
                              in + "nft add table netdev pgloss && " + in +
                                  "nft add chain netdev pgloss in '{ type filter hook ingress device px priority 0; }' && " +
                                  in + "nft add rule netdev pgloss in numgen random mod 10 == 0 drop"}));
  zl::message lossy = run(4000);
  netns::runWait({"/bin/sh", "-c", in + "nft delete table netdev pgloss"});
  uint64_t rx = lossy.get(zl::u64_id(111), 0);
  // About 3600 of 4000 frames are expected; the wide bounds leave room for the random choice.
  EXPECT_GT(rx, 3200u);
  EXPECT_LT(rx, 3800u);
  // atof skips the leading blank of a text like " 0.000%" and stops at the percent sign.
  double loss = atof(lossy.get(zl::string_id(124), string()).c_str());
  EXPECT_GT(loss, 5.0);
  EXPECT_LT(loss, 15.0);
  // Lost is sent minus received: with 3600 received the field must be 400.
  EXPECT_EQ(lossy.get(zl::u64_id(120), 0), 4000u - rx);
}

// The highest latency bucket with counts in handler 7's distribution.
unsigned topBucket(Env& env) {
  std::vector<zl::message> rows = env.all(7);
  // 64 buckets with ids 0 to 63 and one further row, which the id check in the loop leaves out.
  EXPECT_EQ(rows.size(), 65u);
  unsigned top = 0;
  // The last matching row wins, so the result is the highest bucket only while rows come in
  // ascending id order. An empty distribution gives 0, the same as counts in bucket 0 alone.
  for (const zl::message& r : rows)
    if (r.get(STD_ID, 0u) < 64 && r.get(zl::u64_id(7), 0)) top = r.get(STD_ID, 0u);
  return top;
}

TEST_F(Frames, ShaperMovesTheLatencyHistogram) {
  // 64 buckets over 100 ms.
  zl::message cfg;
  // 100000 µs over 64 buckets is about 1.56 ms a bucket, so a 50 ms queueing delay lies some 32
  // buckets up.
  cfg.set(zl::u32_id(8), 100000u);
  ASSERT_FALSE(zl::isError(env.command(1, CMD_SET, cfg)));
  std::string in = throughPeer();
  unsigned tmpl = env.addId(6, env.udpTemplate(throughPort));
  auto run = [&] {
    zl::message req;
    req.set(zl::u32_array_id(17), vector<uint32_t>{tmpl});
    req.set(zl::u32_array_id(13), vector<uint32_t>{200});
    req.set(zl::u32_array_id(14), vector<uint32_t>{200});
    req.set(zl::u32_array_id(15), vector<uint32_t>{2000});
    req.set(zl::u32_array_id(19), vector<uint32_t>{2000});
    EXPECT_EQ(env.command(1, 1, req).get(STD_ID, 0u), 1u);
    // Sent in 1 s; what the shaper lets through arrives within 50 ms more.
    EXPECT_TRUE(waitFor([&] { return total().get(zl::u64_id(108), 0) == 2000; }, 30000)) << total().dump2().c_str();
    // The shaper discards part of the stream, so not all 2000 frames can be awaited: 1 Mbit/s
    // passes roughly 625 frames of 200 bytes in the second of sending, well above 200.
    EXPECT_TRUE(waitFor([&] { return total().get(zl::u64_id(111), 0) >= 200; }, 30000)) << total().dump2().c_str();
    env.command(1, 2);
    return topBucket(env);
  };
  unsigned direct = run();
  // A token bucket of 1 Mbit/s where the bridge sends towards vy queues
  // the 3.2 Mbit/s stream for up to 50 ms.
  ASSERT_TRUE(netns::runWait({"/bin/sh", "-c", in + "tc qdisc add dev py root tbf rate 1mbit burst 1600 latency 50ms"}));
  unsigned shaped = run();
  // Five buckets are about 7.8 ms, far less than the full queue adds.
  EXPECT_GT(shaped, direct + 5) << "the histogram did not move";
}

TEST_F(Frames, ReorderingRelayGivesOutOfOrderCounts) {
  std::string in = throughPeer(false);
  // The relay runs inside the peer's namespace, since px and py exist only there.
  netns::Process relay = netns::spawnIn(peer.pid(), {"/usr/bin/python3", std::string(OMB_SOURCE_DIR) +
                                                     "/services/packetgen/tests/peers/reorder.py", "px", "py"},
                                        env.root + "/relay.log");
  unsigned tmpl = env.addId(6, env.udpTemplate(throughPort));
  zl::message req;
  req.set(zl::u32_array_id(17), vector<uint32_t>{tmpl});
  req.set(zl::u32_array_id(13), vector<uint32_t>{100});
  req.set(zl::u32_array_id(14), vector<uint32_t>{100});
  req.set(zl::u32_array_id(15), vector<uint32_t>{200});
  req.set(zl::u32_array_id(19), vector<uint32_t>{400});
  req.set(zl::bool_id(9), true);
  // With no bridge the relay is the only way from px to py, so frames sent before it is ready
  // would not reach vy.
  ASSERT_TRUE(waitFor([&] { return readText(env.root + "/relay.log").find("ready") != std::string::npos; }, 60000))
      << readText(env.root + "/relay.log");
  ASSERT_EQ(env.command(1, 1, req).get(STD_ID, 0u), 1u);
  // 300 of the 400 frames are enough to judge the order, so the test does not depend on the relay
  // delivering each one.
  EXPECT_TRUE(waitFor([&] { return total().get(zl::u64_id(111), 0) >= 300; }, 30000))
      << total().dump2().c_str() << readText(env.root + "/relay.log");
  env.command(1, 2);
  zl::message t = total();
  // The same field must be 0 on the clean bridged path, so a count above 50 comes from the relay.
  EXPECT_GT(t.get(zl::u64_id(114), 0), 50u) << t.dump2().c_str();
  relay.stop();
}

}  // namespace
