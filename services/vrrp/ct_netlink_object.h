// The in-memory conntrack entry and expectation, and their conversion to and
// from ctnetlink attributes (attribute numbers as the kernel defines them).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/addr.h"
#include "services/vrrp/ct_netlink_attr.h"

namespace vrrp {

// Kinds of message an object is written for.
enum CtMsgKind : unsigned { CT_NEW = 0, CT_UPDATE = 1, CT_DELETE = 2, CT_ORIG_ONLY = 3 };

// Object state flags.
constexpr unsigned kObjDeleted = 0x1, kObjAcked = 0x2, kObjQueued = 0x4, kObjAsked = 0x100;

// One direction of a connection. For ICMP and ICMPv6, port[0] is the id and
// port[1] holds type (high byte) and code (low byte).
struct CtTuple {
  IPAddr6 src{}, dst{};
  uint8_t family = 0;  // 2 IPv4, 10 IPv6, 0 unset
  uint8_t proto = 0;
  uint16_t zone = 0;
  uint16_t port[2] = {0, 0};

  static constexpr size_t kKeySize = 40;
  // The bytes the master's table is ordered by.
  void key(uint8_t out[kKeySize]) const;
  bool ipv4() const { return family == 2; }
  bool ip() const { return family == 2 || family == 10; }
};

struct CtNatRange {
  unsigned flags = 0;  // 0x1 min address, 0x2 max address, 0x4 min port, 0x8 max port
  IPAddr6 minAddr{}, maxAddr{};
  uint16_t minPort = 0, maxPort = 0;
};

struct CtSeqAdj {
  unsigned flags = 0;  // 0x1 position, 0x2 before, 0x4 after
  uint32_t pos = 0, before = 0, after = 0;
};

struct CtObject {
  unsigned kind;  // 1 entry, 2 expectation
  unsigned state = 0;
  uint32_t created = 0, updated = 0;
  explicit CtObject(unsigned k) : kind(k) {}
};

struct CtExpect;

struct CtEntry : CtObject {
  CtEntry() : CtObject(1) {}
  CtTuple orig, reply, master;
  uint32_t timeout = 0, status = 0, mark = 0, secmark = 0, id = 0;
  uint16_t zone = 0;
  std::string helperName, secctx;
  std::vector<uint8_t> helperData, labels, labelsMask;
  uint8_t piProto = 0;  // 6 TCP, 33 DCCP, 132 SCTP, 0 none
  uint8_t piState = 0;
  uint8_t wscaleOrig = 0, wscaleReply = 0;  // DCCP: wscaleOrig is the role
  uint16_t tcpFlagsOrig = 0, tcpFlagsReply = 0;  // {flags, mask} bytes
  uint64_t dccpHandshake = 0;
  uint32_t vtagOrig = 0, vtagReply = 0;
  CtNatRange snat, dnat;
  CtSeqAdj seqOrig, seqReply;
  std::vector<std::shared_ptr<CtExpect>> expects;  // the master's list

  void build(AttrBuilder& b, unsigned k) const;
  void parse(const uint8_t* p, size_t n, bool network);
};

struct CtExpect : CtObject {
  CtExpect() : CtObject(2) {}
  CtTuple tuple, mask, master, natTuple;
  uint32_t natDir = 0;
  unsigned present = 0;  // 0x1 timeout, 0x2 zone, 0x4 id, 0x8 flags, 0x10 class
  uint32_t timeout = 0, id = 0, flags = 0, cls = 0;
  uint16_t zone = 0;
  std::string helperName, fn;

  void build(AttrBuilder& b, unsigned k) const;
  void parse(const uint8_t* p, size_t n, bool network);
};

// Marks an object deleted; an entry's expectations too.
void markDeleted(CtObject& o);

void buildTuple(AttrBuilder& b, unsigned parent, uint16_t type, const CtTuple& t);
void parseTuple(const Attr& a, bool network, CtTuple* t);

}  // namespace vrrp
