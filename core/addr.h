// Network address value types: MacAddr (Ethernet), IPAddr (IPv4), IPAddr6
// (IPv6, with IPv4 held as the mapped address ::ffff:a.b.c.d) and IPPrefix6
// (an IPv6 or IPv4 prefix in one type; an IPv4 prefix of length n is the
// mapped address with length 96 + n).
//
// All four are plain bytes in network order, so they can be copied into and
// out of messages and socket addresses as they are.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/string.h"

class ostream;

// Six bytes, the first transmitted byte first.
struct MacAddr {
  unsigned char b[6];

  // The six bytes as a 48-bit number, first byte most significant.
  unsigned long long v64() const;
  // Sets the six bytes from the low 48 bits of v, most significant first.
  void assign(long long v);

  // "00:1A:2B:3C:4D:5E": upper-case hexadecimal separated by colons.
  string str() const;
  // Parses hexadecimal groups separated throughout by one of ':', '-' or '.'
  // ("00:11:22:33:44:55", "0011.2233.4455", "001122334455", "11-22", ...).
  // The text ends at len bytes or at a NUL. On failure the address is left
  // unchanged.
  bool fromStr(const char* text, unsigned len);

  // -1, 0 or 1, the bytes compared as unsigned from the first.
  int compare(const MacAddr& o) const;
  bool empty() const;
  bool isBrcast() const;

  bool operator==(const MacAddr& o) const { return compare(o) == 0; }
  bool operator!=(const MacAddr& o) const { return compare(o) != 0; }
};

// ff:ff:ff:ff:ff:ff.
extern const MacAddr macBrcast;

// An IPv4 address: one 32-bit word in network byte order. Arithmetic and
// ordering work on the host-order number.
struct IPAddr {
  unsigned addr;

  // "%u.%u.%u.%u" of the four bytes in memory order.
  string str() const;
  // Dotted decimal with 2 to 4 parts ("a.b" is a.0.0.b, "a.b.c" is a.b.0.c);
  // each part at most 255 and without leading zeros. The text ends at len
  // bytes or at a NUL. The value is written only on success.
  bool fromStr(const char* text, unsigned len);

  // Adds n to the host-order number, modulo 2^32.
  IPAddr& operator+=(int n);
  bool operator<(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const { return addr == o.addr; }
  bool operator!=(const IPAddr& o) const { return addr != o.addr; }
};

// Sixteen bytes in network order.
struct IPAddr6 {
  unsigned char b[16];

  // Sets ::ffff:a.b.c.d from an IPv4 address in network order.
  void setIPv4(unsigned addr);
  // Takes the address of an AF_INET (stored mapped) or AF_INET6 socket
  // address; any other family leaves the value unchanged.
  IPAddr6& operator=(const sockaddr& sa);

  // True for the mapped range ::ffff:0:0/96.
  bool isIPv4() const;
  // True for :: and for ::ffff:0.0.0.0.
  bool empty() const;

  // A mapped value fills sa as a zeroed sockaddr_in (16 bytes), any other as
  // a zeroed sockaddr_in6 (28 bytes). The port is stored as given, so it is
  // passed in network order.
  void initSockaddr(sockaddr_in6* sa, unsigned port) const;

  // Keeps the first n bits and clears the rest; n >= 128 changes nothing.
  void mask(unsigned n);
  // The address whose first n bits are one and the rest zero (n above 128
  // counts as 128).
  static IPAddr6 getMask(unsigned n);

  // Lower-case groups with the first longest run of two or more zero groups
  // written "::"; "::a.b.c.d" when that run is exactly the first six groups
  // and "::ffff:a.b.c.d" for a mapped address. With ipv4 set a mapped address
  // prints as plain dotted decimal.
  string str(bool ipv4) const;
  // Hexadecimal groups separated by ':', at most one "::", and a dotted IPv4
  // tail in place of the last two groups in a text with "::". The text ends
  // at len bytes or at a NUL. On failure the value may be partly written.
  bool fromStr(const char* text, unsigned len);

  bool operator==(const IPAddr6& o) const;
  bool operator!=(const IPAddr6& o) const { return !(*this == o); }
};

// Prints str(false) as one padded item (width, fill and adjustment apply).
// Defined with the streams in addr_ostream.cpp.
ostream& operator<<(ostream& os, const IPAddr6& a);

// An address and a prefix length from 0 to 128.
struct IPPrefix6 {
  IPAddr6 addr;
  unsigned length;

  // length = 96 + the leading one bits of an IPv4 netmask in network order;
  // bits after the first zero are ignored.
  void setIPv4Mask(unsigned mask);
  // The IPv4 netmask in network order for lengths 97 to 128, else 0.
  unsigned getIPv4Mask() const;

  // True when the first length bits of a equal the prefix address's.
  bool has(const IPAddr6& a) const;
  // True when o is no shorter than this prefix and its address lies in it.
  bool has(const IPPrefix6& o) const;

  // The masked address, "/" and the length; the IPv4 form and length - 96
  // for a mapped prefix when ipv4 is set. A non-empty host prefix (length
  // 128) prints without the suffix.
  string str(bool ipv4) const;
  // "addr" (length 128, or 0 for an empty address) or "addr/len" with
  // len 0 to 128. Host bits stay as written. On failure the value may be
  // partly written.
  bool fromStr(const string& text);

  bool operator==(const IPPrefix6& o) const { return length == o.length && addr == o.addr; }
  bool operator!=(const IPPrefix6& o) const { return !(*this == o); }
};
