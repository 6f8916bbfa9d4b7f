/*
 * Builds and reads LLDP frames. lldpCompose writes the Ethernet header and lets LldpBuilder append
 * TLVs in order of importance: the three mandatory ones first, user TLVs last, so that when space
 * runs out the later ones are dropped. lldpParse walks the same framing from byte 14 on, checking
 * each length before touching the value. It fills out as it goes, so after a false return out may
 * be half filled and must not be used.
 */
#include "services/discovery/lldp.h"

#include "services/discovery/bytes.h"
#include "services/discovery/lldp_user.h"

const MacAddr lldpMulticast = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}};

namespace {

// The length byte counts the family byte too: IPv4 gives 5, 1, four address bytes, 2 (the id is an
// interface index), four id bytes and an empty OID, 12 in all. IPv6 takes 24, exactly filling v.
void addMgmt(LldpBuilder& b, const void* addr, unsigned n, uint8_t family, uint32_t ifId) {
  uint8_t v[24];
  v[0] = uint8_t(n + 1);
  v[1] = family;
  memcpy(v + 2, addr, n);
  v[2 + n] = 2;
  putBe32(v + 3 + n, ifId);
  v[7 + n] = 0;
  b.add(8, v, n + 8);
}

void addText(LldpBuilder& b, unsigned type, const string& s) {
  // The builder refuses a longer value outright, so clipping keeps the start of the text instead
  // of losing the TLV.
  b.add(type, s.data(), s.size() > LLDP_TLV_MAX_VALUE ? LLDP_TLV_MAX_VALUE : s.size());
}

string textOf(const uint8_t* p, unsigned n) { return string(reinterpret_cast<const char*>(p), n); }

}  // namespace

unsigned lldpCompose(const LldpAnnounce& a, uint8_t* out) {
  memcpy(out, a.dst.b, 6);
  memcpy(out + 6, a.src.b, 6);
  putBe16(out + 12, LLDP_ETHERTYPE);
  LldpBuilder b{out + 14};
  uint8_t chassis[7] = {4};
  memcpy(chassis + 1, a.chassis.b, 6);
  b.add(1, chassis, 7);
  string port("\x05", 1);
  port += a.portId;
  addText(b, 2, port);
  uint8_t ttl[2] = {0, 120};
  b.add(3, ttl, 2);
  addText(b, 5, a.identity);
  string descr = a.platform;
  descr += " Ombrelix ";
  descr += a.version;
  descr += " ";
  descr += a.board;
  addText(b, 6, descr);
  if (a.ipv4) {
    addMgmt(b, &a.ipv4, 4, 1, a.ifId);
    for (uint32_t x : a.moreIpv4)
      if (x != a.ipv4) addMgmt(b, &x, 4, 1, a.ifId);
  }
  for (const IPAddr6& x : a.ipv6) addMgmt(b, x.b, 16, 2, a.ifId);
  uint8_t caps[4];
  putBe16(caps, a.caps);
  putBe16(caps + 2, a.enabledCaps);
  b.add(7, caps, 4);
  addPowerTlvs(a.power, a.voiceVlan, b);
  if (a.userTlvs) addUserTlvs(a.userTlvs, a.userLen, b);
  // end() needs no room check because add() always holds back two bytes.
  b.end();
  return 14 + b.len;
}

bool lldpParse(const uint8_t* pdu, unsigned len, LldpNeighbour& out) {
  out = LldpNeighbour();
  bool chassis = false, port = false, ttl = false, end = false;
  string chassisName, portName, portDescr;
  bool haveChassisName = false, havePortName = false, haveV4 = false, haveV6 = false;
  unsigned pos = 0, index = 0;
  while (!end) {
    // pos never exceeds len, so the unsigned subtraction cannot wrap.
    if (len - pos < 2) return false;
    unsigned type = pdu[pos] >> 1, n = unsigned(pdu[pos] & 1) << 8 | pdu[pos + 1];
    const uint8_t* v = pdu + pos + 2;
    if (n > len - pos - 2) return false;
    pos += 2 + n;
    // Chassis ID, Port ID and Time To Live come first, in this order.
    if (index < 3 && type != index + 1) return false;
    ++index;
    switch (type) {
      case 0: end = true; break;
      case 1:
        // A subtype and at least one byte of ID; subtype 0 is reserved.
        if (n < 2 || v[0] == 0) return false;
        chassis = true;
        // Only the interface alias and interface name subtypes hold text usable as a name; a MAC
        // address, for one, does not.
        if (n > 1 && (v[0] == 2 || v[0] == 6) && !haveChassisName) {
          chassisName = textOf(v + 1, n - 1);
          haveChassisName = true;
        }
        break;
      case 2:
        port = true;
        if (n >= 1 && (v[0] == 1 || v[0] == 5) && !havePortName) {
          portName = textOf(v + 1, n - 1);
          havePortName = true;
        }
        break;
      case 3:
        if (n != 2) return false;
        ttl = true;
        out.ttl = getBe16(v);
        break;
      case 4: portDescr = textOf(v, n); break;
      case 5: out.identity = textOf(v, n); break;
      case 6: out.sysDescr = textOf(v, n); break;
      case 7:
        if (n == 4) {
          out.caps = getBe16(v);
          out.enabledCaps = getBe16(v + 2);
        }
        break;
      case 8:
        // The first address of each family wins. The length byte includes the family, hence 5 for
        // four address bytes and 17 for sixteen.
        if (!haveV4 && n > 5 && v[0] == 5 && v[1] == 1) {
          memcpy(&out.ipv4, v + 2, 4);
          haveV4 = true;
        } else if (!haveV6 && n > 17 && v[0] == 17 && v[1] == 2) {
          memcpy(out.ipv6.b, v + 2, 16);
          haveV6 = true;
        }
        break;
      case 127:
        if (n < 4) return false;
        if (memcmp(v, OUI_MED, 3) == 0) {
          if (v[3] == 1 && n == 7) out.medCaps = getBe16(v + 4);
          if (v[3] == 2) out.policySeen = true;
          if (v[3] == 4 && n >= 7) {
            out.hasMedPower = true;
            out.reqMed = getBe16(v + 5);
          }
        } else if (memcmp(v, OUI_8023, 3) == 0 && v[3] == 2 && n >= 12) {
          out.has8023Power = true;
          out.req8023 = getBe16(v + 8);
        }
        break;
      default: break;
    }
  }
  if (!chassis || !port || !ttl) return false;
  out.pduLen = pos;
  out.ipv6Known = haveV6 && !out.ipv6.empty();
  if (haveChassisName)
    out.ifName = chassisName;
  else if (havePortName)
    out.ifName = portName;
  else
    out.ifName = portDescr;
  return true;
}
