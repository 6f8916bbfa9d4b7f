// The router's own discovery datagram (UDP port 5678): a little-endian
// sequence number, then entries of big-endian u16 type, u16 value length and
// the value, to the end of the payload (at most 1024 bytes).
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"

constexpr unsigned OWN_PORT = 5678;
constexpr unsigned OWN_MAX_PAYLOAD = 1024;
// Types below this are remembered on receipt; the others are skipped.
constexpr unsigned OWN_TYPES = 18;

enum OwnType : uint16_t {
  OWN_MAC = 1,
  OWN_UNPACK1 = 2,
  OWN_UNPACK2 = 3,
  OWN_UNPACK4 = 4,
  OWN_IDENTITY = 5,
  OWN_REQUEST = 6,
  OWN_VERSION = 7,
  OWN_PLATFORM = 8,
  OWN_AGRSIZE = 9,
  OWN_UPTIME = 10,
  OWN_SYSID = 11,
  OWN_BOARD = 12,
  OWN_IPV6_OPEN = 14,
  OWN_IPV6 = 15,
  OWN_IFNAME = 16,
  OWN_IPV4 = 17,
};

// What one interface says about the router.
struct OwnAnnounce {
  MacAddr mac{};
  uint32_t unpackMask = 0;  // packer entry's unpack mask (0: no entry)
  uint32_t agrSize = 0;     // packer entry's largest aggregate
  string identity, version, platform, systemId, board;
  uint32_t uptime = 0;
  bool ipv6Open = false;
  vector<IPAddr6> ipv6;  // addresses of the outermost master
  string ifName;         // master path joined by '/'
  uint32_t ipv4 = 0;     // network order; 0 = none
};

// Writes the payload for seq into out (room for OWN_MAX_PAYLOAD bytes) and
// returns its length. An entry that does not fit whole is left out and the
// next ones are still tried.
unsigned ownCompose(const OwnAnnounce& a, uint32_t seq, uint8_t* out);

// The sequence number after seq. It wraps to 1, never to 0: a 0 tells the
// neighbours that this sender has just started, and they answer at once.
uint32_t ownNextSeq(uint32_t seq);

// A received datagram: the last entry of each type below OWN_TYPES, pointing
// into the parsed buffer.
struct OwnEntry {
  const uint8_t* value = nullptr;
  unsigned len = 0;
  bool present = false;
};
struct OwnDatagram {
  uint32_t seq = 0;
  OwnEntry e[OWN_TYPES];

  bool has(unsigned t) const { return e[t].present; }
  // The text of entry t (empty when absent).
  string text(unsigned t) const;
  // The value of entry t when it is present with exactly n bytes, else null.
  const uint8_t* fixed(unsigned t, unsigned n) const;
};

// Checks and splits a payload: false when it is shorter than the sequence
// number, when an entry header does not fit or a value runs past the end.
bool ownParse(const uint8_t* p, unsigned len, OwnDatagram& out);
