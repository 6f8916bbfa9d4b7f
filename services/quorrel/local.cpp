/*
 * Installs the scripts named by configuration items through the script service and withdraws them
 * again. localChanged() is the centre: it checks an item, fills in derived fields and keeps or
 * replaces the LocalObj attached to it. install() queues an object with text, startInstall() posts
 * it when a slot is free, and the answer frees the slot and notes success or failure.
 * localCreate() plants an item for a peer's object, and localDestroy() undoes an object's links.
 * The queue and the failed list hold plain pointers, so an object must leave both before it is
 * freed.
 */
#include "services/quorrel/local.h"

#include <stdio.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/looper.h"
#include "services/quorrel/session.h"
#include "services/quorrel/tables.h"
#include "services/quorrel/users.h"

unsigned scriptService = 48;
unsigned installTimeoutMs = 60000;
// Each install post carries the object's text (up to a frame's 64 KiB, or a
// store's blob) to [48] over the bus connection. A peer can APPLY far faster
// than scripts install, and unsent output past the connection's limit makes
// the bus drop it, failing every post on it. Eight posts keep [48] busy
// while bounding that output to a few hundred KiB of typical objects.
unsigned installSlots = 8;

namespace {

// Install request and removal notice of the script service.
const unsigned kInstallCmd = 1;
const unsigned kRemovedCmd = 0xfe001a;
const zl::message_array_id kEntries(0x450);
const zl::string_id kText(0x65);

// Parameter entry fields.
const zl::string_id kEntryName(1);
const zl::u32_id kEntryKind(2);
const zl::u32_id kEntryNum(3);
const zl::string_id kEntryText(4);
const zl::addr6_id kEntryAddr6(7);
const zl::message_array_id kPeerEntries(5);

enum : unsigned { KIND_TEXT = 1, KIND_IP4 = 4, KIND_IP6 = 5, KIND_NUM = 6 };

// Objects whose last install failed, to try again on a reconnect.
vector<LocalObj*> failed;

// Objects waiting for an install slot, oldest first, and the slots in use.
vector<LocalObj*> waiting;
// Equals the number of objects whose inFlight is set; startInstall() and releaseSlot() change the
// two together.
unsigned inFlightCount = 0;
bool installsHeld = false;

// Declared ahead because fillSlots() starts installs and the answer to an install calls
// fillSlots() again.
void startInstall(LocalObj* o);

void unqueue(LocalObj* o) {
  if (!o->queued) return;
  o->queued = false;
  for (size_t i = 0; i < waiting.size(); ++i)
    if (waiting[i] == o) {
      waiting.erase(waiting.begin() + i);
      return;
    }
}

// Starts waiting installs while slots are free.
void fillSlots() {
  // With 8 slots and 10 objects waiting, 8 start here and 2 stay queued; each answer then lets one
  // more through.
  while (!installsHeld && inFlightCount < installSlots && !waiting.empty()) {
    LocalObj* o = waiting[0];
    waiting.erase(waiting.begin());
    o->queued = false;
    startInstall(o);
  }
}

// Gives back the slot of an object's post (answered, timed out or cancelled).
void releaseSlot(LocalObj* o) {
  // The flag makes a second call harmless. Cancelling, destroying and answering may each release
  // the same object, and a double decrement would wrap the unsigned count and block the queue.
  if (!o->inFlight) return;
  o->inFlight = false;
  --inFlightCount;
}

// Removing one entry is enough: install() goes through forgetBundle(), which takes the object out
// before a new answer can add it again.
void forgetFailed(LocalObj* o) {
  for (size_t i = 0; i < failed.size(); ++i)
    if (failed[i] == o) {
      failed.erase(failed.begin() + i);
      return;
    }
}

zl::message textEntry(const char* name, const string& v) {
  zl::message e;
  e.set(kEntryName, name);
  e.set(kEntryKind, unsigned(KIND_TEXT));
  e.set(kEntryText, v);
  return e;
}

zl::message numEntry(const char* name, unsigned kind, uint32_t v) {
  zl::message e;
  e.set(kEntryName, name);
  e.set(kEntryKind, kind);
  e.set(kEntryNum, v);
  return e;
}

// Names the service sets itself. LOCAL_PEER matches, while LOCALE does not because its sixth
// character differs; the size test keeps memcmp inside a short name.
bool reservedName(const string& n) {
  return (n.size() >= 6 && memcmp(n.data(), "LOCAL_", 6) == 0) ||
         (n.size() >= 7 && memcmp(n.data(), "REMOTE_", 7) == 0);
}

template <class T>
void unlinkFrom(vector<T*>& v, T* x) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == x) {
      v.erase(v.begin() + i);
      return;
    }
}

