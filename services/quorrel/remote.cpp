/*
 * Turns changes of a remote item into the life of its Remote object and feeds that object to the
 * peer's session. The change callback first judges the item, then keeps the present object,
 * retires it or builds a new one. A linked Remote is reachable from its item, its PeerUsers record
 * and its store, and it holds a reference on the record. Teardown has to undo all of these before
 * the memory goes.
 */
#include "services/quorrel/remote.h"

#include <stdio.h>
#include <string.h>

#include "platform/qmsg/errors.h"
#include "services/quorrel/session.h"
#include "services/quorrel/tables.h"
#include "services/quorrel/users.h"

namespace {

template <class T>
void unlinkFrom(vector<T*>& v, T* x) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == x) {
      v.erase(v.begin() + i);
      return;
    }
}

bool nameTaken(const PeerUsers* u, const string& name) {
  for (const Remote* r : u->remotes)
    if (r->name == name) return true;
  return false;
}

// The name itself when free and not empty, else the name with the smallest
// free number from 1 appended.
string uniqueName(const PeerUsers* u, const string& want) {
  if (!want.empty() && !nameTaken(u, want)) return want;
  // With "disk" and "disk1" taken, a wanted "disk" becomes "disk2". An empty wanted name yields
  // the bare number, "1" first.
  for (unsigned n = 1;; ++n) {
    char num[16];
    snprintf(num, sizeof num, "%u", n);
    string c = want + num;
    if (!nameTaken(u, c)) return c;
  }
}

}  // namespace

Remote::Remote() { memset(pair, 0, sizeof pair); }

void Remote::storeDataChanged(BlobStore*) {
  if (users && users->session) users->session->queueRemote(this, DATA);
}

void remoteDestroy(Remote* r) {
  if (r->item) {
    CfgItem* item = r->item;
    r->item = nullptr;
    qt::releaseItem(qt::remoteMan, item);
  }
  // The queue holds raw pointers, so the object must leave it before the delete below.
  if (r->users && r->users->session) r->users->session->unqueueRemote(r);
  if (r->store) unlinkFrom(r->store->remotes, static_cast<StoreUser*>(r));
  if (r->users) {
    // Unlinking comes before usersUnref, because the record may not outlive the reference given up
    // there.
    unlinkFrom(r->users->remotes, r);
    usersUnref(r->users);
  }
  delete r;
}

void remoteChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply) {
  const zl::message& cfg = item->config();
  // 1. bound to another peer item: unbind first
  if (cfg.has(qf::REMOTE_BOUND_PEER) &&
      cfg.get(qf::REMOTE_BOUND_PEER, 0u) != cfg.get(qf::REMOTE_PEER, 0u)) {
    // With bound peer 5 and peer 7, the stored pair belongs to peer 5. Both fields are dropped by
    // a scheduled update, and this run stops before it touches state or object.
    vector<uint32_t> d;
    d.push_back(qf::REMOTE_BOUND_PEER.tagged());
    d.push_back(qf::REMOTE_IDS.tagged());
    qt::dropConfig(m, item->id(), d);
    return;
  }
  // 2.-4. activity, what the item names, validity
  bool active = !item->inactive() && !cfg.get(qf::REMOTE_DROPPED, false);
  unsigned cid = cfg.get(qf::REMOTE_PEER, 0u);
  PeerUsers* users = nullptr;
  BlobStore* store = nullptr;
  unsigned char pair[64];
  memset(pair, 0, sizeof pair);
  bool invalid = false;
  if (active) {
    users = usersFind(cid);
    if (const zl::message* ids = cfg.find(qf::REMOTE_IDS)) qt::pairFromMessage(*ids, pair);
    store = storeFind(cfg.get(qf::REMOTE_STORE, 0u));
    if (!store) {
      reply = zl::errorMsg(ERR_FAILED, "need existing store");
      return;
    }
    Session* s = users ? users->session : nullptr;
    // An all-zero pair is not a mismatch: it means unbound and takes the session's ids further
    // down.
    invalid = !s || (!qt::allZero(pair, 64) && memcmp(pair, s->ids, 64) != 0);
  }
  {
    zl::message st;
    st.set(STD_INVALID, !active || invalid);
    qt::stateUpdate(m, item, st);
  }
  // 5. the two forms of the parameters
  qt::syncParamForms(m, item, qf::REMOTE_PARAMS, qf::REMOTE_PARAMS_MSG);
  // 6. keep the object, or let it go
  Remote* r = static_cast<Remote*>(item->object());
  if (r) {
    if (active && !invalid && r->users == users && r->store == store) {
      bool paramsChanged = false;
      for (unsigned n : changed)
        if (n == qf::REMOTE_PARAMS.num || n == qf::REMOTE_PARAMS_MSG.num) paramsChanged = true;
      memcpy(r->pair, pair, 64);
      // Only parameter changes are queued here; new store data arrives through storeDataChanged.
      if (paramsChanged && users && users->session) users->session->queueRemote(r, Remote::PARAMS);
      return;
    }
    item->detach();
    // With item cleared, remoteDestroy skips releaseItem, so the item itself is not marked
    // removed.
    r->item = nullptr;
    Session* s = r->users ? r->users->session : nullptr;
    if (!s) {
      remoteDestroy(r);
    } else if (s->connected()) {
      // While connected, the object must live on until the peer has answered the revoke, so it is
      // not destroyed here.
      s->revokeRemote(r);
    } else {
      remoteDestroy(r);
      s->fakeOurCookie();
    }
  }
  // An active but invalid item still gets an object; it is just not queued at the end.
  if (!active) return;
  // 7. a new object from the item
  PeerUsers* u = usersRef(cid);
  r = new Remote();
  r->users = u;
  r->store = store;
  memcpy(r->pair, pair, 64);
  string want = item->config().get(STD_NAME);
  r->name = uniqueName(u, want);
  // The name is written back when it was altered or absent, so the item shows the one in use.
  if (r->name != want || !item->config().has(STD_NAME)) {
    zl::message f;
    f.set(STD_NAME, r->name);
    qt::configUpdate(m, item->id(), f);
  }
  u->remotes.push_back(r);
  store->remotes.push_back(r);
  r->item = item;
  item->attach(r);
  Session* s = u->session;
  if (qt::allZero(r->pair, 64) && s) {
    memcpy(r->pair, s->ids, 64);
    zl::message f;
    f.set(qf::REMOTE_IDS, qt::pairMessage(s->ids));
    f.set(qf::REMOTE_BOUND_PEER, cid);
    qt::configUpdate(m, item->id(), f);
  }
  // Without a session nothing is queued; usersBind does that once one arrives.
  if (!invalid && s) s->queueRemote(r, Remote::DATA | Remote::PARAMS);
}
