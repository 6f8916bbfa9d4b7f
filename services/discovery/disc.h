// The discovery core: the settings from the network service, the identity
// data the announcements carry, the interface entries with their timers,
// the three receivers and the senders. The main handler owns it and feeds
// it the bus input; it speaks to the bus through that handler.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/packet.h"
#include "services/discovery/iface_entry.h"
#include "services/discovery/ifmgr.h"
#include "services/discovery/neighbours.h"
#include "services/discovery/packer.h"

enum : uint32_t { PROTO_CDP = 1, PROTO_LLDP = 2, PROTO_OWN = 4 };
constexpr uint32_t NO_LIST = 0x2000001;

struct DiscSettings {
  bool invert = false;
  uint32_t list = 0, voiceVlan = 0, protocols = 0, mode = 0;

  static DiscSettings from(const zl::message& m);
  bool operator==(const DiscSettings& o) const {
    return invert == o.invert && list == o.list && voiceVlan == o.voiceVlan && protocols == o.protocols &&
           mode == o.mode;
  }
};

struct IdentityData {
  string identity, version, platform = "Belvanti", board, systemId;
  bool haveIdentity = false, haveBoard = false, haveSystemId = false;
  bool all() const { return haveIdentity && haveBoard && haveSystemId; }
};

class Discovery {
 public:
  Discovery(zl::Handler& bus, zl::ThinRunner& runner, InterfaceManager& ifm, NeighbourTable& table,
            PackerTable& packer);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  DiscSettings settings;
  IdentityData id;

  // A settings record after the first one has been stored.
  void applySettings(const DiscSettings& next, bool first);
  // The three identity replies: when all have come, the send timers start.
  void identityComplete();
  // Command 2 of the main handler: the reply.
  zl::message setInterfaceOptions(const zl::message& req);
  // An object of [20,1] (v6 false) or [20,37] (v6 true).
  void onAddress(const zl::message& obj, bool v6);
  // Every entry's send step, LLDP step and ageing, in id order.
  void tickAll();
  void tickOne(uint32_t ifId);
  void startSendTimers();

  uint16_t sysCaps() const;
  uint16_t enabledCaps() const;
  IfaceEntry* entry(uint32_t ifId) const;
  const vector<IfaceEntry*>& entries() const { return entries_; }
  const MacAddr& chassis() const { return chassis_; }

 private:
  struct Addr4 {
    uint32_t id, addr, ifId;
  };
  struct Addr6 {
    uint32_t id;
    IPAddr6 addr;
    uint32_t ifId;
  };
  template <class T>
  struct ByIf {
    uint32_t ifId;
    T value;
  };

  // Following the interface tables at all (disc_select.cpp).
  void follow();
  void onInterface(const NetDev* d, const NetDev* old);
  void offerChassis(const NetDev* d);
  void select(NetDev* d);
  void enable(NetDev* d);
  void disable(uint32_t ifId);
  void updateReceivers();
  void dropReceivers();
  void joinGroups(IfaceEntry& e);
  bool protocolOn(const IfaceEntry& e, uint32_t bit) const;
  const bool* overrideOf(uint32_t ifId) const;
  bool ready(IfaceEntry& e);
  bool bondMemberActive(const NetDev& member, const NetDev& bond) const;
  void startRandom(zl::Timer& t);

  // Sending (disc_send.cpp).
  void sendStep(IfaceEntry& e);
  void lldpStep(IfaceEntry& e);
  void sendOwn4(IfaceEntry& e, uint32_t seq);
  void sendOwn6(IfaceEntry& e, uint32_t seq);
  unsigned composeOwn(IfaceEntry& e, uint32_t seq, uint8_t* out);
  void sendCdp(IfaceEntry& e);
  void sendLldp(IfaceEntry& e);
  bool viaMesh(IfaceEntry& e, const uint8_t* frame, unsigned len);
  bool openSk6(IfaceEntry& e);
  void closeSk6(IfaceEntry& e);
  void v4AddrsOf(const NetDev* outer, vector<uint32_t>& out) const;
  void v6AddrsOf(const NetDev* outer, vector<IPAddr6>& out) const;
  string prefix(const IfaceEntry& e) const;

  // Receiving (disc_recv.cpp).
  IfaceEntry* receivingEntry(unsigned kindex, uint32_t bit) const;
  void onCdp(const zl::PacketEvent& ev);
  void onLldp(const zl::PacketEvent& ev);
  void onOwn4(const zl::PacketEvent& ev);
  void onSk6(IfaceEntry& e);
  bool parseOwn(IfaceEntry& e, MacAddr srcMac, uint32_t srcIp, const IPAddr6& src6, const uint8_t* p,
                unsigned len);
  bool mayCreate(IfaceEntry& e) const;
  vector<uint32_t> ifPathOf(const IfaceEntry& e) const;

  // Power over Ethernet (disc_power.cpp).
  void poll(IfaceEntry& e);
  void onPollReply(uint32_t ifId, const zl::message& reply);
  void powerRequest(IfaceEntry& e, uint16_t tenths);

  zl::Handler& bus_;
  zl::ThinRunner& runner_;
  InterfaceManager& ifm_;
  NeighbourTable& table_;
  PackerTable& packer_;

  vector<IfaceEntry*> entries_;  // by interface id
  vector<ByIf<vector<unsigned char>>> userTlvs_;
  vector<ByIf<MacAddr>> lldpDst_;
  vector<ByIf<bool>> overrides_;
  vector<Addr4> addr4_;
  vector<Addr6> addr6_;

  bool following_ = false;
  unsigned listener_ = 0;
  unsigned getall4_ = 0xffffffffu, getall6_ = 0xffffffffu;

  zl::PacketReceiver* cdp_ = nullptr;
  zl::PacketReceiver* lldp_ = nullptr;
  zl::PacketReceiver* own_ = nullptr;

  MacAddr chassis_{}, candidate_{};
  bool preferred_ = false;
  zl::Timer chassisTimer_;
  unsigned runningBridges_ = 0, runningWireless_ = 0;
  bool wirelessSeen_ = false;
};
