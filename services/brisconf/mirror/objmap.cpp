// ObjMap: the mirror of one table of another service.
#include <stdio.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

// The old drop list is read before the merge, which brings in the change's own SYS_DROP. With
// keepDrops, a dst that drops 5 and a change that sets 5 and drops 7 end with field 5 set, field 7
// removed and SYS_DROP {7}.
void mergeChange(zl::message& dst, const zl::message& change, bool keepDrops) {
  vector<uint32_t> drops;
  if (keepDrops)
    if (const vector<uint32_t>* old = dst.find(SYS_DROP))
      for (uint32_t t : *old)
        if (!change.has(t)) drops.push_back(t);
  dst.merge(change);
  if (const vector<uint32_t>* now = change.find(SYS_DROP))
    for (uint32_t t : *now) {
      dst.remove(t);
      drops.push_back(t);
    }
  if (keepDrops && !drops.empty())
    dst.set(SYS_DROP, drops);
  else
    dst.remove(SYS_DROP);
}

namespace {

// The tables whose flush is requested.
vector<ObjMap*>& flushing() {
  // Shared by all maps; startFlushTimer adds a map at most once and flushPending takes it off.
  static vector<ObjMap*> maps;
  return maps;
}

void stopFlushing(ObjMap* map) {
  vector<ObjMap*>& list = flushing();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == map) {
      list.erase(list.begin() + i);
      return;
    }
}

}  // namespace

// The list holds bare pointers, so a destroyed map has to leave it before flushAllPending runs
// again.
ObjMap::~ObjMap() { stopFlushing(this); }

void ObjMap::flushAllPending() {
  vector<ObjMap*> maps;
  // After the swap stopFlushing searches the shared list, now empty, and cannot erase from the
  // vector this loop walks.
  maps.swap(flushing());
  for (ObjMap* m : maps) {
    // flushPending takes it off the list, which is this copy now.
    m->flushPending();
  }
}

void ObjMap::reload() {
  // path_[0] is the owner's service, so the mirror has to be bound before a reload.
  if (isSilent(path_[0])) return;
  zl::FullReget walk(this);
  walk.setBase(request(CMD_GETALL));
  while (!walk.isEmpty()) {
    zl::message obj = walk.pop();
    if (!accepts(obj)) continue;
    uint32_t id = obj.get(STD_ID, uint32_t(NO_ID));
    objects_.emplace(id, obj);  // an id already held keeps its object
  }
  // Objects popped before a time-out stay in the copy.
  noteTimeout(walk.error());
}

// Only the copy goes: pending_ and overlay_ stay, so queued changes are still sent after the last
// listener has left.
void ObjMap::clear() { objects_.clear(); }

