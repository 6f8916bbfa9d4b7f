// LLDPDUs: what an interface sends (power, LLDP-MED and user TLVs included)
// and what a received one tells, with the LLDPDUs that are dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "services/discovery/bytes.h"
#include "services/discovery/lldp.h"
#include "services/discovery/lldp_user.h"
#include "services/discovery/tests/lldp_sample.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The header packs a 7-bit type and a 9-bit length: the first byte holds the type and the top
// length bit, the second the low eight bits. Type 127 with 504 bytes (0x1f8) gives 0xff, 0xf8. A
// value must stay within 511 bytes, or its length would spill into the type bits.
Bytes tlv(unsigned type, const Bytes& v) {
  Bytes t = {uint8_t(type << 1 | v.size() >> 8), uint8_t(v.size())};
  t.insert(t.end(), v.begin(), v.end());
  return t;
}
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// The mandatory TLVs the test PDUs are put together from. The first value byte of Chassis ID and
// Port ID is the subtype: 4 is a MAC address for the chassis, 5 an interface name for the port.
// The TTL is a 16-bit big-endian number of seconds.
const Bytes chassisMac = tlv(1, {4, 2, 0, 0, 0, 0, 9});
const Bytes portName = tlv(2, cat({{5}, text("eth0")}));
const Bytes ttl120 = tlv(3, {0, 120});
const Bytes endTlv = {0, 0};

// The shared announcement with two more IPv4 addresses and one IPv6 one.
LldpAnnounce sample() {
  LldpAnnounce a = lldpsample::edge();
  a.moreIpv4 = {htonl(0x0a000001), htonl(0x0a000002)};
  IPAddr6 x{};
  x.b[0] = 0x20, x.b[1] = 0x01, x.b[15] = 5;
  a.ipv6.push_back(x);
  return a;
}

// The TLVs of an LLDPDU as (type, value) pairs, the End TLV last.
std::vector<std::pair<unsigned, Bytes>> tlvsOf(const uint8_t* p, unsigned n) {
  std::vector<std::pair<unsigned, Bytes>> r;
  // Value lengths are taken as they stand, without a check against n, so this is for PDUs that
  // lldpCompose built and not for the malformed ones below.
  for (unsigned pos = 0; pos + 2 <= n;) {
    unsigned type = p[pos] >> 1, len = unsigned(p[pos] & 1) << 8 | p[pos + 1];
    r.push_back({type, Bytes(p + pos + 2, p + pos + 2 + len)});
    pos += 2 + len;
    // Tested after the push, so the End TLV is still part of the result.
    if (type == 0) break;
  }
  return r;
}
// The value of the org TLV (oui, subtype) after its OUI and subtype, or empty.
Bytes orgValue(const std::vector<std::pair<unsigned, Bytes>>& tlvs, const uint8_t* oui, uint8_t sub, bool* found = nullptr) {
  // An absent TLV and one with nothing after its subtype both return empty bytes; `found` tells
  // them apart. The first match wins.
  if (found) *found = false;
  for (auto& t : tlvs)
    if (t.first == 127 && t.second.size() >= 4 && memcmp(t.second.data(), oui, 3) == 0 && t.second[3] == sub) {
      if (found) *found = true;
      return Bytes(t.second.begin() + 4, t.second.end());
    }
  return {};
}

