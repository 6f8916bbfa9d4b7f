/*
 * Keeps one shared, reference-counted record for each cid in a vector sorted by cid, so that
 * usersRef, usersFind and usersUnref all reach it by binary search.
 */
#include "services/quorrel/users.h"


#include "core/iostream.h"
#include "services/quorrel/tables.h"

namespace {

vector<PeerUsers*> records;  // sorted by cid

// Returns the first index whose cid is not below the given one: with cids 2, 5 and 9, cid 6 gives
// 2 and cid 10 gives 3, the place to insert.
size_t lowerBound(unsigned cid) {
  size_t lo = 0, hi = records.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (records[mid]->cid < cid) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

PeerUsers* usersFind(unsigned cid) {
  size_t i = lowerBound(cid);
  return i < records.size() && records[i]->cid == cid ? records[i] : nullptr;
}

PeerUsers* usersRef(unsigned cid) {
  size_t i = lowerBound(cid);
  PeerUsers* u;
  if (i < records.size() && records[i]->cid == cid) {
    u = records[i];
  } else {
    u = new PeerUsers();
    u->cid = cid;
    records.insert(records.begin() + i, u);
  }
  ++u->refs;
  return u;
}

void usersUnref(PeerUsers* u) {
  if (!u || --u->refs) return;
  cout << "PeerUsers::ref0destroy: cid " << u->cid << endl;
  // Whoever drops the last reference must have detached the locals, remotes and session first.
  QCHECK(u->locals.empty());
  QCHECK(u->remotes.empty());
  QCHECK(!u->session);
  size_t i = lowerBound(u->cid);
  if (i < records.size() && records[i] == u) records.erase(records.begin() + i);
  delete u;
}

unsigned usersCount() { return unsigned(records.size()); }
