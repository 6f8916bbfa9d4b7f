// Text forms, parsers and bit operations of the address types.
#include "core/addr.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// Converts MAC, IPv4 and IPv6 addresses between text and bytes, and compares and masks them.
// Addresses are held in network byte order; arithmetic and ordering go through host order first.
// An IPv4 address inside IPAddr6 has the mapped form ::ffff:a.b.c.d, so an IPv4 prefix length is
// stored with 96 added. The address parsers stop at len bytes or the first NUL, build their result
// in locals and write the member only on success, so a refused text leaves the old address in
// place. The helpers in the unnamed namespace do the formatting and the prefix work for the
// classes.
const MacAddr macBrcast = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

namespace {

// Length of a text that ends at len bytes or at the first NUL.
unsigned textLength(const char* text, unsigned len) {
  // A null text counts as empty, which the parsers then refuse.
  if (!text)
    return 0;
  const void* nul = memchr(text, 0, len);
  return nul ? static_cast<unsigned>(static_cast<const char*>(nul) - text) : len;
}

// Returns -1 for anything but a hex digit; the parsers use that to find the end of a group.
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

unsigned hostOrder(unsigned netOrder) { return ntohl(netOrder); }

// Writes "a.b.c.d" of four bytes; returns the length (at most 15).
unsigned formatDotted(const unsigned char* p, char* out) {
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i)
      out[n++] = '.';
    unsigned v = p[i];
    // The tests look at the whole value, not the digit, so an inner zero stays: 205 gives 2, 0, 5,
    // while 7 gives one digit.
    if (v >= 100)
      out[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10)
      out[n++] = static_cast<char>('0' + v / 10 % 10);
    out[n++] = static_cast<char>('0' + v % 10);
  }
  return n;
}

// Writes a 16-bit group as "%x"; returns the length.
unsigned formatGroup(unsigned v, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  unsigned n = 0;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 15;
    // Leading zeros are skipped, but the last digit is always written, so 0 gives "0" and 0x0db8
    // gives "db8".
    if (d || started || shift == 0) {
      out[n++] = kDigits[d];
      started = true;
    }
  }
  return n;
}

// Writes the text of an IPv6 address (see IPAddr6::str); returns the length
// (at most 45).
unsigned formatIPv6(const IPAddr6& a, bool ipv4, char* out) {
  // With ipv4 set, a mapped address prints as plain dotted text. Otherwise the longest zero run
  // becomes "::", and the last four bytes print dotted where the address starts with six zero
  // groups or is mapped.
  const unsigned char* b = a.b;
  if (ipv4 && a.isIPv4())
    return formatDotted(b + 12, out);

  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];

  // The first longest run of at least two zero groups.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && !groups[j])
      ++j;
    // Strictly longer, so of two equal runs the first one wins.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is printed as 0. Resetting both values also keeps the tests in the output
  // loop from matching any group.
  if (bestLen < 2) {
    bestStart = -1;
    bestLen = 0;
  }

  unsigned n = 0;
  // Exactly six, so group 6 is not zero: "::1" has a run of seven and "::" of eight, and both go
  // through the general loop.
  if (bestStart == 0 && bestLen == 6) {
    out[n++] = ':';
    out[n++] = ':';
    return n + formatDotted(b + 12, out + n);
  }
  if (bestStart == 0 && bestLen == 5 && groups[5] == 0xffff) {
    memcpy(out, "::ffff:", 7);
    n = 7;
    return n + formatDotted(b + 12, out + n);
  }
  // For 2001:db8::1 the run starts at 2 with length 5: "2001", ":db8", "::", then i jumps to 7.
  // Group 7 follows the run directly and gets no further colon, since "::" already separates it.
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out[n++] = ':';
      out[n++] = ':';
      i += bestLen - 1;
      continue;
    }
    if (i && i != bestStart + bestLen)
      out[n++] = ':';
    n += formatGroup(groups[i], out + n);
  }
  return n;
}

