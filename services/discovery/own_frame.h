// The IPv4 broadcast frame that carries the own discovery datagram, built
// whole by the program, and the checks on one that arrives.
#pragma once

#include <stdint.h>

#include "core/addr.h"

// Room for the largest frame: Ethernet header, IPv4 and UDP headers, payload.
constexpr unsigned OWN_FRAME_MAX = 14 + 28 + 1024;

// Writes payload (n bytes, at most 1024) as a UDP datagram from port 5678 to
// 255.255.255.255:5678 from src (network order), with an Ethernet header from
// mac to the broadcast address in front when ethernet is set. Returns the
// frame length.
unsigned ownBuildFrame(const uint8_t* payload, unsigned n, uint32_t src, bool ethernet,
                       const MacAddr& mac, uint8_t* out);

enum class OwnFrameError { None, NoIpHeader, BadIpHeader, TooShort };

// Where the datagram of a received frame lies. The source MAC is zero
// without Ethernet framing.
struct OwnFrame {
  MacAddr srcMac{};
  uint32_t srcIp = 0;  // network order
  const uint8_t* payload = nullptr;
  unsigned len = 0;
};

// Finds the UDP payload of a frame of len captured bytes: fewer than 20
// bytes after the link header, a total length above what was captured, or no
// UDP data within the total length fail with the matching error.
OwnFrameError ownReadFrame(const uint8_t* frame, unsigned len, bool ethernet, OwnFrame& out);
