// The neighbour table (handler 1): one record per neighbour heard on an
// interface, by whichever protocol. Records sit in three orders: their
// interface entry's list by MAC, the table-wide key order (interface, IPv4,
// IPv6, MAC; ties by id, so records with equal keys are all listed) and the
// position order (interface, id) of the positioned listing. The bus reads
// and lists the table; only the program changes it. Subscribers whose
// filter names interfaces (key 19) also get the LLDPDUs heard there.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/asecmap.h"
#include "services/discovery/iface_entry.h"
#include "services/discovery/neighbour_data.h"

constexpr unsigned LLDPDU_NOTICE = 0x1000e;
constexpr unsigned NEIGHBOUR_LIMIT_MIN = 100;

// Laid out so that the record fits a small heap block (the table may hold
// thousands): pointers first, then the 32-bit fields, then the small ones.
struct Neighbour : zl::SecEntry {
  IfaceEntry* entry = nullptr;
  NeighbourData data;  // the texts and the last LLDPDU through its End TLV
  uint32_t ifId = 0;
  uint32_t ipv4 = 0;  // network order
  uint32_t agrSize = 1500, uptime = 0;
  uint32_t caps = 0, enabledCaps = 0;
  uint32_t lastSeen = 0, expiry = 0;  // jiffies
  IdPath ifPath;  // the interface, then its masters outward
  IPAddr6 ipv6{};
  MacAddr mac{};
  bool ipv6Known = false, ipv6Flag = false;
  uint8_t unpack = 0;
  uint8_t discoveredBy = 0;  // 1 CDP, 2 LLDP, 4 own protocol

  bool isStored() const override { return false; }
  bool isUndoable() const override { return false; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message&, unsigned) override {}
};

class NeighbourTable : public zl::ASecMap {
 public:
  NeighbourTable();
  ~NeighbourTable() override;

  // Called with an interface id when neighbours of it left (expiry, drop
  // all): the packer entry of the interface is re-applied then.
  function<void(uint32_t)> onNeighboursGone;

  unsigned limit = NEIGHBOUR_LIMIT_MIN;  // records per interface
  MacAddr chassis{};                     // carried by the LLDPDU notices

  // By MAC when it is not zero; else the first whose IPv4 matches (0 and
  // 255.255.255.255 match any) and whose IPv6 matches (zero matches any).
  Neighbour* lookup(IfaceEntry& e, const MacAddr& mac, uint32_t ipv4, const IPAddr6& ipv6) const;
  // A new record on the interface; null when the table's ids ran out.
  Neighbour* create(IfaceEntry& e, const MacAddr& mac, const vector<uint32_t>& ifPath);
  // New IPv4 and IPv6 key fields; the record moves in the key order.
  void rekey(Neighbour* n, uint32_t ipv4, const IPAddr6& ipv6);
  void dropAll(IfaceEntry& e);
  // Removes the interface's records whose expiry is `now` or before.
  void age(IfaceEntry& e, uint32_t now);
  // Removes one record of the interface at once (a neighbour that said it
  // is leaving).
  void dropOne(IfaceEntry& e, Neighbour* n);
  // Sends the LLDPDU notice to the subscribers that name the interface.
  void notifyLldpdu(uint32_t ifId, const uint8_t* pdu, unsigned len, const MacAddr& chassis);

  Entry* listFirst(const zl::message& req) override;
  Entry* listNext(const Entry* e, const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  bool acceptNotify(const zl::Subscription& sub, const zl::message& msg) override;

 private:
  void unlinkNeighbour(Neighbour* n);
  void sendStoredTo(const zl::Subscription& sub);
  void keyInsert(Neighbour* n);
  void keyErase(Neighbour* n);
  void posInsert(Neighbour* n);
  void posErase(Neighbour* n);
  zl::message positioned(const zl::message& req);

  vector<Neighbour*> byKey_;  // key order (ties by id)
  vector<Neighbour*> byPos_;  // (interface, id)
};