// The first n bits one, the rest zero (n at most 128).
void prefixMask(unsigned n, unsigned char out[16]) {
  // For n = 20, two bytes are 0xff, the third is 0xff00 >> 4 cut to 0xf0, and the rest are zero.
  // At n = 128 the remainder is 0, so out[16] is never touched.
  if (n > 128)
    n = 128;
  unsigned full = n / 8;
  memset(out, 0xff, full);
  memset(out + full, 0, 16 - full);
  if (n % 8)
    out[full] = static_cast<unsigned char>(0xff00 >> (n % 8));
}

// Whether the first n bits of x and y are equal.
bool samePrefix(const unsigned char* x, const unsigned char* y, unsigned n) {
  // Compares the whole bytes first, then only the top n % 8 bits of the next one. With n = 0
  // everything matches.
  if (n > 128)
    n = 128;
  unsigned full = n / 8;
  if (memcmp(x, y, full) != 0)
    return false;
  if (n % 8 == 0)
    return true;
  unsigned char m = static_cast<unsigned char>(0xff00 >> (n % 8));
  return ((x[full] ^ y[full]) & m) == 0;
}

}  // namespace

// ---- MacAddr ----

unsigned long long MacAddr::v64() const {
  // The first byte ends up most significant, so 00:00:00:00:01:02 gives 258.
  unsigned long long v = 0;
  for (unsigned char c : b)
    v = v << 8 | c;
  return v;
}

// The reverse of v64: fills from the last byte backwards and drops whatever lies above 48 bits.
void MacAddr::assign(long long v) {
  unsigned long long u = static_cast<unsigned long long>(v);
  for (int i = 5; i >= 0; --i) {
    b[i] = static_cast<unsigned char>(u);
    u >>= 8;
  }
}

string MacAddr::str() const {
  static const char kDigits[] = "0123456789ABCDEF";
  // Six digit pairs and five colons make exactly 17 characters; there is no terminator, so the
  // length is passed along.
  char out[17];
  for (int i = 0; i < 6; ++i) {
    out[3 * i] = kDigits[b[i] >> 4];
    out[3 * i + 1] = kDigits[b[i] & 15];
    if (i < 5)
      out[3 * i + 2] = ':';
  }
  return string(out, sizeof out);
}

// Accepts one to six hex groups split by ':', '-' or '.', and requires exactly six bytes in the
// end.
bool MacAddr::fromStr(const char* text, unsigned len) {
  unsigned n = textLength(text, len);
  if (n == 0)
    return false;

  // Split into groups; one kind of separator throughout, no empty group.
  unsigned starts[6], lengths[6];
  unsigned groups = 0;
  char sep = 0;
  unsigned i = 0;
  while (true) {
    unsigned start = i;
    while (i < n && hexValue(text[i]) >= 0)
      ++i;
    if (i == start || groups == 6)
      return false;
    starts[groups] = start;
    lengths[groups] = i - start;
    ++groups;
    if (i == n)
      break;
    char c = text[i];
    if (c != ':' && c != '-' && c != '.')
      return false;
    if (sep && c != sep)
      return false;
    sep = c;
    ++i;
    if (i == n)
      return false;  // trailing separator
  }

  // Bytes expected per group, indexed by the number of groups: one group holds all 6, two hold 3
  // each, three hold 2 each, and from four on each holds 1.
  static const unsigned kGroupSize[7] = {0, 1, 3, 2, 1, 1, 1};
  const unsigned size = kGroupSize[groups];
  unsigned char out[6];
  unsigned filled = 0;
  for (unsigned g = 0; g < groups; ++g) {
    unsigned remain = 6 - filled;
    if (remain == 0)
      return false;
    unsigned bytes = (lengths[g] + 1) / 2;
    // Dotted groups may not exceed their expected size. Other groups may take whatever room is
    // left, which also keeps out from overflowing.
    unsigned limit = sep == '.' && size < remain ? size : remain;
    if (bytes > limit)
      return false;
    // Short groups are filled with leading zero bytes, so "123456" becomes 00:00:00:12:34:56.
    // Dotted groups get no filling, so a short one fails the final count.
    if (sep != '.') {
      unsigned padTo = size < remain ? size : remain;
      while (bytes < padTo) {
        out[filled++] = 0;
        --padTo;
      }
    }
    const char* p = text + starts[g];
    // Digits are taken in pairs from the left; a last digit without a partner forms a byte of its
    // own, so "5" gives 05.
    for (unsigned k = 0; k < lengths[g]; k += 2) {
      int hi = hexValue(p[k]);
      out[filled++] = static_cast<unsigned char>(
          k + 1 < lengths[g] ? hi << 4 | hexValue(p[k + 1]) : hi);
    }
  }
  if (filled != 6)
    return false;
  memcpy(b, out, 6);
  return true;
}

