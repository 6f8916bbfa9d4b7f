// Structured packet templates (handler 9, "/zelu/store/traffic-generator-
// packet-templates"): a stack of headers (Ethernet, VLAN, IPv4, IPv6, UDP,
// TCP, raw hex) with a value per field. Fields the user leaves unset take
// automatic values worked out from the stack, the outgoing interface, the
// routes and the router's addresses. Each template makes one dynamic raw
// template (handler 6) that streams name; its id survives restarts.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/asecmap.h"
#include "platform/qmsg/neigh_resolver.h"
#include "services/packetgen/raw_template.h"

namespace pgen {

// Header kinds of the stack.
enum : unsigned {
  K_NO = 0,
  K_MAC = 1,
  K_VLAN = 2,
  K_IP = 3,
  K_UDP = 4,
  K_RAW = 5,
  K_IPV6 = 6,
  K_TCP = 7,
  K_KINDS = 8,
};

// "mac", "vlan", ... or "unknown (%u)".
string headerKindName(unsigned kind);

// What a field holds, which picks its bus types.
enum FieldType : unsigned { F_NUM, F_MAC, F_IP4, F_IP6, F_RAW };

// One header field: its kind, type and the keys of its user flag, user
// list(s) and automatic list.
struct FieldDef {
  unsigned kind;
  FieldType type;
  unsigned flagKey, userKey, user2Key, autoKey;
};

// The fields, by index (FieldIndex).
enum FieldIndex : unsigned {
  MAC_DST, MAC_SRC, MAC_TYPE,
  VLAN_PRIO, VLAN_ID, VLAN_TYPE,
  IP4_TOS, IP4_IDENT, IP4_FRAG, IP4_TTL, IP4_PROTO, IP4_SRC, IP4_DST,
  UDP_SRC, UDP_DST, UDP_CSUM,
  RAW_BYTES,
  V6_TC, V6_FLOW, V6_NH, V6_HOP, V6_SRC, V6_DST,
  TCP_SRC, TCP_DST, TCP_SEQ, TCP_ACK, TCP_DOFF, TCP_FLAGS, TCP_WIN, TCP_URG,
  FIELD_COUNT,
};
extern const FieldDef FIELDS[FIELD_COUNT];

// The value lists of one field. Numbers, MAC addresses (48-bit numbers)
// and IPv4 addresses (host-order numbers) are in the u64 lists; IPv6
// addresses in the address lists, their prefix lengths in user2; raw
// header hex in the string lists.
struct FieldValues {
  bool flag = false;
  vector<uint64_t> user, user2, autov;
  vector<IPAddr6> user6, auto6;
  vector<string> userS, autoS;
  bool userEmpty(FieldType t) const {
    return t == F_IP6 ? user6.empty() : t == F_RAW ? userS.empty() : user.empty();
  }
};

class PacketTemplate : public zl::SecEntry {
 public:
  PacketTemplate() = default;
  ~PacketTemplate() override { delete resolver; }
  string name() const override { return string("traffic generator packet template"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  // The value of a field for occurrence n of its kind: the user's when the
  // flag is on, else the automatic one (0 when the list is shorter).
  uint64_t value(unsigned f, unsigned n) const;
  // The upper value of a range field (the value itself when none).
  uint64_t upper(unsigned f, unsigned n) const;
  // A MAC field's mask (ff:ff:ff:ff:ff:ff when none).
  uint64_t macMask(unsigned f, unsigned n) const;
  IPAddr6 value6(unsigned f, unsigned n) const;
  unsigned prefix6(unsigned f, unsigned n) const;
  string rawHex(unsigned n) const;
  // Occurrences of a header kind in the stack.
  unsigned count(unsigned kind) const;

  string title;
  string comment;
  vector<uint32_t> stack{K_MAC, K_IP, K_UDP};  // 100
  uint32_t genId = 0xffffffffu;                // 101, store only
  uint32_t port = 0;                           // 216
  bool portSet = false;                        // 316
  uint32_t iface = 0;                          // 217
  bool ifaceSet = false;                       // 317
  uint32_t fill = 0, fillByte = 0;             // 4, 5
  vector<uint32_t> randomOffsets, randomMasks; // 6, 7
  vector<RandomRange> ranges;                  // 14
  bool footer = true;                          // 12
  uint32_t footerCsumFrom = 0xffffffffu;       // 17
  uint32_t route4 = 0;                         // 218 (host order)
  bool route4Set = false;                      // 318
  IPAddr6 route6 = {};                         // 234
  bool route6Set = false;                      // 332
  FieldValues fields[FIELD_COUNT];

  // Worked out by the program.
  RawPacketTemplate* gen = nullptr;  // the generated raw template
  uint32_t dynPort = 0xffffffffu;    // the dynamic port taken, or none
  uint32_t effPort = 0xffffffffu, effIface = 0xffffffffu;
  // The next hop the last resolution found (ifindex 0: none), asked for
  // once the template is accepted, and the resolver asking it. Copies of
  // the record never take the resolver.
  unsigned hopIfindex = 0;
  bool hopV6 = false;
  uint32_t hop4 = 0;  // network order
  IPAddr6 hopSrc6 = {}, hop6 = {};
  zl::NeighResolver* resolver = nullptr;
};

class PacketTemplateTable : public zl::ASecMap {
 public:
  PacketTemplateTable();

  PacketTemplate* get(unsigned id) const { return static_cast<PacketTemplate*>(find(id)); }
  // The header-follow table: bit n of entry k set = kind k may follow n.
  void setFollow(const uint8_t* follow) { follow_ = follow; }
  // An interface came: templates that found no outgoing interface (those
  // loaded before the interface mirror was filled) are checked again.
  void interfaceAppeared();

  Entry* createObject() override { return new PacketTemplate; }
  void copyObject(Entry* dst, const Entry* src) override;
  zl::message checkRestore(Entry* e) override;
  zl::message checkAdd(Entry* e) override;
  zl::message checkSet(Entry* e, Entry* old) override;
  zl::message checkRemove(Entry* e) override;

 private:
  zl::message checkPacketTemplate(PacketTemplate& t);

  const uint8_t* follow_ = nullptr;
};

// Works out the automatic values and the outgoing port (template_resolve.cpp).
void resolvePacketTemplate(PacketTemplate& t);
// Starts the next-hop resolver that the last resolution asks for; its answer
// becomes the first automatic destination MAC (template_resolve.cpp).
void startNextHopResolver(PacketTemplate& t);
// Fills the generated raw template from the stack (template_build.cpp).
void buildPacketTemplate(PacketTemplate& t);

}  // namespace pgen
