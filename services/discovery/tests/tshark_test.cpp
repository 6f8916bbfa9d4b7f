// The frames the service sends, as an independent dissector (tshark) reads
// them: no malformed or error marks, every checksum good, the fields where
// they belong.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/discovery/cdp.h"
#include "services/discovery/lldp.h"
#include "services/discovery/own_frame.h"
#include "services/discovery/own_proto.h"
#include "services/discovery/tests/lldp_sample.h"
#include "tests/support/shell.h"

namespace {

using Frame = std::vector<uint8_t>;

// Writes frames to a pcap file and returns `tshark -V` of it.
std::string dissect(const std::vector<Frame>& frames) {
  // mkstemp() replaces the six X's in place, so path holds the real file name for the command and
  // the unlink() below.
  char path[] = "/tmp/discovery-tshark-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "wb");
  // The pcap file header in host byte order, which readers detect from the magic. On a
  // little-endian machine 2 | 4u << 16 lays out the two 16-bit fields major 2, minor 4. 65535 is
  // the snapshot length and 1 the Ethernet link type, so each record must start at the destination
  // MAC.
  uint32_t hdr[6] = {0xa1b2c3d4, 2 | 4u << 16, 0, 0, 65535, 1};
  fwrite(hdr, sizeof hdr, 1, f);
  for (const Frame& fr : frames) {
    // Zero time stamps, then captured and original length. The two are equal so that tshark does
    // not take the frame for a truncated one.
    uint32_t rec[4] = {0, 0, uint32_t(fr.size()), uint32_t(fr.size())};
    fwrite(rec, sizeof rec, 1, f);
    fwrite(fr.data(), fr.size(), 1, f);
  }
  // Flushes the buffered records; tshark opens the file by name and would otherwise see a short or
  // empty one.
  fclose(f);
  // -n keeps ports and addresses numeric, as the expected strings need. The two -o options turn on
  // checksum checks, without which no "Good" status is printed. stderr is merged in so that a
  // tshark failure shows up in the test output.
  std::string cmd = std::string("tshark -n -V -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -r ") + path + " 2>&1";
  std::string out = testsupport::shellOutput(cmd);
  unlink(path);
  return out;
}

// Counts case-sensitive matches, so "[Header checksum status: Good]" is not counted again as
// "[Checksum Status: Good]".
unsigned count(const std::string& s, const std::string& what) {
  unsigned n = 0;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) n++;
  return n;
}

class Tshark : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  }
};

const MacAddr ourMac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};

TEST_F(Tshark, OwnAnnouncementIsAValidUdpBroadcast) {
  OwnAnnounce a;
  a.mac = ourMac;
  a.identity = "edge";
  a.version = "7.1";
  a.systemId = "SYS-1";
  a.ifName = "ether1";
  a.ipv4 = htonl(0x0a000001);
  uint8_t pl[OWN_MAX_PAYLOAD], f[OWN_FRAME_MAX];
  unsigned n = ownCompose(a, 5, pl);
  unsigned len = ownBuildFrame(pl, n, a.ipv4, true, ourMac, f);
  // An odd payload length too, so the checksum's last-byte padding is checked.
  a.identity = "edge1";
  unsigned n2 = ownCompose(a, 6, pl + 0);
  uint8_t f2[OWN_FRAME_MAX];
  unsigned len2 = ownBuildFrame(pl, n2, a.ipv4, true, ourMac, f2);
  // "edge1" is one byte longer than "edge", so the two payloads should differ in parity; without
  // that the odd-length case would go untested.
  ASSERT_NE(n % 2, n2 % 2);
  std::string out = dissect({Frame(f, f + len), Frame(f2, f2 + len2)});
  EXPECT_EQ(count(out, "Malformed"), 0u) << out;
  EXPECT_EQ(count(out, "Expert Info (Error"), 0u) << out;
  EXPECT_EQ(count(out, "[Header checksum status: Good]"), 2u) << out;
  EXPECT_EQ(count(out, "[Checksum Status: Good]"), 2u) << out;
  EXPECT_EQ(count(out, "Source Port: 5678"), 2u) << out;
  EXPECT_EQ(count(out, "Destination Address: 255.255.255.255"), 2u) << out;
  EXPECT_EQ(count(out, "Source Address: 10.0.0.1"), 2u) << out;
}