// Reduces the memcmp result to -1, 0 or 1, with the first byte weighing most.
int MacAddr::compare(const MacAddr& o) const {
  int r = memcmp(b, o.b, 6);
  return (r > 0) - (r < 0);
}

bool MacAddr::empty() const {
  static const unsigned char kZero[6] = {};
  return memcmp(b, kZero, 6) == 0;
}

bool MacAddr::isBrcast() const { return memcmp(b, macBrcast.b, 6) == 0; }

// ---- IPAddr ----

string IPAddr::str() const {
  char out[16];
  unsigned n = formatDotted(reinterpret_cast<const unsigned char*>(&addr), out);
  return string(out, n);
}

bool IPAddr::fromStr(const char* text, unsigned len) {
  unsigned n = textLength(text, len);
  unsigned parts[4];
  unsigned count = 0;
  unsigned i = 0;
  while (true) {
    unsigned start = i, v = 0;
    // Reading up to four digits lets the check below see and refuse a part that is too long, while
    // v can't overflow.
    while (i < n && text[i] >= '0' && text[i] <= '9' && i - start < 4) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    unsigned digits = i - start;
    // A leading zero is refused, so "010" can't be taken for octal; a plain "0" is fine.
    if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && text[start] == '0'))
      return false;
    if (count == 4)
      return false;
    parts[count++] = v;
    if (i == n)
      break;
    if (text[i] != '.')
      return false;
    ++i;
    if (i == n)
      return false;  // trailing '.'
  }
  unsigned char out[4];
  switch (count) {
    case 2:
      out[0] = static_cast<unsigned char>(parts[0]);
      out[1] = out[2] = 0;
      out[3] = static_cast<unsigned char>(parts[1]);
      break;
    case 3:
      out[0] = static_cast<unsigned char>(parts[0]);
      out[1] = static_cast<unsigned char>(parts[1]);
      out[2] = 0;
      out[3] = static_cast<unsigned char>(parts[2]);
      break;
    case 4:
      for (int k = 0; k < 4; ++k)
        out[k] = static_cast<unsigned char>(parts[k]);
      break;
    default:
      return false;  // a lone number
  }
  memcpy(&addr, out, 4);
  return true;
}

IPAddr& IPAddr::operator+=(int n) {
  addr = htonl(hostOrder(addr) + static_cast<unsigned>(n));
  return *this;
}

bool IPAddr::operator<(const IPAddr& o) const { return hostOrder(addr) < hostOrder(o.addr); }

// ---- IPAddr6 ----

void IPAddr6::setIPv4(unsigned a) {
  memset(b, 0, 10);
  b[10] = b[11] = 0xff;
  memcpy(b + 12, &a, 4);
}

