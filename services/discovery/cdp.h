// CDP version 1 frames: 802.3 length, LLC/SNAP, the CDP header with its
// checksum, and TLVs whose length counts their 4-byte header.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"

// 802.3 header and the largest value area (LLC/SNAP, CDP header, TLVs).
constexpr unsigned CDP_FRAME_MAX = 14 + 2034;
extern const MacAddr cdpMulticast;  // 01:00:0c:cc:cc:cc

struct CdpAnnounce {
  MacAddr src{};
  string identity, portId, version, platform;
  uint32_t ipv4 = 0;  // network order; 0 = no Addresses TLV
};

// Writes the frame (room for CDP_FRAME_MAX) and returns its length; a TLV
// that does not fit is left out.
unsigned cdpCompose(const CdpAnnounce& a, uint8_t* out);

// The Internet checksum of a CDP part, with the odd-length rule of CDP
// senders: a last byte b counts as the word 00 b when below 0x80, else as
// ff (b - 1). Stored big-endian; a part that holds its own checksum sums to 0.
uint16_t cdpChecksum(const uint8_t* p, unsigned len);

enum class CdpError {
  None,
  LengthMismatch,    // captured less than the 802.3 length says
  TooSmall,          // 802.3 length of 11 or less
  Ignored,           // checksum or version mismatch: dropped without a word
  IncompleteHeader,  // a TLV header cut off
  IncompleteData,    // a TLV running past the end
};

struct CdpNeighbour {
  MacAddr src{};
  uint8_t ttl = 0;
  string identity, version, platform, portId;
  uint32_t ipv4 = 0;     // network order; 0 without a usable Addresses TLV
  int shortTag = -1;     // the length of a TLV of 3 or less that ended the walk
};

// Reads a frame of len captured bytes.
CdpError cdpParse(const uint8_t* frame, unsigned len, CdpNeighbour& out);
