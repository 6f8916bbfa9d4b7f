/*
 * Moves the objects of a PeerUsers record through the start, restart and end of a session. Binding
 * takes a reference on the record and links it with the session both ways; unbinding cuts both
 * links and gives the reference back. Each function walks copies of the object lists, since
 * destroying a Remote erases it from the record's own list. Items are changed through the qt
 * update helpers, while remote objects that must reach the peer go to the exchange queue.
 */
#include "services/quorrel/session_objects.h"

#include <string.h>

#include "services/quorrel/exchange.h"
#include "services/quorrel/local.h"
#include "services/quorrel/remote.h"
#include "services/quorrel/tables.h"
#include "services/quorrel/users.h"

namespace {

bool samePair(const unsigned char* a, const unsigned char* b) { return memcmp(a, b, 64) == 0; }

}  // namespace

void usersBind(Session* s, unsigned cid) {
  PeerUsers* u = usersRef(cid);
  s->users = u;
  u->session = s;
  vector<LocalObj*> locals = u->locals;
  for (LocalObj* o : locals) {
    if (!o->item) continue;
    if (qt::allZero(o->pair, 64)) {
      zl::message f;
      f.set(qf::LOCAL_IDS, qt::pairMessage(s->ids));
      f.set(qf::LOCAL_BOUND_PEER, cid);
      f.set(qf::LOCAL_ORPHAN, false);
      qt::configUpdate(qt::localMan, o->item->id(), f);
    } else if (samePair(o->pair, s->ids)) {
      zl::message f;
      f.set(qf::LOCAL_ORPHAN, false);
      qt::configUpdate(qt::localMan, o->item->id(), f);
    }
  }
  vector<Remote*> remotes = u->remotes;
  for (Remote* r : remotes) {
    // An object bound to another id pair is left as it is: not revalidated, not queued.
    if (!qt::allZero(r->pair, 64) && !samePair(r->pair, s->ids)) continue;
    if (r->item) {
      if (qt::allZero(r->pair, 64)) {
        zl::message f;
        f.set(qf::REMOTE_IDS, qt::pairMessage(s->ids));
        f.set(qf::REMOTE_BOUND_PEER, cid);
        qt::configUpdate(qt::remoteMan, r->item->id(), f);
      }
      zl::message st;
      st.set(STD_INVALID, false);
      qt::stateUpdate(qt::remoteMan, r->item, st);
    }
    // Copied only after the zero test above, which needs the old pair to decide whether the item's
    // config must be bound too.
    memcpy(r->pair, s->ids, 64);
    exchangeQueue(s, r, Remote::DATA | Remote::PARAMS);
  }
}

void usersUnbind(Session* s) {
  PeerUsers* u = s->users;
  if (!u) return;
  // Cleared first, so remoteDestroy below finds no session and does not call back into its queue.
  u->session = nullptr;
  vector<LocalObj*> locals = u->locals;
  for (LocalObj* o : locals) {
    if (o->item && o->item->config().get(qf::LOCAL_FROM_PEER, false)) {
      localDestroy(o);
    } else if (o->item) {
      zl::message f;
      f.set(qf::LOCAL_ORPHAN, true);
      qt::configUpdate(qt::localMan, o->item->id(), f);
    }
  }
  // Objects leave the queue first, so none is sent or destroyed twice.
  exchangeDisconnected(s);
  s->pending.clear();
  vector<Remote*> remotes = u->remotes;
  for (Remote* r : remotes) {
    if (r->item && r->item->config().get(qf::REMOTE_TRANSIENT, false)) {
      // The item is still attached here, so remoteDestroy also marks it removed; usersRestart
      // detaches it first and thereby keeps it.
      remoteDestroy(r);
    } else if (r->item) {
      zl::message st;
      st.set(STD_INVALID, true);
      qt::stateUpdate(qt::remoteMan, r->item, st);
    }
  }
  s->pendingTimer.stop();
  s->sent.timer.stop();
  s->users = nullptr;
  // Comes last, as the loops above still use the record and its lists.
  usersUnref(u);
}

void usersRestart(Session* s) {
  PeerUsers* u = s->users;
  if (!u) return;
  vector<LocalObj*> locals = u->locals;
  for (LocalObj* o : locals)
    if (o->item && o->item->config().get(qf::LOCAL_FROM_PEER, false)) localDestroy(o);
  vector<Remote*> remotes = u->remotes;
  for (Remote* r : remotes) {
    if (r->item && r->item->config().get(qf::REMOTE_TRANSIENT, false)) {
      CfgItem* item = r->item;
      zl::message f;
      // The dropped mark makes remoteChanged treat the item as inactive, so its callback does not
      // build a new object for it.
      f.set(qf::REMOTE_DROPPED, true);
      qt::configUpdate(qt::remoteMan, item->id(), f);
      zl::message st;
      st.set(STD_INVALID, true);
      qt::stateUpdate(qt::remoteMan, item, st);
      item->detach();
      r->item = nullptr;
      remoteDestroy(r);
    } else {
      exchangeQueue(s, r, Remote::DATA | Remote::PARAMS);
    }
  }
  s->requested.clear();
}
