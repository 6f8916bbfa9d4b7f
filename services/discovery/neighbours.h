// The neighbour table (handler 1): one record per neighbour heard on an
// interface by CDP or LLDP, kept until its hold time runs out. The bus lists
// and reads it; only the program adds, updates and removes records.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "platform/qmsg/asecmap.h"
#include "services/discovery/cdp.h"
#include "services/discovery/lldp.h"

constexpr unsigned NEIGHBOUR_LIMIT = 100;  // most records per interface

struct Neighbour : zl::SecEntry {
  uint32_t ifindex = 0;
  MacAddr mac{};
  uint32_t ipv4 = 0;  // network order
  IPAddr6 ipv6{};
  bool ipv6Known = false;
  string identity, version, platform, ifName, sysDescr;
  uint32_t caps = 0, enabledCaps = 0;
  uint32_t discoveredBy = 0;  // 1 CDP, 2 LLDP
  uint32_t lastSeen = 0, expiry = 0;  // jiffies

  bool isStored() const override { return false; }
  bool isUndoable() const override { return false; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message&, unsigned) override {}
};

class NeighbourTable : public zl::ASecMap {
 public:
  explicit NeighbourTable(unsigned perInterfaceLimit = NEIGHBOUR_LIMIT);

  // A parsed frame from source `src` heard on interface `ifindex` at `now`.
  void learnLldp(uint32_t ifindex, const MacAddr& src, const LldpNeighbour& n, uint32_t now);
  void learnCdp(uint32_t ifindex, const CdpNeighbour& n, uint32_t now);
  // Removes the records whose expiry is `now` or earlier; how many went.
  unsigned expire(uint32_t now);

 private:
  Neighbour* lookup(uint32_t ifindex, const MacAddr& mac) const;
  // The record for (ifindex, mac), new when there is room; null when the
  // interface already holds the limit.
  Neighbour* obtain(uint32_t ifindex, const MacAddr& mac);

  unsigned limit_;
};
