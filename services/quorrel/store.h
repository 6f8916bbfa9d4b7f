// Store objects: one per active `store` item, holding the lists of local and
// remote objects that use its data (told through StoreUser when it
// changes). The `store` change callback.
#pragma once

#include "core/vector.h"
#include "platform/qbox/cfgman.h"

class BlobStore;

// An object that uses a store's data.
class StoreUser {
 public:
  virtual ~StoreUser() {}
  // The store's blob or text changed.
  virtual void storeDataChanged(BlobStore* s) = 0;
};

class BlobStore {
 public:
  explicit BlobStore(CfgItem* item) : item_(item) {}
  CfgItem* item() const { return item_; }
  unsigned itemId() const { return item_ ? item_->id() : 0xffffffffu; }
  // The item's blob (state first, then config); empty without one.
  vector<unsigned char> blob() const;

  // Remote objects are told first, then local ones.
  vector<StoreUser*> locals;
  vector<StoreUser*> remotes;

 private:
  CfgItem* item_;
};

// The store object of a `store` item id, or null (no item, inactive, none).
BlobStore* storeFind(unsigned itemId);

void storeChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply);
