// VRRP advertisements: the frames an instance sends (version 2 or 3, IPv4 or
// IPv6, optionally with AH) and the checks of what its VRRP socket receives.
// Frames start with the 4-byte index of the sending VRRP device (host order),
// then the whole Ethernet frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"

namespace vrrp {

class AhReplay;

constexpr unsigned kProtoVrrp = 112;
constexpr unsigned kProtoAh = 51;
constexpr unsigned kGroup4 = 0x120000e0;  // 224.0.0.18 in network order
extern const IPAddr6 kGroup6;             // ff02::12
constexpr size_t kAhLen = 24;
constexpr size_t kMaxAddrs = 255;  // the message's address count is one byte

// What the codec needs of one instance.
struct AdvertParams {
  unsigned version = 3;   // 2 or 3
  bool ipv6 = false;      // version 3 over IPv6
  unsigned vrid = 1;
  unsigned interval = 100;  // hundredths of a second
  unsigned auth = 0;        // 0 none, 1 simple text, 2 AH (version 2 only)
  unsigned char key[16] = {};  // the password, zero-filled
  MacAddr mac{};
  unsigned primary = 0;  // own IPv4 source, network order
  IPAddr6 source6{};     // own IPv6 source (the parent's link-local address)
  vector<unsigned> vaddrs;  // virtual IPv4 addresses, network order, ascending numerically
  vector<IPAddr6> vaddrs6;  // virtual IPv6 addresses, ascending byte by byte
  int devIndex = -1;        // kernel index of the VRRP device
};

// Byte 5 of a version 2 message: whole seconds in 8 bits, at least 1.
unsigned v2IntervalByte(unsigned interval);
// The 12-bit interval field of a version 3 message: larger values go as 4095.
unsigned v3IntervalField(unsigned interval);

// Builds the advertisement frame with the given priority into frame (prefix
// included). ahSeq is the AH sequence number carried with authentication 2.
// False (frame empty) when there is nothing to send: an IPv6 instance without
// virtual addresses. At most kMaxAddrs addresses are listed.
bool composeAdvert(const AdvertParams& p, unsigned priority, uint32_t ahSeq, vector<unsigned char>& frame);

// Which IP header fields the AH ICV takes as zero. Zeroed: TOS,
// identification, flags, fragment offset, TTL and checksum. Covered: only
// TOS, flags, fragment offset and checksum, so identification and TTL are
// covered too; this is the form keepalived sends and checks, and the one we
// send. Receiving accepts either.
enum class IcvForm { Zeroed, Covered };

// The 12-byte AH ICV of an IPv4 packet (IP header, AH header, VRRP message):
// HMAC-MD5 with the 16-byte key over the packet with the ICV and the form's
// header fields taken as zero. The AH header follows the hdrLen-byte IP
// header; len must be at least hdrLen + kAhLen.
void ahIcv(const unsigned char key[16], const unsigned char* ip, size_t hdrLen, size_t len, IcvForm form,
           unsigned char icv[12]);

enum class Verdict {
  Accept,  // priority and sender are set
  Drop,    // silently
  Print,   // text is a diagnostic line for the instance's prefix
  Warn,    // text is the instance warning "received packet from <sender> <problem>"
};

struct RecvResult {
  Verdict verdict = Verdict::Drop;
  string text;
  string detail;  // with Warn: an extra diagnostic line printed first (AH checks), or empty
  unsigned priority = 0;
  unsigned sender = 0;  // IPv4 sender, network order
  IPAddr6 sender6{};
  uint32_t ahSeq = 0;  // the AH sequence number of an accepted packet
  unsigned interval = 0;  // version 3: the advertised interval (hundredths), 0 in version 2
  unsigned type = 0;      // with Warn: the message type when it was not an advertisement, else 0
};

// Checks an IPv4 datagram read from the raw socket (IP header included),
// version 2 or version 3 as p says. With AH the replay guard is consulted at
// time now (jiffies) and, when the packet is accepted, updated.
RecvResult receiveV4(const AdvertParams& p, const unsigned char* pkt, size_t n, AhReplay* replay, uint32_t now);

// Checks a version 3 message read from the IPv6 socket. hopLimit is the
// received hop limit, or -1 when the ancillary data was missing.
RecvResult receiveV6(const AdvertParams& p, const unsigned char* msg, size_t n, int hopLimit,
                     const IPAddr6& from);

// "[a, b]" of a list of addresses.
string addrList(const vector<unsigned>& a);
string addrList6(const vector<IPAddr6>& a);

}  // namespace vrrp
