/*
 * Writes and reads the sequence number and the type-length-value entries behind it. Composer
 * appends entries and skips those that do not fit; ownParse records pointers into the received
 * buffer, so that buffer must outlive the OwnDatagram and its text() and fixed() calls.
 */
#include "services/discovery/own_proto.h"

#include "services/discovery/bytes.h"

namespace {

struct Composer {
  uint8_t* out;
  unsigned len = 4;

  void add(uint16_t type, const void* value, unsigned n) {
    // The 4 is the entry header: at len 1000 a 20-byte value just fills the 1024 bytes, and one of
    // 21 is left out with len unchanged.
    if (n > 0xffff || len + 4 + n > OWN_MAX_PAYLOAD) return;
    putBe16(out + len, type);
    putBe16(out + len + 2, uint16_t(n));
    if (n) memcpy(out + len + 4, value, n);
    len += 4 + n;
  }
  void add(uint16_t type, const string& s) { add(type, s.data(), s.size()); }
  void addLe32(uint16_t type, uint32_t v) {
    uint8_t b[4];
    putLe32(b, v);
    add(type, b, 4);
  }
};

}  // namespace

uint32_t ownNextSeq(uint32_t seq) { return seq == 0xFFFFFFFFu ? 1 : seq + 1; }

unsigned ownCompose(const OwnAnnounce& a, uint32_t seq, uint8_t* out) {
  Composer c{out};
  putLe32(out, seq);
  if (!a.mac.empty()) c.add(OWN_MAC, a.mac.b, 6);
  if (a.unpackMask & 1) c.add(OWN_UNPACK1, nullptr, 0);
  if (a.unpackMask & 2) c.add(OWN_UNPACK2, nullptr, 0);
  if (a.unpackMask & 4) c.add(OWN_UNPACK4, nullptr, 0);
  // The aggregate size means something only along with an unpack entry.
  if (a.unpackMask) c.addLe32(OWN_AGRSIZE, a.agrSize);
  c.add(OWN_IDENTITY, a.identity);
  c.add(OWN_VERSION, a.version);
  c.add(OWN_PLATFORM, a.platform);
  c.addLe32(OWN_UPTIME, a.uptime);
  c.add(OWN_SYSID, a.systemId);
  c.add(OWN_BOARD, a.board);
  uint8_t open = a.ipv6Open ? 1 : 0;
  c.add(OWN_IPV6_OPEN, &open, 1);
  for (const IPAddr6& x : a.ipv6) c.add(OWN_IPV6, x.b, 16);
  c.add(OWN_IFNAME, a.ifName);
  if (a.ipv4) c.add(OWN_IPV4, &a.ipv4, 4);
  return c.len;
}

string OwnDatagram::text(unsigned t) const {
  if (t >= OWN_TYPES || !e[t].present) return string();
  return string(reinterpret_cast<const char*>(e[t].value), e[t].len);
}

const uint8_t* OwnDatagram::fixed(unsigned t, unsigned n) const {
  if (t >= OWN_TYPES || !e[t].present || e[t].len != n) return nullptr;
  return e[t].value;
}

bool ownParse(const uint8_t* p, unsigned len, OwnDatagram& out) {
  // Clears what an earlier parse left. After a false return, entries read before the bad one are
  // still filled in, so callers must check the result.
  out = OwnDatagram();
  if (len < 4) return false;
  out.seq = getLe32(p);
  unsigned pos = 4;
  while (pos < len) {
    if (len - pos < 4) return false;
    unsigned type = getBe16(p + pos), n = getBe16(p + pos + 2);
    // pos never passes len, and the check above ensures 4 bytes remain, so this subtraction cannot
    // wrap. With 10 bytes left, n may be at most 6.
    if (n > len - pos - 4) return false;
    if (type < OWN_TYPES) {
      out.e[type].value = p + pos + 4;
      out.e[type].len = n;
      out.e[type].present = true;
    }
    pos += 4 + n;
  }
  return true;
}
