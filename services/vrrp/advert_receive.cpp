// Checks of received advertisements, in the order that decides which problem
// a bad packet reports. Every length is checked before the bytes it covers
// are read.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/qmsg/checksum.h"
#include "services/vrrp/advert.h"
#include "services/vrrp/ah_replay.h"

namespace vrrp {

namespace {

unsigned get16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

// The cast comes before each shift because a promoted byte is a signed int, and shifting a value
// of 0x80 or more by 24 would not fit it.
uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A checksum as the two bytes it is written as, read little-endian.
unsigned wireLe(unsigned v) { return ((v & 0xff) << 8) | (v >> 8); }

string ip4(unsigned a) { return IPAddr{a}.str(); }

RecvResult make(Verdict v, string text) {
  RecvResult r;
  r.verdict = v;
  r.text = static_cast<string&&>(text);
  return r;
}

// Every text built here starts with the sender, and the verdict is Warn. Problems reported through
// make with Verdict::Print carry no sender.
RecvResult warn(const string& from, const char* problem) {
  string t("received packet from ");
  t.append(from);
  t.append(" ");
  t.append(problem);
  return make(Verdict::Warn, static_cast<string&&>(t));
}

// Only advertisements (type 1) are taken; any other type is refused.
RecvResult wrongType(const string& from, unsigned type) {
  char buf[40];
  snprintf(buf, sizeof buf, "invalid type %u", type);
  RecvResult r = warn(from, buf);
  r.type = type;
  return r;
}

// The 12-bit interval field of a version 3 message.
unsigned v3Interval(const unsigned char* m) { return (unsigned(m[4] & 0x0f) << 8) | m[5]; }

// Orders addresses held in network byte order. The configured list p.vaddrs must already be in
// this same order, because receiveV4 sorts only the received one before comparing.
bool lessHost(unsigned a, unsigned b) { return IPAddr{a} < IPAddr{b}; }

// Byte-wise order of the 16 address bytes. As with lessHost, p.vaddrs6 has to be sorted this way
// beforehand.
bool less6(const IPAddr6& a, const IPAddr6& b) { return memcmp(a.b, b.b, 16) < 0; }

// Checksum of a message with its checksum field (bytes 6-7) taken as zero.
unsigned msgChecksum(const unsigned char* m, size_t len, uint32_t sum) {
  // sum carries the partial sum of a pseudo-header, or 0 when there is none. len must be at least
  // 8, since len - 8 would otherwise wrap to a huge size; both receive functions test that first.
  sum = zl::checksumPart(m, 6, sum);
  return zl::checksumFinish(zl::checksumPart(m + 8, len - 8, sum));
}

// The sender sees one uniform text for each AH failure, while detail keeps the specific reason
// apart from it.
RecvResult authFailed(const string& from, string detail) {
  RecvResult r = warn(from, "AH authentication failed");
  r.detail = static_cast<string&&>(detail);
  return r;
}

// AH checks of a version 2 packet whose message passed everything else.
RecvResult checkAh(const AdvertParams& p, const unsigned char* ip, size_t ihl, size_t len, unsigned src,
                   AhReplay* replay, uint32_t now, const string& from) {
  // receiveV4 has already made sure that kAhLen bytes follow the IP header, so the fixed offsets
  // below need no further length test.
  const unsigned char* a = ip + ihl;
  char buf[160];
  if (a[0] != kProtoVrrp) {
    snprintf(buf, sizeof buf, "recv ah: bad nextproto: %u", a[0]);
    return authFailed(from, buf);
  }
  // The AH length field counts 32-bit words minus 2: 12 fixed bytes and a 12-byte digest make 24
  // bytes, or 6 words, which gives 4.
  if (a[1] != 4) {
    snprintf(buf, sizeof buf, "recv ah: bad len: %u != 4", a[1]);
    return authFailed(from, buf);
  }
  // The SPI is expected to equal the sender's IPv4 address. Both are copied out raw in network
  // order, so they compare without conversion, and ip4 can print the wrong one as an address.
  unsigned spi;
  memcpy(&spi, a + 4, 4);
  if (spi != src) {
    string d("recv ah: bad spi: ");
    d.append(ip4(spi));
    d.append(" != ");
    d.append(from);
    return authFailed(from, static_cast<string&&>(d));
  }
  uint32_t seq = get32(a + 8), last = 0;
  // check only looks the number up and leaves the table as it is. With a null replay the sequence
  // number is not checked at all.
  if (replay && !replay->check(src, seq, now, &last)) {
    snprintf(buf, sizeof buf, "recv ah: bad seq num: %u <= %u", seq, last);
    return authFailed(from, buf);
  }
  // The digest is computed in both IcvForm variants, and a match with either one is enough. Only
  // when both differ does the packet fail.
  unsigned char covered[12], zeroed[12];
  ahIcv(p.key, ip, ihl, len, IcvForm::Covered, covered);
  ahIcv(p.key, ip, ihl, len, IcvForm::Zeroed, zeroed);
  if (memcmp(covered, a + 12, 12) != 0 && memcmp(zeroed, a + 12, 12) != 0)
    return authFailed(from, "recv ah: bad digest");
  // The number is stored only after the digest matched. Storing it earlier would let a packet
  // without the right key push the stored number up, and the real sender's next advertisements
  // would then look like replays.
  if (replay) replay->accept(src, seq, now);
  RecvResult r;
  // The verdict is left at its default, which receiveV4 compares with Drop to learn that the
  // checks passed. Only ahSeq is handed back from here.
  r.ahSeq = seq;
  return r;
}

}  // namespace

// Two addresses give "[a, b]" and an empty list gives "[]".
string addrList(const vector<unsigned>& a) {
  string s("[");
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) s.append(", ");
    s.append(ip4(a[i]));
  }
  s.append("]");
  return s;
}