Session* sessionOf(const LocalObj* o) { return o->users ? o->users->session : nullptr; }

string randomHex8() {
  unsigned char r[8];
  if (!qcrypt::getDefaultRng().fill(r, sizeof r)) memset(r, 0, sizeof r);
  return qt::hex(r, sizeof r);
}

void sendRemoved(const string& bundle) {
  zl::message m;
  vector<unsigned> to;
  to.push_back(scriptService);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, kRemovedCmd);
  m.set(STD_NAME, bundle);
  zl::getLooper()->sendMessage(static_cast<zl::message&&>(m));
}

// Sends the removal notice of the installed bundle and forgets it.
void forgetBundle(LocalObj* o) {
  // Cancelled first, so a late answer for the old bundle cannot put the object back on the failed
  // list. The freed slot is not refilled here: install() does that itself, and localDestroy()
  // leaves it to the destructor.
  o->post.cancel();
  releaseSlot(o);
  unqueue(o);
  forgetFailed(o);
  // Empty when the object was still waiting or has already been forgotten, so there is nothing to
  // withdraw.
  if (o->bundle.empty()) return;
  sendRemoved(o->bundle);
  o->bundle.clear();
  if (o->item) {
    vector<uint32_t> d;
    d.push_back(qf::LOCAL_BUNDLE.tagged());
    d.push_back(STD_NOTES.tagged());
    qt::dropState(qt::localMan, o->item, d);
  }
}

void startInstall(LocalObj* o) {
  // The random suffix tells installs under one name apart; an object without a name is known by
  // the suffix alone.
  string bundle = o->name.empty() ? randomHex8() : o->name + "-" + randomHex8();
  // Read when the slot is granted, not when the object was queued, so an object that waited is
  // installed with the session's present address and cookies.
  vector<zl::message> entries = installEntries(o, bundle);

  // The text itself and the parameter values stay out of the log.
  unsigned char sum[32];
  qcrypt::SHA256 h;
  h.update(o->text.data(), o->text.size());
  h.final(sum);
  cerr << "installing [" << o->name << "] len " << o->text.size() << " sha256 " << qt::hex(sum, 8)
       << " params [";
  for (size_t i = 0; i < entries.size(); ++i)
    cerr << (i ? " " : "") << entries[i].get(kEntryName, string());
  cerr << "]" << endl;

  zl::message req;
  vector<unsigned> to;
  to.push_back(scriptService);
  req.set(SYS_TO, to);
  req.set(SYS_CMD, kInstallCmd);
  req.set(SYS_BUNDLE, bundle);
  req.set(kEntries, entries);
  req.set(kText, o->text);
  req.append(SYS_ORIGIN, "quorrel");
  // Kept before any answer arrives, and kept after a failed one too. An object dropped in
  // mid-install therefore still sends a removal notice for whatever the script service may have
  // loaded.
  o->bundle = bundle;
  o->inFlight = true;
  ++inFlightCount;
  // The callback holds a bare pointer to o. The destructor cancels the post, which is what keeps
  // the callback from running on a freed object.
  unsigned id = o->post.post(static_cast<zl::message&&>(req), installTimeoutMs, [o](const zl::message& reply) {
    releaseSlot(o);
    string note;
    if (zl::isError(reply)) {
      if (zl::getErrno(reply) == ERR_TIMEOUT)
        note = "error while installing: timeout";
      else
        note = zl::str("error while installing: %s (%u)", zl::getError(reply).c_str(),
                     unsigned(zl::getErrno(reply)));
      failed.push_back(o);
    } else {
      note = "installed successfully";
    }
    cerr << "install [" << o->name << "]: " << note << endl;
    if (o->item) qt::setNotes(qt::localMan, o->item, note);
    fillSlots();
  });
  // Without a loop the callback never runs: the slot is not held.
  if (id == zl::Post::NONE) releaseSlot(o);
  if (o->item) {
    zl::message st;
    st.set(qf::LOCAL_BUNDLE, bundle);
    st.append(STD_NOTES, "installing ...");
    qt::stateUpdate(qt::localMan, o->item, st);
  }
}

