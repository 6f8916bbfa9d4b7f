// The network service's own nftables table "ip ombrelix-netstub" with the
// base chains dstnat (prerouting) and srcnat (postrouting). Every rule
// carries the comment "netstub rule <id>" and is found again by the handle
// the kernel gave it; nothing outside this table is touched.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/netstub/nat_rule.h"

namespace netstub {

extern const char NFT_TABLE[];

class NftTable {
 public:
  // Drops a table left by an earlier run that was killed, then makes the
  // table and its chains. False (with the reason) when nft refused.
  bool create(string* error);
  // Deletes the table with every rule in it (nothing when none was made).
  void destroy();
  bool created() const { return created_; }

  // Puts the rule into its chain: before the rule with handle `before`
  // when that is not 0, else at the end; with `replace` (not 0) in the place
  // of that rule instead. `handle` gets the rule's handle.
  bool install(uint32_t id, const NatRule& rule, uint64_t before, uint64_t replace, uint64_t* handle,
               string* error);
  bool remove(const NatRule& rule, uint64_t handle, string* error);

 private:
  bool created_ = false;
};

// The JSON form of the rule's statements (tests and install).
string nftRuleExpr(const NatRule& rule);

}  // namespace netstub