string addrList6(const vector<IPAddr6>& a) {
  string s("[");
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) s.append(", ");
    s.append(a[i].str(false));
  }
  s.append("]");
  return s;
}

// pkt starts at the IPv4 header. Drop without text is used for packets that are no concern of this
// instance, Print for packets too broken to attribute, and Warn for a sender that disagrees with
// the configuration. The AH table is touched last, so a packet refused earlier never changes it.
RecvResult receiveV4(const AdvertParams& p, const unsigned char* pkt, size_t n, AhReplay* replay, uint32_t now) {
  if (n == 0) return RecvResult{};
  if (n < 20) return make(Verdict::Print, "recv: packet too small");
  size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  size_t total = get16(pkt + 2);
  // A datagram shorter than its header says, or a header that is not one,
  // was cut: nothing in it can be trusted.
  if (ihl < 20 || total < ihl || total > n) return make(Verdict::Print, "recv: packet truncated");
  // Bytes past the datagram's own length, such as link-layer padding, are cut off here. Left in,
  // they would break the checksum and the exact length tests below.
  n = total;
  unsigned src;
  memcpy(&src, pkt + 12, 4);
  // An advertisement of our own that comes back is dropped silently, before any check could warn
  // about it.
  if (src == p.primary) return RecvResult{};
  string from = ip4(src);
  char buf[200];
  if (pkt[8] != 255) {
    snprintf(buf, sizeof buf, "ttl not 255 (%u)", pkt[8]);
    return warn(from, buf);
  }
  size_t off = ihl;
  // AH applies only to version 2 with an auth value above 1. The subtraction n - off cannot wrap,
  // because total was found to be at least ihl.
  bool ah = p.version == 2 && p.auth > 1;
  if (ah) {
    if (pkt[9] != kProtoAh) return make(Verdict::Print, "recv: not ah protocol");
    if (n - off < kAhLen) return make(Verdict::Print, "recv: ah packet too small");
    off += kAhLen;
  } else if (pkt[9] != kProtoVrrp) {
    return make(Verdict::Print, "recv: not vrrp protocol");
  }
  const unsigned char* m = pkt + off;
  size_t len = n - off;
  if (len < 8) {
    snprintf(buf, sizeof buf, "too small (%u)", unsigned(len));
    return warn(from, buf);
  }
  // The version decides which checksum rule applies, so it is compared before the checksum. A
  // different version is ignored without a warning.
  if ((m[0] >> 4) != p.version) return RecvResult{};
  unsigned count = m[3];
  if (p.version == 2) {
    // Version 2 sums the message alone, so the partial sum starts at 0.
    unsigned sum = msgChecksum(m, len, 0);
    if (sum != get16(m + 6)) {
      snprintf(buf, sizeof buf, "bad checksum (%04x != %04x)", wireLe(sum), wireLe(get16(m + 6)));
      return warn(from, buf);
    }
    // 8 header bytes, 4 per address and 8 bytes of authentication data: with 2 addresses, exactly
    // 24. This equality also bounds count for the address copy and the key comparison below.
    if (len != 16 + 4 * size_t(count)) return warn(from, "bad format");
  } else {
    // Version 3 also covers a pseudo-header of source, destination, a zero byte, protocol and
    // message length. The 8 bytes copied from offset 12 are both addresses, and two length bytes
    // suffice because total came from a 16-bit field.
    unsigned char pseudo[12] = {};
    memcpy(pseudo, pkt + 12, 8);
    pseudo[9] = pkt[9];
    pseudo[10] = (unsigned char)(len >> 8);
    pseudo[11] = (unsigned char)len;
    unsigned sum = msgChecksum(m, len, zl::checksumPart(pseudo, 12, 0));
    if (sum != get16(m + 6)) {
      snprintf(buf, sizeof buf, "bad checksum (%04x != %04x)", wireLe(get16(m + 6)), wireLe(sum));
      return warn(from, buf);
    }
    // Version 3 has no authentication data, so 2 addresses make exactly 16 bytes.
    if (len != 8 + 4 * size_t(count)) return warn(from, "bad format");
  }
  // Another virtual router on the same network is normal, so a foreign id is dropped silently.
  // This comes before the type, address and interval checks, which would otherwise warn about that
  // router's settings.
  if (m[1] != p.vrid) return RecvResult{};
  if ((m[0] & 0x0f) != 1) return wrongType(from, m[0] & 0x0f);
  vector<unsigned> got;
  got.resize(count);
  for (unsigned i = 0; i < count; ++i) memcpy(&got[i], m + 8 + 4 * i, 4);
  std::sort(got.begin(), got.end(), lessHost);
  // Sorting makes the order in the packet irrelevant, but duplicates still count: a repeated
  // address makes the sizes or the elements differ.
  bool same = got.size() == p.vaddrs.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = got[i] == p.vaddrs[i];
  if (!same) {
    string t("misconfigured IP addresses ");
    t.append(addrList(p.vaddrs));
    t.append("(my) != ");
    t.append(addrList(got));
    t.append("(received)");
    return warn(from, t.c_str());
  }
  if (p.version == 2) {
    if (m[5] != v2IntervalByte(p.interval)) {
      snprintf(buf, sizeof buf, "misconfigured interval (%u != %u)", m[5], v2IntervalByte(p.interval));
      return warn(from, buf);
    }
    if (m[4] != p.auth) return warn(from, "misconfigured authentication type");
    // The 8 authentication bytes follow the last address, and the length test for version 2
    // guarantees they are there.
    if (p.auth == 1 && memcmp(m + 8 + 4 * count, p.key, 8) != 0) return warn(from, "simple authentication failed");
  }
  RecvResult r;
  if (ah) {
    // n is the datagram length by now, so the digest covers no trailing padding. Drop here means
    // "passed"; failures arrive as Warn and are returned unchanged.
    r = checkAh(p, pkt, ihl, n, src, replay, now, from);
    if (r.verdict != Verdict::Drop) return r;
  }
  r.verdict = Verdict::Accept;
  r.priority = m[2];
  r.sender = src;
  r.sender6.setIPv4(src);
  // Version 2 carries its interval as one byte that was already matched against the configuration,
  // so only version 3 reports one. For example, bytes 0x03 0xe8 give 1000.
  if (p.version == 3) r.interval = v3Interval(m);
  return r;
}

