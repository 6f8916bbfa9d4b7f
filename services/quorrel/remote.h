// Remote objects: objects we hand to a peer, one per active `remote` item,
// and the `remote` change callback (unique names per peer).
#pragma once

#include "core/string.h"
#include "platform/qbox/cfgman.h"
#include "services/quorrel/store.h"

struct PeerUsers;

class Remote : public StoreUser {
 public:
  enum : unsigned { DATA = 0x1, PARAMS = 0x2, Revoke = 4 };

  PeerUsers* users = nullptr;
  BlobStore* store = nullptr;
  unsigned char pair[64];  // all zero when not bound
  string name;
  unsigned pending = 0;
  bool queued = false;  // in its session's pending queue
  CfgItem* item = nullptr;

  Remote();
  // Queues the new data for the peer.
  void storeDataChanged(BlobStore* s) override;
};

// Takes the object off its lists and queue, releases its item (when it still
// has one) and its record, and frees it.
void remoteDestroy(Remote* r);

void remoteChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply);