TEST(Lldp, ComposedFrameReadsBack) {
  uint8_t f[LLDP_FRAME_MAX];
  LldpAnnounce a = sample();
  unsigned n = lldpCompose(a, f);
  EXPECT_EQ(memcmp(f, lldpMulticast.b, 6), 0);
  EXPECT_EQ(getBe16(f + 12), LLDP_ETHERTYPE);
  // The LLDPDU starts after the 14 bytes of Ethernet header: two 6-byte addresses and the 2-byte
  // type.
  auto t = tlvsOf(f + 14, n - 14);
  std::vector<unsigned> types;
  for (auto& x : t) types.push_back(x.first);
  EXPECT_EQ(types, (std::vector<unsigned>{1, 2, 3, 5, 6, 8, 8, 8, 7, 0}));
  EXPECT_EQ(t[4].second, text("RouterPlatform Ombrelix 7.1 RB1"));
  // 5 counts the address subtype and the four address bytes, 1 is IPv4. After the address come
  // interface numbering subtype 2, the interface number 3 from ifId in four bytes, and an empty
  // object identifier.
  EXPECT_EQ(t[5].second, (Bytes{5, 1, 10, 0, 0, 1, 2, 0, 0, 0, 3, 0}));
  EXPECT_EQ(t[6].second, (Bytes{5, 1, 10, 0, 0, 2, 2, 0, 0, 0, 3, 0}));
  // The IPv6 form: length, subtype, 16 address bytes, numbering subtype, 4-byte interface number
  // and object identifier length make 1 + 1 + 16 + 1 + 4 + 1 = 24.
  EXPECT_EQ(t[7].second.size(), 24u);

  LldpNeighbour nb;
  ASSERT_TRUE(lldpParse(f + 14, n - 14, nb));
  EXPECT_EQ(nb.ttl, 120);
  EXPECT_EQ(nb.identity, "edge");
  EXPECT_EQ(nb.ifName, "bridge1/ether1");
  EXPECT_EQ(nb.sysDescr, "RouterPlatform Ombrelix 7.1 RB1");
  EXPECT_EQ(nb.caps, 0x14);
  EXPECT_EQ(nb.enabledCaps, 0x10);
  EXPECT_EQ(nb.ipv4, htonl(0x0a000001));
  EXPECT_EQ(memcmp(nb.ipv6.b, a.ipv6[0].b, 16), 0);
  EXPECT_TRUE(nb.ipv6Known);
  EXPECT_EQ(nb.pduLen, n - 14);

  // moreIpv4 still holds both addresses here, so a count of one shows that they are announced only
  // along with a primary address.
  a.ipv4 = 0;
  n = lldpCompose(a, f);
  t = tlvsOf(f + 14, n - 14);
  unsigned mgmt = 0;
  for (auto& x : t) mgmt += x.first == 8;
  EXPECT_EQ(mgmt, 1u) << "without its own IPv4 address only the IPv6 one is announced";
}

// Each case alters the minimal valid PDU in one respect. In "TLV past the end" the header 10, 40
// means type 5 (10 >> 1) with 40 bytes, of which one is there. An organizational TLV needs 4
// bytes, three of OUI and one of subtype, which is why 3 fail and 4 pass.
TEST(Lldp, DroppedLldpdus) {
  struct Case {
    const char* what;
    Bytes pdu;
    bool ok;
  } cases[] = {
      {"minimal", cat({chassisMac, portName, ttl120, endTlv}), true},
      {"bytes after End are not looked at", cat({chassisMac, portName, ttl120, endTlv, {0xff}}), true},
      {"no End", cat({chassisMac, portName, ttl120}), false},
      {"no TTL", cat({chassisMac, portName, endTlv}), false},
      {"no Chassis ID", cat({portName, ttl120, endTlv}), false},
      {"no Port ID", cat({chassisMac, ttl120, endTlv}), false},
      {"TTL of 3 bytes", cat({chassisMac, portName, tlv(3, {0, 0, 120}), endTlv}), false},
      {"TTL of 1 byte", cat({chassisMac, portName, tlv(3, {120}), endTlv}), false},
      {"TLV past the end", cat({chassisMac, portName, ttl120, {10, 40, 'x'}}), false},
      {"one byte left for a header", cat({chassisMac, portName, ttl120, {10}}), false},
      {"type 127 of 3 bytes", cat({chassisMac, portName, ttl120, tlv(127, {0, 0x12, 0x0f}), endTlv}), false},
      {"type 127 of 4 bytes", cat({chassisMac, portName, ttl120, tlv(127, {0, 0x12, 0x0f, 9}), endTlv}), true},
      {"empty", {}, false},
      // 802.1AB: Chassis ID, Port ID and Time To Live first, in this order.
      {"TTL first", cat({ttl120, chassisMac, portName, endTlv}), false},
      {"Port ID before Chassis ID", cat({portName, chassisMac, ttl120, endTlv}), false},
      {"TTL before Port ID", cat({chassisMac, ttl120, portName, endTlv}), false},
      {"another TLV before TTL", cat({chassisMac, portName, tlv(5, text("x")), ttl120, endTlv}), false},
      {"Chassis ID of a subtype only", cat({tlv(1, {6}), portName, ttl120, endTlv}), false},
      {"Chassis ID of no bytes", cat({tlv(1, {}), portName, ttl120, endTlv}), false},
      {"chassis subtype 0", cat({tlv(1, cat({{0}, text("ch0")})), portName, ttl120, endTlv}), false},
      {"chassis subtype 7 (local)", cat({tlv(1, cat({{7}, text("ch0")})), portName, ttl120, endTlv}), true},
  };
  for (auto& c : cases) {
    LldpNeighbour nb;
    EXPECT_EQ(lldpParse(c.pdu.data(), unsigned(c.pdu.size()), nb), c.ok) << c.what;
  }
}