// msg starts at the VRRP header, unlike pkt in receiveV4, so the hop limit and the sender come in
// as arguments. There is no AH and no authentication on this path.
RecvResult receiveV6(const AdvertParams& p, const unsigned char* msg, size_t n, int hopLimit,
                     const IPAddr6& from6) {
  if (n == 0) return RecvResult{};
  string from = from6.str(false);
  char buf[200];
  if (hopLimit != 255) {
    // A negative hopLimit also fails the test above and is printed as 0.
    snprintf(buf, sizeof buf, "hoplimit not 255 (%u)", hopLimit < 0 ? 0u : unsigned(hopLimit));
    return warn(from, buf);
  }
  if (n < 8) {
    snprintf(buf, sizeof buf, "too small (%u)", unsigned(n));
    return warn(from, buf);
  }
  if ((msg[0] >> 4) != 3) return RecvResult{};
  // Pseudo-header: source, destination, 32-bit length, three zero bytes and the next header. No
  // destination is passed in, so the sum assumes the message was sent to kGroup6.
  unsigned char pseudo[40] = {};
  memcpy(pseudo, from6.b, 16);
  memcpy(pseudo + 16, kGroup6.b, 16);
  pseudo[32] = (unsigned char)(n >> 24);
  pseudo[33] = (unsigned char)(n >> 16);
  pseudo[34] = (unsigned char)(n >> 8);
  pseudo[35] = (unsigned char)n;
  pseudo[39] = (unsigned char)kProtoVrrp;
  unsigned sum = msgChecksum(msg, n, zl::checksumPart(pseudo, 40, 0));
  if (sum != get16(msg + 6)) {
    snprintf(buf, sizeof buf, "bad checksum (%04x != %04x)", wireLe(get16(msg + 6)), wireLe(sum));
    return warn(from, buf);
  }
  unsigned count = msg[3];
  // Each address takes 16 bytes, so one address means exactly 24. The test must precede the copy
  // loop, which relies on count alone.
  if (n != 8 + 16 * size_t(count)) {
    snprintf(buf, sizeof buf, "recv: bad vrrp format %u %u", unsigned(n), count);
    return make(Verdict::Print, buf);
  }
  if (msg[1] != p.vrid) return RecvResult{};
  if ((msg[0] & 0x0f) != 1) return wrongType(from, msg[0] & 0x0f);
  vector<IPAddr6> got;
  got.resize(count);
  for (unsigned i = 0; i < count; ++i) memcpy(got[i].b, msg + 8 + 16 * i, 16);
  std::sort(got.begin(), got.end(), less6);
  bool same = got.size() == p.vaddrs6.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = got[i] == p.vaddrs6[i];
  if (!same) {
    string t("misconfigured IP addresses ");
    t.append(addrList6(p.vaddrs6));
    t.append("(my) != ");
    t.append(addrList6(got));
    t.append("(received)");
    return warn(from, t.c_str());
  }
  RecvResult r;
  r.verdict = Verdict::Accept;
  r.priority = msg[2];
  r.sender6 = from6;
  r.interval = v3Interval(msg);
  return r;
}

}  // namespace vrrp