// The pointer is good only until the object is erased or the table cleared, which a notice can do.
const zl::message* ObjMap::find(uint32_t id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

void ObjMap::startFlushTimer() {
  // Has to run before the caller adds to pending_: a non-empty pending_ means that a flush is
  // already due.
  if (!pending_.empty() || flushLater_.requested()) return;
  flushLater_.request();
  flushing().push_back(this);
}

// An id neither held nor queued for removal is added, and the owner's reply gives its id. A waited
// set goes out now, together with what was queued for the id. Otherwise the change is queued and
// shown at once.
uint32_t ObjMap::setObject(const RequestIdentity& who, uint32_t id, const zl::message& fields, void* skip,
                           bool wait) {
  zl::message req = fields;
  req.set(SYS_TO, vector<uint32_t>(path_.begin(), path_.end()));
  if (id != NO_ID) req.set(STD_ID, id);

  auto obj = objects_.find(id);
  // An id whose removal is still queued counts as present: the set takes
  // the removal's place.
  auto queued = pending_.find(id);
  bool queuedRemove = queued != pending_.end() && queued->second.remove;
  zl::message removed = queuedRemove ? queued->second.rollback : zl::message();
  if (id == NO_ID || (obj == objects_.end() && !queuedRemove)) {
    // Queued changes are posted before the add, so the add does not overtake them.
    flushPending();
    req.set(SYS_CMD, CMD_ADDOBJ);
    who.writeInto(req);
    zl::message reply = exchangeOwner(req);
    if (zl::isError(reply)) {
      lastError_ = zl::getError(reply);
      reportError("ERROR: ", reply, req);
      return NO_ID;
    }
    uint32_t newId = reply.get(STD_ID, uint32_t(NO_ID));
    zl::message stored;
    // Built from fields and not from req, so the routing and identity entries stay out of the
    // copy. The id set next is what the reply handlers later read from a rollback.
    mergeChange(stored, fields, false);
    stored.set(STD_ID, newId);
    objects_[newId] = stored;
    notifyListeners(skip);
    return newId;
  }

  req.set(SYS_CMD, CMD_SETOBJ);
  who.writeInto(req);
  if (wait) {
    auto p = pending_.find(id);
    if (p != pending_.end()) {
      // The waited set absorbs the queued one, so the older change is not sent after it; a queued
      // removal is dropped.
      zl::message merged = p->second.remove ? zl::message() : p->second.request;
      mergeChange(merged, req, true);
      req = merged;
      pending_.erase(p);
    }
    overlay_.erase(id);
    zl::message reply = exchangeOwner(req);
    if (zl::isError(reply)) {
      lastError_ = zl::getError(reply);
      reportError("ERROR: ", reply, req);
      return NO_ID;
    }
  } else {
    startFlushTimer();
    Pending& p = pending_[id];
    p.writer = skip;
    if (p.remove) {
      // The removal was not sent yet, so the set takes its place; the rollback still holds the
      // object as it was before the removal.
      p.remove = false;
      p.request = req;
    } else {
      mergeChange(p.request, req, true);
      // A rollback already filled is kept, so a refusal undoes all the changes merged into this
      // request. obj is valid here: an id with neither object nor queued removal took the add
      // path.
      if (p.rollback.max_length() <= 2) p.rollback = obj->second;
    }
    Overlay& o = overlay_[id];
    o.outstanding++;
    mergeChange(o.fields, fields, true);
    // Overrules the mark of an earlier local removal, and that of a stale notice when applyNotice
    // merges the overlay.
    o.fields.set(STD_REMOVED, 0u);
  }
  if (obj == objects_.end()) objects_[id] = removed;  // back from its queued removal
  mergeChange(objects_[id], fields, false);
  notifyListeners(skip);
  return id;
}

void ObjMap::removeObject(const RequestIdentity& who, uint32_t id, void* skip) {
  startFlushTimer();
  Pending& p = pending_[id];
  p.remove = true;
  p.writer = skip;
  // Starting from an empty request discards a set still queued for this id: only the removal is
  // sent.
  p.request = zl::message();
  p.request.set(SYS_TO, vector<uint32_t>(path_.begin(), path_.end()));
  p.request.set(STD_ID, id);
  p.request.set(SYS_CMD, CMD_REMOVEOBJ);
  who.writeInto(p.request);
  auto obj = objects_.find(id);
  if (obj != objects_.end()) {
    p.rollback = obj->second;
    objects_.erase(obj);
  } else {
    p.rollback = zl::message();
    printf("could not remove %u, does not exist\n", id);
    fflush(stdout);
  }
  Overlay& o = overlay_[id];
  o.outstanding++;
  o.fields.set(STD_REMOVED, 1u);
  notifyListeners(skip);
}

void ObjMap::flushPending() {
  // Called by its request or sooner: either way the table leaves the list.
  flushLater_.cancel();
  stopFlushing(this);
  std::map<uint32_t, Pending> sending;
  // Emptied before sending, so a change made from here on starts a fresh entry with its own
  // request.
  sending.swap(pending_);
  for (auto& e : sending) {
    Pending& p = e.second;
    zl::message rollback = p.rollback;
    void* writer = p.writer;
    if (p.remove)
      postMessage(p.request, TIMEOUT_MS,
                  [this, rollback, writer](const zl::message& r) { onRemoveReply(r, rollback, writer); });
    else
      postMessage(p.request, TIMEOUT_MS,
                  [this, rollback, writer](const zl::message& r) { onSetReply(r, rollback, writer); });
    auto o = overlay_.find(p.request.get(STD_ID, uint32_t(NO_ID)));
    // One request carries all the changes queued for an id, so one reply answers them: three
    // queued sets count 3, and become 1 here.
    if (o != overlay_.end()) o->second.outstanding = 1;
  }
}

// A count above 1 means the object changed again after the flush: 1 became 2, and the overlay has
// to stay to cover the newer change.
void ObjMap::dropConfirmedOverlay(uint32_t id) {
  auto o = overlay_.find(id);
  if (o != overlay_.end() && o->second.outstanding == 1) overlay_.erase(o);
}

void ObjMap::onSetReply(const zl::message& reply, const zl::message& rollback, void* writer) {
  uint32_t id = rollback.get(STD_ID, uint32_t(NO_ID));
  dropConfirmedOverlay(id);
  if (!zl::isError(reply)) return;
  reportError("ERROR: ", reply, rollback);
  addFailure(writer, string("change of ") + ownerName() + " refused: " + zl::getError(reply));
  objects_[id] = rollback;
  // The writer is told too, since its own change skipped it and it still shows the refused values.
  notifyListeners(nullptr);
}

void ObjMap::onRemoveReply(const zl::message& reply, const zl::message& rollback, void* writer) {
  uint32_t id = rollback.get(STD_ID, uint32_t(NO_ID));
  dropConfirmedOverlay(id);
  if (!zl::isError(reply)) return;
  reportError("ERROR in remove: ", reply, rollback);
  addFailure(writer, string("removal from ") + ownerName() + " refused: " + zl::getError(reply));
  // An empty rollback has no id and restores nothing; an object that came back in the meantime is
  // kept.
  if (id != NO_ID && objects_.find(id) == objects_.end()) objects_[id] = rollback;
  notifyListeners(nullptr);
}

void ObjMap::applyNotice(const zl::message& notice) {
  const vector<zl::message>* list = notice.find(STD_LIST);
  if (!list) {
    // reload keeps objects already held, so the old copy has to go first.
    objects_.clear();
    reload();
    notifyListeners(nullptr);
    return;
  }
  bool changed = false;
  for (const zl::message& listed : *list) {
    uint32_t id = listed.get(STD_ID, uint32_t(NO_ID));
    zl::message obj = listed;
    auto o = overlay_.find(id);
    if (o != overlay_.end()) mergeChange(obj, o->second.fields, false);  // the unconfirmed local change wins
    if (obj.get(STD_REMOVED, 0u) != 0 || !accepts(obj)) {
      // erase stands before the || so that it runs even when changed is already true.
      changed = objects_.erase(id) > 0 || changed;
    } else {
      obj.remove(STD_REMOVED);
      objects_[id] = obj;
      changed = true;
    }
  }
  if (changed) notifyListeners(nullptr);
}

zl::message ObjMap::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == CMD_NOTIFY && listening()) {
    // Has to come before applyNotice, whose reload returns at once while the owner is marked
    // silent.
    markAlive();
    applyNotice(req);
  }
  return zl::Handler::cmdUnknown(req, cmd);
}

}  // namespace brisconf