// The expected ifName shows the order of preference: a chassis ID of subtype 6 or 2 beats the port
// name, and a port ID that is a MAC address gives way to the port description. For addresses the
// length byte decides: 5 is subtype plus IPv4, 17 subtype plus IPv6, so a length of 6 matches
// neither.
TEST(Lldp, ReceivedFields) {
  struct Case {
    const char* what;
    Bytes pdu;
    const char* ifName;
    uint32_t ipv4;
    bool ipv6Known;
  } cases[] = {
      {"chassis subtype 6 over port name", cat({tlv(1, cat({{6}, text("ch0")})), portName, ttl120, endTlv}), "ch0", 0, false},
      {"chassis subtype 2", cat({tlv(1, cat({{2}, text("cx")})), portName, ttl120, endTlv}), "cx", 0, false},
      {"port subtype 1", cat({chassisMac, tlv(2, cat({{1}, text("Gi1")})), ttl120, endTlv}), "Gi1", 0, false},
      {"port MAC falls back to description",
       cat({chassisMac, tlv(2, {3, 2, 0, 0, 0, 0, 9}), ttl120, tlv(4, text("uplink")), endTlv}), "uplink", 0, false},
      {"first IPv4 management address counts",
       cat({chassisMac, portName, ttl120, tlv(8, {5, 1, 1, 2, 3, 4, 2, 0, 0, 0, 1, 0}), tlv(8, {5, 1, 9, 9, 9, 9, 2, 0, 0, 0, 1, 0}), endTlv}),
       "eth0", htonl(0x01020304), false},
      {"IPv4 management address without interface part",
       cat({chassisMac, portName, ttl120, tlv(8, {5, 1, 1, 2, 3, 4}), endTlv}), "eth0", htonl(0x01020304), false},
      {"address string of 6 bytes is not IPv4", cat({chassisMac, portName, ttl120, tlv(8, {6, 1, 1, 2, 3, 4, 5, 0}), endTlv}), "eth0", 0, false},
      {"zero IPv6 address is not known",
       cat({chassisMac, portName, ttl120, tlv(8, cat({{17, 2}, Bytes(16, 0), {2, 0, 0, 0, 1, 0}})), endTlv}), "eth0", 0, false},
      {"IPv6 address",
       cat({chassisMac, portName, ttl120, tlv(8, cat({{17, 2}, Bytes(16, 0xfe), {2, 0, 0, 0, 1, 0}})), endTlv}), "eth0", 0, true},
  };
  for (auto& c : cases) {
    LldpNeighbour nb;
    // ASSERT rather than EXPECT, as the fields of a refused PDU would say nothing.
    ASSERT_TRUE(lldpParse(c.pdu.data(), unsigned(c.pdu.size()), nb)) << c.what;
    EXPECT_EQ(nb.ifName, c.ifName) << c.what;
    EXPECT_EQ(nb.ipv4, c.ipv4) << c.what;
    EXPECT_EQ(nb.ipv6Known, c.ipv6Known) << c.what;
    EXPECT_EQ(nb.caps, 0) << c.what;
    EXPECT_EQ(nb.enabledCaps, 0) << c.what;
  }
}

