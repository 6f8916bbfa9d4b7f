// The index allocator of the CRL links /var/cm/hash_sha1/<hash>.r<N>. Two
// owners share it: a local CA linking its own CRL, and the CRL manager's
// downloaded CRLs. One allocator for both keeps the indexes of one issuer
// hash dense from 0 and never hands one index to two owners.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"

namespace vossa {

enum CrlLinkOwnerKind : uint32_t { CRL_OWNER_CA = 1, CRL_OWNER_ENTRY = 2 };

struct CrlLinkOwner {
  uint32_t kind = 0;
  uint32_t id = 0;
  bool operator==(const CrlLinkOwner& o) const { return kind == o.kind && id == o.id; }
};

class CrlLinkIndexes {
 public:
  static const unsigned kNoIndex = 0xffffffffu;

  // The owner's index under the hash; a new one (the next free) when it has
  // none yet.
  unsigned allocate(uint32_t hash, CrlLinkOwner owner);
  unsigned indexOf(uint32_t hash, CrlLinkOwner owner) const;
  // Gives up the owner's index and deletes its link. The owner of the
  // highest index takes the hole: its link is renamed and `moved` tells it
  // its new index.
  void release(uint32_t hash, CrlLinkOwner owner);
  void setMoved(function<void(CrlLinkOwner, unsigned)> moved) { moved_ = moved; }

  static string linkName(uint32_t hash, unsigned index);
  // The link's real path below the runtime root.
  static string linkPath(uint32_t hash, unsigned index);

 private:
  struct Group {
    uint32_t hash;
    vector<CrlLinkOwner> owners;  // by index
  };
  Group* group(uint32_t hash, bool create);
  const Group* group(uint32_t hash) const;
  void dropGroup(uint32_t hash);

  vector<Group> groups_;
  function<void(CrlLinkOwner, unsigned)> moved_;
};

}  // namespace vossa
