// Our frames as an independent decoder (tshark's vrrp, ah, ip, arp and
// icmpv6 dissectors) reads them: every field where we put it, every checksum
// good.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/vrrp/advert.h"
#include "services/vrrp/tests/addr_text.h"
#include "tests/support/shell.h"
#include "services/vrrp/announce.h"

using namespace vrrp;

namespace {

using vrrptest::ip4;
using vrrptest::ip6;

// The shifts fix the byte order whatever the host's own is: 65535 comes out as ff ff 00 00.
void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}

// A pcap file of Ethernet frames.
std::string pcap(const std::vector<std::vector<unsigned char>>& frames) {
  std::string s;
  // The reader takes the byte order of all the headers from how this magic number is laid out, so
  // every later number must go through put32le too.
  put32le(s, 0xa1b2c3d4);
  // Version 2.4 as two 16-bit numbers. The length is given because the bytes contain NULs, at the
  // first of which a plain C string would end.
  s.append("\x02\x00\x04\x00", 4);
  // Time zone, timestamp accuracy, the longest capture length, and link type 1, Ethernet: each
  // frame must therefore begin with its destination MAC.
  put32le(s, 0), put32le(s, 0), put32le(s, 65535), put32le(s, 1);
  uint32_t t = 1;
  for (const auto& f : frames) {
    // Seconds, microseconds, captured length, original length. Equal lengths mark the frame as
    // complete, and the timestamps lie one second apart.
    put32le(s, t++), put32le(s, 0), put32le(s, uint32_t(f.size())), put32le(s, uint32_t(f.size()));
    s.append(reinterpret_cast<const char*>(f.data()), f.size());
  }
  return s;
}

// Returns one line per frame that passes the filter; an empty filter passes them all. A field the
// frame lacks leaves its column empty, and repeated values are joined by commas. The filter sits
// inside single quotes in the shell command, so it may contain double quotes but no single ones.
std::vector<std::string> tshark(const std::string& file, const char* fields, const char* filter = "") {
  std::string cmd = "tshark -n -r " + file + " -o ip.check_checksum:TRUE -Y '" + filter +
                    "' -T fields -E separator='|' -E occurrence=a "
                    "-E aggregator=, " +
                    fields + " 2>/dev/null";
  std::string out = testsupport::shellOutput(cmd);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

std::vector<unsigned char> advert(const AdvertParams& p, unsigned prio, uint32_t seq) {
  vector<unsigned char> f;
  EXPECT_TRUE(composeAdvert(p, prio, seq, f));
  return std::vector<unsigned char>(f.begin() + 4, f.end());  // without the device prefix
}

}  // namespace

TEST(Dissect, AdvertisementsAndAnnouncements) {
  if (system("tshark -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  AdvertParams p;
  p.vrid = 42;
  p.mac = MacAddr{{0, 0, 0x5e, 0, 1, 42}};
  p.primary = ip4("192.0.2.1");
  p.vaddrs = {ip4("192.0.2.10"), ip4("192.0.2.20")};
  p.devIndex = 3;

  std::vector<std::vector<unsigned char>> frames;
  AdvertParams a = p;
  // The interval is in hundredths of a second: 300 shows as 3 in the version 2 column, while the
  // 25 set for version 3 below shows unchanged.
  a.version = 2, a.interval = 300;
  frames.push_back(advert(a, 150, 0));
  a.auth = 1;
  memcpy(a.key, "pass", 4);
  frames.push_back(advert(a, 150, 0));
  a.auth = 2;
  frames.push_back(advert(a, 150, 77));
  AdvertParams b = p;
  b.version = 3, b.interval = 25;
  frames.push_back(advert(b, 255, 0));
  b.ipv6 = true;
  // The fifth MAC byte tells the families apart: 00:00:5e:00:01 for IPv4, 00:00:5e:00:02 for IPv6.
  // The last byte is the VRID, 42 = 0x2a.
  b.mac.b[4] = 2;
  b.source6 = ip6("fe80::1");
  // The link-local address is given second but expected first in the decoded frame.
  b.vaddrs6 = {ip6("2001:db8::5"), ip6("fe80::200:5eff:fe00:22a")};
  frames.push_back(advert(b, 0, 0));
  std::vector<unsigned char> g(kGarpLen), na(kNaLen);
  garpFrame(p.mac, ip4("192.0.2.10"), g.data());
  unsolicitedNa(b.mac, ip6("2001:db8::5"), na.data());
  frames.push_back(g);
  frames.push_back(na);

  char dir[] = "/tmp/vrrp_dissectXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/frames.pcap";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // tshark opens it.
  std::ofstream(file, std::ios::binary) << pcap(frames);

  std::vector<std::string> got = tshark(
      file,
      "-e eth.src -e ip.ttl -e vrrp.version -e vrrp.virt_rtr_id -e vrrp.prio "
      "-e vrrp.addr_count -e vrrp.auth_type -e vrrp.adver_int -e vrrp.short_adver_int "
      "-e vrrp.ip_addr -e vrrp.ipv6_addr -e vrrp.auth_string -e ah.spi -e ah.sequence -e arp.opcode "
      "-e arp.src.proto_ipv4 -e arp.dst.proto_ipv4 -e icmpv6.type "
      "-e icmpv6.nd.na.flag.r -e icmpv6.nd.na.flag.o -e icmpv6.nd.na.target_address -e icmpv6.opt.linkaddr");
  std::vector<std::string> want = {
      "00:00:5e:00:01:2a|255|2|42|150|2|0|3||192.0.2.10,192.0.2.20||||||||||||",
      "00:00:5e:00:01:2a|255|2|42|150|2|1|3||192.0.2.10,192.0.2.20||pass||||||||||",
      "00:00:5e:00:01:2a|255|2|42|150|2|2|3||192.0.2.10,192.0.2.20|||0xc0000201|77||||||||",
      "00:00:5e:00:01:2a|255|3|42|255|2|||25|192.0.2.10,192.0.2.20||||||||||||",
      "00:00:5e:00:02:2a||3|42|0|2|||25||fe80::200:5eff:fe00:22a,2001:db8::5|||||||||||",
      "00:00:5e:00:01:2a||||||||||||||1|192.0.2.10|192.0.2.10|||||",
      "00:00:5e:00:02:2a|||||||||||||||||136|1|1|2001:db8::5|00:00:5e:00:02:2a",
  };
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
  // Every checksum verifies: IPv4 headers, VRRP messages (with their
  // pseudo-headers in version 3) and the neighbour advertisement.
  EXPECT_EQ(tshark(file, "-e frame.number", "ip.checksum.status == \"Good\"").size(), 4u);
  // Three version 2 messages and two of version 3.
  EXPECT_EQ(tshark(file, "-e frame.number", "vrrp.checksum.status == \"Good\"").size(), 5u);
  EXPECT_EQ(tshark(file, "-e frame.number", "icmpv6.checksum.status == \"Good\"").size(), 1u);
  EXPECT_EQ(tshark(file, "-e frame.number", "_ws.expert.severity >= warning").size(), 0u);
  if (::testing::Test::HasFailure()) return;  // keeps the capture for a look
  unlink(file.c_str());
  rmdir(dir);
}