TEST(Lldp, DeviceRequestsAndMedState) {
  Bytes med = tlv(127, {0x00, 0x12, 0xbb, 1, 0x00, 0x33, 3});
  // The last three bytes pack flags, VLAN, priority and DSCP. 0x40 is the tagged flag, and the
  // VLAN has its upper five bits there and its lower seven in 0xc8 >> 1, which makes 100.
  Bytes policy = tlv(127, {0x00, 0x12, 0xbb, 2, 1, 0x40, 0xc8, 0});
  Bytes medPower = tlv(127, {0x00, 0x12, 0xbb, 4, 0x51, 0x00, 0xff});
  // The requested power is the 16-bit value 0x01, 0x2c, so 300 in tenths of a watt; the two zeros
  // after it are the allocated power.
  Bytes dot3 = tlv(127, {0x00, 0x12, 0x0f, 2, 0x0f, 1, 4, 0x51, 0x01, 0x2c, 0, 0});
  Bytes pdu = cat({chassisMac, portName, ttl120, med, policy, medPower, dot3, endTlv});
  LldpNeighbour nb;
  ASSERT_TRUE(lldpParse(pdu.data(), unsigned(pdu.size()), nb));
  EXPECT_EQ(nb.medCaps, 0x33);
  EXPECT_TRUE(nb.policySeen);
  EXPECT_TRUE(nb.hasMedPower);
  EXPECT_EQ(nb.reqMed, 255);
  EXPECT_TRUE(nb.has8023Power);
  EXPECT_EQ(nb.req8023, 300);

  // Short power TLVs carry no request; a capabilities TLV not of 7 bytes counts as none.
  pdu = cat({chassisMac, portName, ttl120, tlv(127, {0x00, 0x12, 0xbb, 1, 0x00, 0x33}),
             tlv(127, {0x00, 0x12, 0xbb, 4, 0x51, 0x00}), tlv(127, {0x00, 0x12, 0x0f, 2, 0x0f, 1, 4}), endTlv});
  // nb still holds the results of the first parse, so these checks also require lldpParse to clear
  // the old state of a neighbour that is used again.
  ASSERT_TRUE(lldpParse(pdu.data(), unsigned(pdu.size()), nb));
  EXPECT_EQ(nb.medCaps, 0);
  EXPECT_FALSE(nb.policySeen);
  EXPECT_FALSE(nb.hasMedPower);
  EXPECT_FALSE(nb.has8023Power);
}

TEST(Lldp, PowerAndMedTlvsSent) {
  struct Case {
    const char* what;
    LldpPowerState s;
    uint32_t vlan;
    Bytes dot3;  // empty: no 802.3 power TLV
    bool medCaps;
    Bytes medCapsValue, policy, medPower;
  };
  // The states build on one another: `granted` and `notGiving` start as copies of `pse`, and `pd`
  // as a copy of `notGiving`. A change to `pse` therefore reaches all three and the bytes expected
  // of them.
  LldpPowerState pse;
  pse.givesPower = true;
  pse.poeStatus = 3;
  pse.powerClass = 4;
  pse.req8023 = 120;
  LldpPowerState granted = pse;
  granted.medCapsSeen = 0x33;
  granted.reqMed = 255;
  granted.granted = 255;
  granted.policySeen = true;
  LldpPowerState notGiving = pse;
  notGiving.poeStatus = 0;
  LldpPowerState pd = notGiving;
  pd.role = 1;
  LldpPowerState noPower;
  noPower.medCapsSeen = 1;
  noPower.policySeen = true;
  Case cases[] = {
      {"long form, no grant announces 13.0 W", pse, VOICE_VLAN_NONE, {0x07, 2, 4, 0x10, 0, 120, 0, 130}, false, {}, {}, {}},
      {"LLDP-MED request: short form, grant in the extended TLV", granted, 100, {0x07, 2, 4}, true, {0, 0x0b, 4},
       {1, 0x40, 0xc8, 0}, {0x10, 0x00, 0xff}},
      {"not giving power now", notGiving, VOICE_VLAN_NONE, {0x03, 2, 4}, false, {}, {}, {}},
      {"powered-device role", pd, VOICE_VLAN_NONE, {0x00, 2, 4}, false, {}, {}, {}},
      {"no power: MED capabilities only, VLAN 4095 is none", noPower, 4095, {}, true, {0, 0x09, 4}, {}, {}},
      {"VLAN 4094", noPower, 4094, {}, true, {0, 0x0b, 4}, {1, 0x40 | 31, 0xfc, 0}, {}},
  };
  // The long 802.3 form carries request and grant, 120 and 130 in the first case. Once the
  // neighbour has made a MED request, the 802.3 TLV shrinks to three bytes and the grant moves to
  // the MED one. Capability bit 0x02 goes with the policy TLV: 0x0b with a usable VLAN, 0x09
  // without. VLAN 4094 splits into 4094 >> 7 = 31 and (4094 & 127) << 1 = 0xfc.
  for (auto& c : cases) {
    LldpAnnounce a = sample();
    a.power = c.s;
    a.voiceVlan = c.vlan;
    uint8_t f[LLDP_FRAME_MAX];
    unsigned n = lldpCompose(a, f);
    auto t = tlvsOf(f + 14, n - 14);
    bool found;
    EXPECT_EQ(orgValue(t, OUI_8023, 2, &found), c.dot3) << c.what;
    EXPECT_EQ(found, !c.dot3.empty()) << c.what;
    EXPECT_EQ(orgValue(t, OUI_MED, 1, &found), c.medCapsValue) << c.what;
    EXPECT_EQ(found, c.medCaps) << c.what;
    EXPECT_EQ(orgValue(t, OUI_MED, 2, &found), c.policy) << c.what;
    EXPECT_EQ(found, !c.policy.empty()) << c.what;
    EXPECT_EQ(orgValue(t, OUI_MED, 4, &found), c.medPower) << c.what;
    EXPECT_EQ(found, !c.medPower.empty()) << c.what;
    LldpNeighbour nb;
    EXPECT_TRUE(lldpParse(f + 14, n - 14, nb)) << c.what;
  }
}

