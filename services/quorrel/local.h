// Local objects: objects installed here on a peer's behalf, one per active
// `local` item; their install at the script service [48] and their removal.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/cfgman.h"
#include "platform/qmsg/post.h"
#include "services/quorrel/store.h"

struct PeerUsers;
class Session;

class LocalObj : public StoreUser {
 public:
  LocalObj();
  ~LocalObj() override;

  // Takes the store's new data as the item's own state; a new text installs
  // the object again.
  void storeDataChanged(BlobStore* s) override;

  PeerUsers* users = nullptr;
  BlobStore* store = nullptr;
  unsigned char pair[64];  // all zero when not bound
  string name;
  string text;
  vector<unsigned char> params;  // flattened parameters message
  string bundle;                 // installed under this name; empty = none
  bool installing = false;
  bool queued = false;    // waiting for a free install slot
  bool inFlight = false;  // its install post holds a slot
  CfgItem* item = nullptr;
  zl::Post post;
};

// The script service's number (48) and the install post's time-out in
// milliseconds (60000); tests point them elsewhere.
extern unsigned scriptService;
extern unsigned installTimeoutMs;
// Install posts in flight at once; the rest wait in order.
extern unsigned installSlots;

// While held, installs wait in order without starting (the tables being
// restored); releasing starts them as slots allow.
void localHoldInstalls(bool hold);

// A local object made by a peer's REQUEST (with a store) or APPLY (data
// and/or parameters); its item is planted and filled by a config update.
void localCreate(Session* s, const string& name, BlobStore* store,
                 const vector<unsigned char>* data, const vector<unsigned char>* params);
// Uninstalls and removes the object with its item.
void localDestroy(LocalObj* o);
// Install again the objects whose last install failed (a reconnect).
void localRetryFailed(PeerUsers* u);

void localChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply);

// The install parameter entries for an object (service entries first, then
// the parameters message's field 5 without LOCAL_* / REMOTE_* names).
vector<zl::message> installEntries(const LocalObj* o, const string& bundle);