// Any family other than AF_INET and AF_INET6 leaves the address unchanged. For AF_INET6, sa must
// be the start of a full sockaddr_in6, because the bytes read reach beyond a plain sockaddr.
IPAddr6& IPAddr6::operator=(const sockaddr& sa) {
  if (sa.sa_family == AF_INET) {
    unsigned a;
    memcpy(&a, reinterpret_cast<const char*>(&sa) + offsetof(sockaddr_in, sin_addr), 4);
    setIPv4(a);
  } else if (sa.sa_family == AF_INET6) {
    memcpy(b, reinterpret_cast<const char*>(&sa) + offsetof(sockaddr_in6, sin6_addr), 16);
  }
  return *this;
}

bool IPAddr6::isIPv4() const {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(b, kMapped, 12) == 0;
}

bool IPAddr6::empty() const {
  static const unsigned char kZero[16] = {};
  if (memcmp(b + 12, kZero, 4) != 0)
    return false;
  return memcmp(b, kZero, 12) == 0 || isIPv4();
}

// A mapped address is written as a sockaddr_in into the same storage, so the caller has to go by
// the family. port is stored without conversion and must already be in network byte order.
void IPAddr6::initSockaddr(sockaddr_in6* sa, unsigned port) const {
  if (isIPv4()) {
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(sa);
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = static_cast<in_port_t>(port);
    memcpy(&sin->sin_addr, b + 12, 4);
  } else {
    memset(sa, 0, sizeof *sa);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = static_cast<in_port_t>(port);
    memcpy(&sa->sin6_addr, b, 16);
  }
}

// n counts over all 128 bits, so a /24 of a mapped IPv4 address is mask(120).
void IPAddr6::mask(unsigned n) {
  if (n >= 128)
    return;
  unsigned char m[16];
  prefixMask(n, m);
  for (int i = 0; i < 16; ++i)
    b[i] &= m[i];
}

IPAddr6 IPAddr6::getMask(unsigned n) {
  IPAddr6 r;
  prefixMask(n, r.b);
  return r;
}

string IPAddr6::str(bool ipv4) const {
  char out[48];
  unsigned n = formatIPv6(*this, ipv4, out);
  return string(out, n);
}

// Collects the groups in order and remembers in gap where "::" stood; the zeros are put in at the
// end.
bool IPAddr6::fromStr(const char* text, unsigned len) {
  unsigned n = textLength(text, len);
  if (n == 0)
    return false;
  unsigned groups[8];
  unsigned count = 0;
  int gap = -1;  // number of groups written before "::"
  unsigned i = 0;
  // A leading colon is valid only as part of "::".
  if (text[0] == ':') {
    if (n < 2 || text[1] != ':')
      return false;
    gap = 0;
    i = 2;
  }
  while (i < n) {
    unsigned start = i, v = 0;
    int d;
    while (i < n && (d = hexValue(text[i])) >= 0) {
      v = v << 4 | static_cast<unsigned>(d);
      if (v > 0xffff)
        return false;
      ++i;
    }
    if (i == start)
      return false;
    if (i < n && text[i] == '.') {
      // A dotted IPv4 tail to the end of the text, in place of two groups.
      IPAddr v4;
      // A dotted tail needs an earlier "::" and at most five groups before it. The digits already
      // read as hex are parsed again from start as decimal.
      if (gap < 0 || count + 2 > 7 || !v4.fromStr(text + start, n - start))
        return false;
      unsigned h = hostOrder(v4.addr);
      groups[count++] = h >> 16;
      groups[count++] = h & 0xffff;
      break;
    }
    if (count == 8)
      return false;
    groups[count++] = v;
    if (i == n)
      break;
    if (text[i] != ':')
      return false;
    ++i;
    if (i < n && text[i] == ':') {
      if (gap >= 0)
        return false;  // a second "::"
      gap = static_cast<int>(count);
      ++i;
    } else if (i == n) {
      return false;  // trailing single ':'
    }
  }
  // Without "::" all eight groups must be there; with it at most seven, so that it stands for at
  // least one zero group.
  if (gap < 0 ? count != 8 : count > 7)
    return false;

  unsigned before = gap < 0 ? count : static_cast<unsigned>(gap);
  unsigned after = count - before;
  memset(b, 0, 16);
  for (unsigned k = 0; k < before; ++k) {
    b[2 * k] = static_cast<unsigned char>(groups[k] >> 8);
    b[2 * k + 1] = static_cast<unsigned char>(groups[k]);
  }
  for (unsigned k = 0; k < after; ++k) {
    unsigned pos = 8 - after + k;
    b[2 * pos] = static_cast<unsigned char>(groups[before + k] >> 8);
    b[2 * pos + 1] = static_cast<unsigned char>(groups[before + k]);
  }
  return true;
}