TEST(Lldp, UserTlvs) {
  Bytes org = tlv(127, {0x00, 0x11, 0x22, 7, 'h', 'i'});
  Bytes descr = tlv(4, text("port"));
  struct Case {
    const char* what;
    Bytes user;
    Bytes sent;  // the TLVs between System Capabilities and End
    bool valid;
  } cases[] = {
      {"empty", {}, {}, true},
      {"org and plain entries", cat({org, descr}), cat({org, descr}), true},
      {"stops after a type-0 entry", cat({org, endTlv, descr}), org, true},
      {"entry running past the end", cat({org, {8, 20, 'x'}}), org, false},
      {"half a header", cat({descr, {8}}), descr, false},
      {"short org entry", cat({descr, tlv(127, {0, 1, 2}), org}), descr, false},
  };
  for (auto& c : cases) {
    LldpAnnounce a = sample();
    // The announcement takes a bare pointer and length, so the bytes have to stay alive until
    // lldpCompose has run.
    a.userTlvs = c.user.data();
    a.userLen = unsigned(c.user.size());
    uint8_t f[LLDP_FRAME_MAX];
    unsigned n = lldpCompose(a, f);
    auto t = tlvsOf(f + 14, n - 14);
    Bytes sent;
    bool after = false;
    for (auto& x : t) {
      // Tested before `after` is set, so System Capabilities itself is not collected. Encoding the
      // rest again with tlv() gives bytes that compare directly with the expected entries.
      if (after && x.first != 0) sent = cat({sent, tlv(x.first, x.second)});
      if (x.first == 7) after = true;
    }
    EXPECT_EQ(sent, c.sent) << c.what;
    // The two functions treat a bad entry differently: lldpCompose still sends the entries before
    // it, while userTlvsValid refuses the whole list. A type-0 entry ends the list for both and is
    // no error.
    EXPECT_EQ(userTlvsValid(c.user.data(), unsigned(c.user.size()), 2000), c.valid) << c.what;
  }
  Bytes big;
  // Each entry takes 2 + 4 + 500 = 506 bytes, so five make 2530, above the limit of 2000 given to
  // the check. Every single entry is well formed, which leaves the total size as the reason for
  // refusal.
  for (int i = 0; i < 5; i++) big = cat({big, tlv(127, cat({{0, 1, 2, 3}, Bytes(500, 'x')}))});
  EXPECT_FALSE(userTlvsValid(big.data(), unsigned(big.size()), 2000)) << "more than the room";
  LldpAnnounce a = sample();
  a.userTlvs = big.data();
  a.userLen = unsigned(big.size());
  uint8_t f[LLDP_FRAME_MAX];
  unsigned n = lldpCompose(a, f);
  EXPECT_LE(n, LLDP_FRAME_MAX);
  LldpNeighbour nb;
  // A PDU without End does not parse, so success here shows that room for the End TLV was kept.
  EXPECT_TRUE(lldpParse(f + 14, n - 14, nb)) << "entries that do not fit are left out, End still closes";
}

}  // namespace