TEST_F(Tshark, CdpFramesAndTheirChecksum) {
  std::vector<Frame> frames;
  // Even and odd CDP lengths; the odd ones end in a byte below and above 0x80.
  for (const char* platform : {"Ombrelix", "Ombrelix1", "Ombrelix\xe9"}) {
    CdpAnnounce a;
    a.src = ourMac;
    a.identity = "edge";
    a.portId = "bridge1/ether1";
    a.version = "7.1";
    a.platform = platform;
    a.ipv4 = htonl(0xc0a80101);
    uint8_t f[CDP_FRAME_MAX];
    unsigned n = cdpCompose(a, f);
    frames.push_back(Frame(f, f + n));
    // 22 is the 14-byte 802.3 header plus 8 bytes of LLC/SNAP; the rest is what the CDP checksum
    // covers. The 8-letter platform gives an even length, the two 9-byte ones an odd length.
    EXPECT_EQ((n - 22) % 2, strlen(platform) == 8 ? 0u : 1u) << platform;
  }
  std::string out = dissect(frames);
  EXPECT_EQ(count(out, "Malformed"), 0u) << out;
  EXPECT_EQ(count(out, "Expert Info (Error"), 0u) << out;
  EXPECT_EQ(count(out, "[Checksum Status: Good]"), 3u) << out;
  EXPECT_EQ(count(out, "        Device ID: edge"), 3u) << out;
  EXPECT_EQ(count(out, "Port ID: bridge1/ether1"), 3u) << out;
  EXPECT_EQ(count(out, "IP Address: 192.168.1.1"), 3u) << out;
  EXPECT_EQ(count(out, "Software version: 7.1"), 3u) << out;
}

TEST_F(Tshark, LldpduWithPowerMedAndUserTlvs) {
  LldpAnnounce a = lldpsample::edge();
  a.src = ourMac;
  IPAddr6 x{};
  // 2001::5, with the bytes in between left zero by the initializer.
  x.b[0] = 0x20, x.b[1] = 0x01, x.b[15] = 5;
  a.ipv6.push_back(x);
  a.voiceVlan = 100;
  a.power.givesPower = true;
  a.power.poeStatus = 3;
  a.power.powerClass = 4;
  a.power.medCapsSeen = 0x33;
  a.power.policySeen = true;
  a.power.reqMed = 255;
  a.power.granted = 255;
  // A raw organization-specific TLV: 0xfe is type 127 shifted left by one, 6 the length, made up
  // of the 3-byte code 00:11:22, subtype 7 and the two letters "hi".
  const uint8_t user[] = {0xfe, 6, 0x00, 0x11, 0x22, 7, 'h', 'i'};
  a.userTlvs = user;
  a.userLen = sizeof user;
  uint8_t f[LLDP_FRAME_MAX];
  unsigned n = lldpCompose(a, f);
  // The second frame differs from the first only in these two power fields. Text that depends on
  // them is therefore expected once below, and the rest twice.
  LldpPowerState longForm = a.power;
  longForm.medCapsSeen = 0;
  longForm.granted = 0;
  a.power = longForm;
  uint8_t g[LLDP_FRAME_MAX];
  unsigned m = lldpCompose(a, g);
  std::string out = dissect({Frame(f, f + n), Frame(g, g + m)});
  EXPECT_EQ(count(out, "Malformed"), 0u) << out;
  EXPECT_EQ(count(out, "Expert Info (Error"), 0u) << out;
  // The chassis ID comes from the sample and ends in 10, while the frame's source address ends in
  // 01; a mix-up of the two would fail here.
  EXPECT_EQ(count(out, "Chassis Id: 02:00:00:00:00:10"), 2u) << out;
  EXPECT_EQ(count(out, "Port Id: bridge1/ether1"), 2u) << out;
  EXPECT_EQ(count(out, "Seconds: 120"), 2u) << out;
  EXPECT_EQ(count(out, "System Name = edge"), 2u) << out;
  EXPECT_EQ(count(out, "System Description = RouterPlatform Ombrelix 7.1 RB1"), 2u) << out;
  EXPECT_EQ(count(out, "Management Address: 10.0.0.1"), 2u) << out;
  EXPECT_EQ(count(out, "Management Address: 2001::5"), 2u) << out;
  EXPECT_EQ(count(out, "VLAN Id: 100"), 1u) << out;
  // Power is held in tenths of a watt: 255 is 25.5 W, shown as 25500 mW.
  EXPECT_EQ(count(out, "Power Value: 25500 mW"), 1u) << out;
  EXPECT_EQ(count(out, "PSE Allocated Power Value: 13.0"), 1u) << out;
  EXPECT_EQ(count(out, "Organization Unique Code: 00:11:22"), 2u) << out;
  EXPECT_EQ(count(out, "TLV Type: End of LLDPDU"), 2u) << out;
}

}  // namespace