bool IPAddr6::operator==(const IPAddr6& o) const { return memcmp(b, o.b, 16) == 0; }

// ---- IPPrefix6 ----

void IPPrefix6::setIPv4Mask(unsigned m) {
  unsigned h = hostOrder(m);
  unsigned ones = 0;
  while (ones < 32 && (h & (0x80000000u >> ones)))
    ++ones;
  length = 96 + ones;
}

// The reverse of setIPv4Mask: 120 gives 255.255.255.0. 32 bits are handled apart, as shifting by
// the full width is undefined; a length outside 97 to 128 gives 0.
unsigned IPPrefix6::getIPv4Mask() const {
  if (length <= 96 || length > 128)
    return 0;
  unsigned bits = length - 96;
  return htonl(bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits));
}

bool IPPrefix6::has(const IPAddr6& a) const { return samePrefix(a.b, addr.b, length); }

// The other prefix must be at least as long: a /8 can contain a /16, but never the reverse.
bool IPPrefix6::has(const IPPrefix6& o) const { return o.length >= length && has(o.addr); }

string IPPrefix6::str(bool ipv4) const {
  IPAddr6 masked = addr;
  masked.mask(length);
  char out[64];
  unsigned n = formatIPv6(masked, ipv4, out);
  // A single host prints without a length. An empty address keeps its "/128", because fromStr
  // reads one without a slash as length 0.
  if (length == 128 && !masked.empty())
    return string(out, n);
  // The IPv4 length only when the masked address is mapped, which needs a
  // length of 96 or more; a shorter one prints in the IPv6 form it has.
  unsigned shown = ipv4 && masked.isIPv4() ? length - 96 : length;
  out[n++] = '/';
  char digits[12];
  unsigned d = 0;
  // Digits come out lowest first and are then copied in reverse; do-while makes a length of 0
  // print as "0".
  do {
    digits[d++] = static_cast<char>('0' + shown % 10);
    shown /= 10;
  } while (shown);
  while (d)
    out[n++] = digits[--d];
  return string(out, n);
}

bool IPPrefix6::fromStr(const string& text) {
  const char* p = text.data();
  unsigned n = textLength(p, static_cast<unsigned>(text.size()));
  const char* slash = nullptr;
  for (unsigned i = n; i > 0; --i) {
    if (p[i - 1] == '/') {
      slash = p + i - 1;
      break;
    }
  }
  if (!slash) {
    if (!addr.fromStr(p, n))
      return false;
    length = addr.empty() ? 0 : 128;
    return true;
  }
  const char* num = slash + 1;
  const char* end = p + n;
  // strtoul would accept a minus sign and negate the value, so it is refused here.
  if (num == end || *num == '-')
    return false;
  if (!addr.fromStr(p, static_cast<unsigned>(slash - p)))
    return false;
  // strtoul stops at a NUL at the latest, so a number that ends the text
  // never reads past it.
  char* stop = nullptr;
  unsigned long v = strtoul(num, &stop, 10);
  // Refuses anything left after the digits. A number too large for strtoul comes back as its
  // maximum and fails the 128 limit.
  if (stop != end || stop == num || v > 128)
    return false;
  length = static_cast<unsigned>(v);
  return true;
}
