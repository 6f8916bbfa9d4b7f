// The wire records and the worker's arithmetic against the protocol's
// edge cases: speed and marker encodings, the command check, markers split
// over receives, payload without 7, the MD5 answer's user field, the UDP
// port rules, the limiter's sizes and rate adaptation, the status reader,
// the worker command line and the split of sockets over workers.
#include <gtest/gtest.h>

#include <string.h>

#include "services/qorvel/datagram.h"
#include "services/qorvel/limiter.h"
#include "services/qorvel/proto.h"
#include "services/qorvel/status_record.h"
#include "services/qorvel/test_helper.h"
#include "services/qorvel/worker.h"

using namespace qorvel;

namespace {

// Speeds up to 2147483647 are sent unchanged. From 2147483648 on, the top bit is set and the rest
// holds the value shifted right by 16, here 0x8000.
TEST(QorvelProto, SpeedEncoding) {
  struct {
    uint64_t v;
    uint32_t w;
  } cases[] = {{0, 0}, {2147483647ull, 0x7fffffffu}, {2147483648ull, 0x80008000u}, {10000000000ull, 0x80000000u | (10000000000ull >> 16)}};
  for (auto& c : cases) {
    EXPECT_EQ(encodeSpeed(c.v), c.w);
    // The expected value is rebuilt from the word and not taken from c.v, because the long form
    // drops the low 16 bits: 10000000000 >> 16 is 152587, which decodes to 9999941632.
    EXPECT_EQ(decodeSpeed(c.w), (c.w & 0x80000000u) ? uint64_t(c.w & 0x7fffffffu) << 16 : c.w);
  }
  EXPECT_EQ(decodeSpeed(0x80008000u), 2147483648ull);
  EXPECT_EQ(decodeMarkerBytes(encodeMarkerBytes(5ull << 31)), 5ull << 31);
}

TEST(QorvelProto, GoldenCommand) {
  ClientCommand c;
  c.tcp = true;
  c.direction = DIR_RECV;
  c.random = true;
  c.connections = 1;
  c.remoteMin = c.remoteMax = 32768;
  unsigned char out[16];
  buildTestCommand(c, out);
  // Bytes 4 and 5 are the minimum 32768, low byte first. The maximum after them goes out as 0
  // because it equals the minimum, and parsing turns that 0 back into a maxSize of 32768.
  const unsigned char golden[16] = {0x01, 0x02, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(out, golden, 16), 0);
  TestRequest r;
  ASSERT_TRUE(parseTestCommand(out, &r));
  EXPECT_EQ(r.direction, uint32_t(DIR_SEND));  // the server transmits
  EXPECT_TRUE(r.random);
  EXPECT_EQ(r.maxSize, 32768);
}

TEST(QorvelProto, CommandCheckTable) {
  struct {
    uint32_t ctl;
    uint16_t mn, mx;
    bool ok;
  } cases[] = {
      {0x0201, 52, 0, true},        {0x0201, 51, 0, false},       {0x0201, 52, 51, false},
      {0x0201, 100, 60, false},     {0x0201, 60, 100, true},      {0x0001, 100, 0, false},
      {0x0401, 100, 0, false},      {0x0301, 100, 0, true},       {0x0203, 100, 0, false},
      {0x0221, 100, 0, false},      {0x1201, 100, 0, false},      {0x40201, 100, 0, false},
      {0x14000201, 100, 0, true},   {0x10201, 100, 0, true},
  };
  // The control word is stored low byte first, so 0x0201 gives the bytes 01 02 00 00 of the golden
  // command. The size rows show 52 as the smallest minimum and a maximum of 0 as allowed, while
  // any other maximum must not be below the minimum.
  for (auto& c : cases) {
    unsigned char cmd[16] = {0};
    putLe32(cmd, c.ctl);
    putLe16(cmd + 4, c.mn);
    putLe16(cmd + 6, c.mx);
    TestRequest r;
    EXPECT_EQ(parseTestCommand(cmd, &r), c.ok) << std::hex << c.ctl << " " << std::dec << c.mn << "/" << c.mx;
  }
}

TEST(QorvelProto, MarkerSplitOverTwoReceivesIsFoundOnce) {
  unsigned char m[12];
  buildMarker(12, 7, 123456, m);
  // A known CPU load is sent with the top bit set: 0x80 | 12 is 0x8c. An unknown load gives a
  // plain 0, as checked at the end.
  EXPECT_EQ(m[1], 0x8c);
  MarkerScanner s;
  int found = 0;
  Marker got;
  unsigned char data[3] = {1, 2, 3};
  s.feed(data, 3, [&](const Marker& x) { found++; });
  s.feed(m, 5, [&](const Marker& x) { found++; });
  // Five of the marker's 12 bytes have arrived, so the scanner must keep them between calls and
  // report nothing until the other seven come.
  EXPECT_TRUE(s.inside());
  s.feed(m + 5, 7, [&](const Marker& x) {
    found++;
    got = x;
  });
  EXPECT_EQ(found, 1);
  EXPECT_EQ(got.sequence, 7u);
  EXPECT_EQ(got.bytes, 123456u);
  EXPECT_EQ(got.cpuLoad(), 12u);
  unsigned char noCpu[12];
  buildMarker(StatusRecord::CPU_UNKNOWN, 1, 1, noCpu);
  EXPECT_EQ(noCpu[1], 0);
}

TEST(QorvelProto, PayloadNeverHoldsSeven) {
  Payload p(1804289383u);
  unsigned char buf[65536];
  for (int round = 0; round < 16; round++) {
    // One object fills all 16 buffers in turn, so the check covers 1 MiB of its continuing output
    // and not the same start again.
    p.fill(buf, sizeof buf);
    EXPECT_EQ(memchr(buf, 7, sizeof buf), nullptr);
  }
}

TEST(QorvelProto, Md5AnswerUserField) {
  unsigned char ch[16] = {0};
  unsigned char out[48];
  md5Answer(string(std::string(40, 'u').c_str()), string("pw"), ch, out);
  EXPECT_EQ(memcmp(out + 16, std::string(32, 'u').data(), 32), 0);  // cut to 32, no terminating zero
  md5Answer(string("bob"), string("pw"), ch, out);
  // The user field starts at byte 16. The buffer still holds the 'u's of the call before, so the
  // two zeros after "bob" prove that the new answer overwrites what was there.
  EXPECT_EQ(memcmp(out + 16, "bob\0\0", 5), 0);
}

TEST(QorvelProto, UdpPorts) {
  EXPECT_EQ(udpPortFor(2000, 255), 2255u);
  // The second port lies 256 above the first, so ids 1 to 255 also take up 2257 to 2511. Id 256
  // therefore skips that block: 2000 + 256 + 256 = 2512.
  EXPECT_EQ(udpPortFor(2000, 256), 2512u);
  // The sum wraps at 16 bits: 65300 + 256 - 65536 = 20.
  EXPECT_EQ(secondPort(65300), 20u);
  EXPECT_EQ(secondPort(2001), 2257u);
  EXPECT_FALSE(udpBaseValid(1023));
  EXPECT_TRUE(udpBaseValid(1024));
  EXPECT_TRUE(udpBaseValid(45041));
  EXPECT_FALSE(udpBaseValid(45042));
  // No connection id of a valid base reaches the wrap of the second port.
  for (uint32_t id = 1; id <= 10000; id++) EXPECT_LE(udpPortFor(45041, id) + 256, 65535u) << id;
}

TEST(QorvelLimiter, SizesStayBelowTheMaximum) {
  Limiter l;
  l.init(100, 100, 0, 0);
  for (int i = 0; i < 100; i++) EXPECT_EQ(l.next(0), 100u);
  // With different bounds the maximum is exclusive, so sizes run from 100 to 199; equal bounds, as
  // above, give that one size. Speed 0 means no pacing, which is why repeated calls at time 0
  // still return a size.
  l.init(100, 200, 0, 0);
  for (int i = 0; i < 1000; i++) {
    unsigned s = l.next(0);
    EXPECT_GE(s, 100u);
    EXPECT_LT(s, 200u);
  }
}

TEST(QorvelLimiter, RatesAndAdaptation) {
  Limiter l;
  // 5 bit/s is less than one byte per second, and the rate is raised to 1 instead of becoming 0.
  l.init(100, 100, 5, 0);
  EXPECT_EQ(l.rate(), 1u);
  l.init(100, 100, 0, 0);
  EXPECT_EQ(l.rate(), uint64_t(Limiter::UNLIMITED_RATE));
  l.setRate(2000000);
  // The measured 1000000 plus a tenth is below the current rate of 2000000, so the rate drops
  // straight to 1100000. In the next case the same 1100000 lies above the current rate, and the
  // rate overshoots it.
  l.adapt(1000000);
  EXPECT_EQ(l.rate(), 1100000u);
  Limiter k;
  k.init(100, 100, 0, 0);
  k.setRate(1000000);
  k.adapt(1000000);
  EXPECT_EQ(k.rate(), 1500000u);  // 5 * 1.1M - 4 * 1M
  k.backOff();
  EXPECT_EQ(k.rate(), 500000u);
  // A limited speed keeps its rate and paces: 8000 bit/s = 1000 bytes/s.
  Limiter p;
  p.init(100, 100, 8000, 0);
  // A result of 0 means that nothing may be sent yet. Credit starts empty and grows with the time
  // passed in, in microseconds; the packet sent at 100000 uses it up, so a second call at the same
  // time gets 0 again.
  EXPECT_EQ(p.next(0), 0u);
  EXPECT_EQ(p.next(100000), 100u);  // 0.1 s later: 100 bytes of credit
  EXPECT_EQ(p.next(100000), 0u);
  p.adapt(1);
  EXPECT_EQ(p.rate(), 1000u);
}

TEST(QorvelStatus, RecordsAreWholeHoweverTheBytesArrive) {
  StatusRecord a = makeStatus(StatusRecord::RECV, 1ull << 40, 3, 4, 5);
  StatusRecord b = makeStatus(StatusRecord::SEND, 7, 8, 0, StatusRecord::CPU_UNKNOWN);
  unsigned char bytes[48];
  memcpy(bytes, &a, 24);
  memcpy(bytes + 24, &b, 24);
  // The cuts fall inside the first 24-byte record, exactly between the two, and inside the second.
  // With 25, the first feed completes one record and must keep a single byte of the next.
  for (size_t cut : {size_t(1), size_t(5), size_t(23), size_t(24), size_t(25), size_t(47)}) {
    StatusReader r;
    std::vector<StatusRecord> got;
    r.feed(bytes, cut, [&](const StatusRecord& x) { got.push_back(x); });
    r.feed(bytes + cut, 48 - cut, [&](const StatusRecord& x) { got.push_back(x); });
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(got[0].bytes, 1ull << 40);
    EXPECT_EQ(got[1].sequence, 8u);
    EXPECT_EQ(r.pending(), 0u);
  }
}

TEST(QorvelWorker, CommandLineRoundTrip) {
  WorkerArgs a;
  a.server = true;
  a.statusFd = 5;
  a.controlFd = 6;
  a.count = 20;
  a.tcp = false;
  a.direction = DIR_BOTH;
  a.minSize = 1000;
  a.maxSize = 1400;
  // This speed does not fit in 32 bits, so a parser that narrowed it would fail the comparison
  // below.
  a.speed = 5000000000ull;
  a.sockets.push_back(9);
  a.random = true;
  a.udpPort = 65300;
  // The address is in network order: on a little-endian machine the bytes in memory are 0a 00 00
  // 01, that is 10.0.0.1.
  a.peer.setIPv4(0x0100000a);
  a.local.setIPv4(0x0200000a);
  a.scope = 3;
  vector<string> v = workerArgv(string("/zelu/bin/qorvel"), a);
  std::vector<char*> argv;
  for (string& s : v) argv.push_back(const_cast<char*>(s.c_str()));
  WorkerArgs b;
  ASSERT_TRUE(parseWorkerArgs(int(argv.size()), argv.data(), &b));
  EXPECT_EQ(b.speed, a.speed);
  EXPECT_EQ(b.count, 20u);
  EXPECT_EQ(b.udpPort, 65300u);
  EXPECT_EQ(memcmp(b.peer.b, a.peer.b, 16), 0);
  EXPECT_EQ(std::string(v[v.size() - 3].c_str()), "::ffff:10.0.0.1");
  // Minimum above maximum is no worker command line.
  v[7] = string("1500");
  // The argv entries point into the strings of v. Replacing v[7], the minimum size, can move its
  // buffer, so the pointers are collected again before parsing; 1500 is now above the maximum of
  // 1400.
  argv.clear();
  for (string& s : v) argv.push_back(const_cast<char*>(s.c_str()));
  EXPECT_FALSE(parseWorkerArgs(int(argv.size()), argv.data(), &b));
}

TEST(QorvelWorker, SocketsShareOverProcesses) {
  unsigned f, t;
  // Processes are numbered from 1 and the ranges are half-open. Seven sockets over three processes
  // give [0,2), [2,4) and [4,7), so no socket is left out or handed out twice.
  TestHelper::share(7, 3, 1, &f, &t);
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(t, 2u);
  TestHelper::share(7, 3, 2, &f, &t);
  EXPECT_EQ(f, 2u);
  EXPECT_EQ(t, 4u);
  TestHelper::share(7, 3, 3, &f, &t);
  EXPECT_EQ(f, 4u);
  EXPECT_EQ(t, 7u);
  EXPECT_EQ(TestHelper::processCount(true, 20, 4), 4u);
  EXPECT_EQ(TestHelper::processCount(true, 20, 1), 1u);
  EXPECT_EQ(TestHelper::processCount(false, 20, 8), 1u);
}

TEST(QorvelDatagram, LossCounting) {
  SequenceCounter c;
  unsigned char d[8];
  // The step from 2 to 5 leaves 3 and 4 missing, the late 4 takes one of them back, and the step
  // from 6 to 9 adds 7 and 8, which makes 3 lost.
  for (uint32_t s : {0u, 1u, 2u, 5u, 6u, 4u, 9u}) {
    putDatagramHeader(d, s);
    EXPECT_TRUE(c.take(d, 8));
  }
  EXPECT_EQ(c.takeLost(), 3u);  // 3, 7, 8 (4 came late)
  unsigned char bad[8] = {0, 0, 0, 1, 'x', 'x', 'x', 'x'};
  EXPECT_FALSE(c.take(bad, 8));
  // The buffer still holds the header written for 9, but 7 bytes are too short for the 8-byte
  // header.
  EXPECT_FALSE(c.take(d, 7));
}

TEST(QorvelHistory, WindowAndPending) {
  History h;
  // Eleven records go into a window of ten, so the first value, 100, leaves windowSum (6500) but
  // stays in total (6600). The total average divides by all eleven: 6600 / 11 = 600.
  for (uint32_t i = 1; i <= 11; i++) h.add(makeStatus(StatusRecord::RECV, i * 100, i, 0, 1));
  EXPECT_EQ(h.count, 10u);
  EXPECT_EQ(h.windowSum, 100u * (2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11));
  EXPECT_EQ(h.total, 100u * 66);
  EXPECT_EQ(h.totalAvg, 600u);
  ASSERT_EQ(h.pending.size(), 10u);
  EXPECT_EQ(h.pending[0].sequence, 2u);  // the oldest of 11 dropped
}

}  // namespace
