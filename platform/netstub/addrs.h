// netstub::AddrTable: the IPv4 addresses [20,1] or the IPv6 addresses
// [20,37] of the published interfaces, from the kernel's address records.
//   IPv4: be32 1 address, be32 3 netmask, u32 5 and u32 10 the interface id
//   IPv6: addr6 1 address, u32 2 prefix length, u32 7 and u32 3 the
//         interface id, STD_INVALID while the address is tentative or failed
//         duplicate detection
// both with STD_DYNAMIC when the kernel holds the address for a lifetime
// (not permanent). Each kernel change is one CMD_NOTIFY of the toolbox
// table; records written over the bus are kept in memory and recorded.
#pragma once

#include "core/tree.h"
#include "platform/netstub/rtnl.h"
#include "platform/qbox/amap.h"

namespace netstub {

class LinkTable;

class AddrTable : public AMap {
 public:
  AddrTable(int family, const LinkTable& links);

  void applyAddr(const AddrInfo& a, bool removed);
  // The whole set of the family's addresses (after a lost event burst).
  void resync(const vector<AddrInfo>& all);
  // Drops the addresses of an interface that is no longer published.
  void dropInterface(unsigned index);

  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;

 private:
  string keyOf(const AddrInfo& a) const;
  zl::message recordOf(const AddrInfo& a) const;

  int family_;
  const LinkTable& links_;
  map<string, unsigned> kernelIds_;  // kernel address key -> record id
};

}  // namespace netstub