// Forgets what was installed and queues a new install of the current text;
// it starts at once when a slot is free.
void install(LocalObj* o) {
  // Takes the object out of the queue if it was already waiting, so the push below lists it once,
  // at the back.
  forgetBundle(o);
  o->queued = true;
  waiting.push_back(o);
  fillSlots();
}

bool samePair(const unsigned char* a, const unsigned char* b) { return memcmp(a, b, 64) == 0; }

bool sameBytes(const vector<unsigned char>& a, const vector<unsigned char>& b) {
  // Two empty vectors are equal without memcmp, since their data() may be null.
  return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// An all-zero pair means the object is not bound to a session's keys yet.
LocalObj::LocalObj() { memset(pair, 0, sizeof pair); }

// Copies the store's blob and text into the state of an item that uses it. A field the store lacks
// is dropped there, so no value from earlier store contents stays behind. The store must still
// have its item.
void LocalObj::storeDataChanged(BlobStore* s) {
  if (!item) return;
  CfgItem* from = s->item();
  zl::message st;
  vector<uint32_t> d;
  if (from->has(qf::STORE_BLOB)) st.set(qf::LOCAL_BLOB, from->get(qf::STORE_BLOB));
  else d.push_back(qf::LOCAL_BLOB.tagged());
  if (from->has(qf::STORE_TEXT)) st.set(qf::LOCAL_TEXT, from->get(qf::STORE_TEXT));
  else d.push_back(qf::LOCAL_TEXT.tagged());
  if (!d.empty()) st.set(SYS_DROP, d);
  qt::stateUpdate(qt::localMan, item, st);
}

LocalObj::~LocalObj() {
  post.cancel();
  releaseSlot(this);
  unqueue(this);
  forgetFailed(this);
  // Comes after the object has left the queue, so the slot it may have held goes to another
  // waiting object and not to this one.
  fillSlots();
}

// Builds the parameter list in layers: the bundle and object name, then the session's facts if
// there is a session, then the store, and the peer's own entries last. A peer entry called
// REMOTE_ID is left out, so it cannot stand in for the real value, while one called COLOR passes.
vector<zl::message> installEntries(const LocalObj* o, const string& bundle) {
  vector<zl::message> out;
  out.push_back(textEntry("LOCAL_BUNDLE", bundle));
  if (!o->name.empty()) out.push_back(textEntry("LOCAL_NAME", o->name));
  if (Session* s = sessionOf(o)) {
    out.push_back(numEntry("LOCAL_PEER", KIND_NUM, s->itemId()));
    out.push_back(textEntry("LOCAL_ID", qt::hex(s->ids, 32)));
    out.push_back(textEntry("REMOTE_ID", qt::hex(s->ids + 32, 32)));
    out.push_back(textEntry("LOCAL_COOKIE", qt::hex32(s->ourCookie)));
    out.push_back(textEntry("REMOTE_COOKIE", qt::hex32(s->hisCookie)));
    Prfx remote;
    if (s->remoteAddr(remote)) {
      if (remote.afi() == Prfx::AFI_IP) {
        out.push_back(numEntry("REMOTE_ADDR", KIND_IP4, remote.addr4()));
      } else if (remote.afi() == Prfx::AFI_IP6) {
        zl::message e;
        e.set(kEntryName, "REMOTE_ADDR");
        e.set(kEntryKind, unsigned(KIND_IP6));
        e.set(kEntryAddr6, remote.addr6());
        out.push_back(e);
      }
      if (remote.iface()) out.push_back(numEntry("REMOTE_IFACE", KIND_NUM, remote.iface()));
    }
    // The connection's private key is never handed to scripts.
  }
  if (o->store && o->store->item()) out.push_back(numEntry("LOCAL_STORE_ID", KIND_NUM, o->store->itemId()));
  zl::message params;
  // Parameters that do not unflatten add no entries; the install still goes ahead with the
  // service's own.
  if (!o->params.empty() && params.unflatten(o->params))
    if (const vector<zl::message>* peer = params.find(kPeerEntries))
      for (const zl::message& e : *peer)
        if (!reservedName(e.get(kEntryName, string()))) out.push_back(e);
  return out;
}

// Makes an item for something a peer sent. A null store, data or params leaves its field out of
// the config. The object made here gets neither text nor the installing flag; localChanged() sets
// both on the object it builds from the item's values.
void localCreate(Session* s, const string& name, BlobStore* store, const vector<unsigned char>* data,
                 const vector<unsigned char>* params) {
  cerr << "localCreate [" << name << "]" << endl;
  if (!s->users) return;
  LocalObj* o = new LocalObj();
  // Counts as this object's own reference; localDestroy() gives it back.
  o->users = usersRef(s->users->cid);
  memcpy(o->pair, s->ids, 64);
  o->name = name;
  o->store = store;
  o->users->locals.push_back(o);
  if (store) store->locals.push_back(o);
  CfgItem* item = qt::localMan->plant(false, o);
  if (!item) {
    // o->item is not set yet, so this undoes just the list entries and the reference.
    localDestroy(o);
    return;
  }
  o->item = item;
  zl::message cfg;
  cfg.set(STD_REMOVED, 0u);
  cfg.set(qf::LOCAL_FROM_PEER, true);
  cfg.set(qf::LOCAL_PEER, o->users->cid);
  // Written equal to the peer id, so localChanged() does not take the new item for one bound
  // elsewhere and unbind it.
  cfg.set(qf::LOCAL_BOUND_PEER, o->users->cid);
  cfg.set(qf::LOCAL_IDS, qt::pairMessage(s->ids));
  cfg.set(qf::LOCAL_NAME, name);
  if (store) cfg.set(qf::LOCAL_STORE, store->itemId());
  if (data) cfg.set(qf::LOCAL_BLOB, *data);
  if (params) cfg.set(qf::LOCAL_PARAMS, *params);
  qt::configUpdate(qt::localMan, item->id(), static_cast<zl::message&&>(cfg));
}

void localDestroy(LocalObj* o) {
  // Tested first because the removal notice needs the bundle name, and dropping the item's state
  // needs the item still linked.
  if (o->installing) {
    o->installing = false;
    forgetBundle(o);
  }
  o->post.cancel();
  releaseSlot(o);
  unqueue(o);
  if (o->item) {
    CfgItem* item = o->item;
    // Cleared before the release, so code reached from releaseItem() no longer finds the item
    // through this object.
    o->item = nullptr;
    qt::releaseItem(qt::localMan, item);
  }
  if (o->users) {
    unlinkFrom(o->users->locals, o);
    usersUnref(o->users);
    o->users = nullptr;
  }
  if (o->store) unlinkFrom(o->store->locals, static_cast<StoreUser*>(o));
  delete o;
}

// Holding stops new starts only: posts already sent run on and objects keep queueing. Letting go
// starts as many as there are free slots.
void localHoldInstalls(bool hold) {
  installsHeld = hold;
  fillSlots();
}

void localRetryFailed(PeerUsers* u) {
  // Collected first because install() removes the object from failed, which would upset a loop
  // over that list.
  vector<LocalObj*> again;
  for (LocalObj* o : failed)
    if (o->users == u && o->installing && !o->text.empty()) again.push_back(o);
  for (LocalObj* o : again) install(o);
}

// Brings the object of an item in line with the item. Steps 2 and 6 write the config and return,
// leaving the rest to the call for that change, so a write is made just when the value differs;
// otherwise the calls would not settle.
void localChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply) {
  // The service's own outputs (install notes, bundle name) change nothing.
  bool own = !changed.empty();
  // One foreign field is enough for a full pass: notes alone are skipped, notes together with the
  // peer id are not. An empty list also gets the full pass.
  for (unsigned n : changed)
    if (n != STD_NOTES.num && n != qf::LOCAL_BUNDLE.num) own = false;
  if (own) return;

  const zl::message& cfg = item->config();
  bool active = !item->inactive();
  // 1. one source of data
  bool hasStore = cfg.has(qf::LOCAL_STORE);
  bool hasData = cfg.has(qf::LOCAL_BLOB) || cfg.has(qf::LOCAL_TEXT);
  // Equal flags mean both sources or neither. A removed item is let through, so that its object
  // can still be taken down.
  if (!item->removed() && hasStore == hasData) {
    reply = zl::errorMsg(ERR_FAILED, "must specify store or blob");
    return;
  }
  // 2. bound to another peer item: unbind first
  if (cfg.has(qf::LOCAL_BOUND_PEER) && cfg.get(qf::LOCAL_BOUND_PEER, 0u) != cfg.get(qf::LOCAL_PEER, 0u)) {
    // With peer 7 and bound peer 5, both the binding and the old key pair go. Step 9 can then bind
    // the item to the session of peer 7.
    vector<uint32_t> d;
    d.push_back(qf::LOCAL_BOUND_PEER.tagged());
    d.push_back(qf::LOCAL_IDS.tagged());
    qt::dropConfig(m, item->id(), d);
    return;
  }
  // 3. the two forms of the parameters
  vector<unsigned char> paramBytes = qt::syncParamForms(m, item, qf::LOCAL_PARAMS, qf::LOCAL_PARAMS_MSG);
  // 4. the two forms of the data
  if (hasStore) {
    BlobStore* s = storeFind(cfg.get(qf::LOCAL_STORE, 0xffffffffu));
    zl::message st;
    vector<uint32_t> d;
    if (s && s->item() && s->item()->has(qf::STORE_BLOB))
      st.set(qf::LOCAL_BLOB, s->item()->get(qf::STORE_BLOB));
    else
      d.push_back(qf::LOCAL_BLOB.tagged());
    if (s && s->item() && s->item()->has(qf::STORE_TEXT))
      st.set(qf::LOCAL_TEXT, s->item()->get(qf::STORE_TEXT));
    else
      d.push_back(qf::LOCAL_TEXT.tagged());
    st.set(SYS_DROP, d);
    qt::stateUpdate(m, item, st);
  } else if (const vector<unsigned char>* b = cfg.find(qf::LOCAL_BLOB)) {
    // The config's blob is the source, so a derived blob in the state is dropped and the text is
    // derived anew. When the blob holds no readable text, the text derived from an earlier blob
    // goes too.
    zl::message st;
    vector<uint32_t> d;
    d.push_back(qf::LOCAL_BLOB.tagged());
    string text;
    if (qt::blobText(*b, text))
      st.set(qf::LOCAL_TEXT, static_cast<string&&>(text));
    else
      d.push_back(qf::LOCAL_TEXT.tagged());
    st.set(SYS_DROP, d);
    qt::stateUpdate(m, item, st);
  } else if (const string* t = cfg.find(qf::LOCAL_TEXT)) {
    zl::message st;
    vector<uint32_t> d;
    d.push_back(qf::LOCAL_TEXT.tagged());
    st.set(SYS_DROP, d);
    st.set(qf::LOCAL_BLOB, qt::textBlob(*t));
    qt::stateUpdate(m, item, st);
  }
  // 5. what the item names
  PeerUsers* users = nullptr;
  BlobStore* store = nullptr;
  bool hasPeer = cfg.has(qf::LOCAL_PEER);
  unsigned cid = cfg.get(qf::LOCAL_PEER, 0u);
  unsigned char pair[64];
  memset(pair, 0, sizeof pair);
  if (active) {
    // A lookup that may find nothing; a missing record is made in step 8 and not here, so a pass
    // that ends early leaves none behind.
    if (hasPeer) users = usersFind(cid);
    if (const zl::message* ids = cfg.find(qf::LOCAL_IDS)) qt::pairFromMessage(*ids, pair);
    if (hasStore) {
      store = storeFind(cfg.get(qf::LOCAL_STORE, 0xffffffffu));
      if (!store) {
        reply = zl::errorMsg(ERR_FAILED, "need existing store");
        return;
      }
    }
    // 6. out of place: no session, or bound to another pair
    Session* s = users ? users->session : nullptr;
    // An all-zero pair fits whatever session the peer has. A set pair must equal the session's 64
    // bytes, so a peer that returns with another key leaves the item out of place.
    bool out = !s || (!qt::allZero(pair, 64) && !samePair(pair, s->ids));
    if (out != cfg.get(qf::LOCAL_ORPHAN, false)) {
      zl::message f;
      f.set(qf::LOCAL_ORPHAN, out);
      qt::configUpdate(m, item->id(), f);
      return;
    }
  }
  static const string kNoText;
  const string* found = item->find(qf::LOCAL_TEXT);
  const string& text = found ? *found : kNoText;
  // 7. keep the object when nothing it was installed with has changed
  LocalObj* o = static_cast<LocalObj*>(item->object());
  if (o) {
    bool failedBefore = false;
    for (LocalObj* f : failed)
      if (f == o) failedBefore = true;
    // A failed install is never kept, even when nothing differs, so touching the item tries it
    // again.
    if (active && o->installing && !failedBefore && o->users == users && o->store == store &&
        sameBytes(o->params, paramBytes) && o->text == text) {
      // Only the binding is taken over. This is where the pass after step 9 ends: the ids have
      // changed but the script need not be installed again.
      memcpy(o->pair, pair, 64);
      return;
    }
    item->detach();
    // Unlinked by hand, so localDestroy() sends the removal notice without releasing the item,
    // which the new object is about to use.
    o->item = nullptr;
    localDestroy(o);
  }
  // For an inactive item the work ends with the old object gone.
  if (!active) return;
  // 8. a new object from the item
  o = new LocalObj();
  // The record is made on first reference, so a later session finds it.
  o->users = hasPeer ? usersRef(cid) : nullptr;
  if (o->users) o->users->locals.push_back(o);
  o->store = store;
  if (store) store->locals.push_back(o);
  memcpy(o->pair, pair, 64);
  o->name = cfg.get(qf::LOCAL_NAME);
  o->text = text;
  o->params = paramBytes;
  o->item = item;
  item->attach(o);
  // Set even when there is no text, so that an unchanged item keeps this object on the next pass.
  o->installing = true;
  if (!o->text.empty()) install(o);
  // 9. bind it to the session
  Session* s = o->users ? o->users->session : nullptr;
  // Done last because this write can bring localChanged() back for the same item; by now the
  // object is attached and complete, so that pass can keep it. Ids and bound peer go in one
  // update, so step 2 does not see one without the other.
  if (qt::allZero(o->pair, 64) && s) {
    zl::message f;
    f.set(qf::LOCAL_IDS, qt::pairMessage(s->ids));
    f.set(qf::LOCAL_BOUND_PEER, o->users->cid);
    qt::configUpdate(m, item->id(), f);
  }
}
