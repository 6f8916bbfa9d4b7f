/*
 * Keeps the table of entries and the running forwarder in step. Entries present at init, added or
 * changed go through fwd_.apply, and the removal check hands them to fwd_.remove. The forwarder
 * reports back through a callback, and the entry count governs idle leaving.
 */
#include "services/vorlink/vor_table.h"

#include "platform/qmsg/looper.h"

namespace vorlink {

VorTable::VorTable()
    : AMap("/zelu/store/vorlink", 1, 0xfffffffeu), fwd_(this, [this](vorlink::Entry* e) {
        // Matching the pointer as well as the id keeps copies and entries no longer in the table
        // from being announced.
        if (find(e->id()) == e) changed(e, false);
      }) {}

VorTable::~VorTable() {}

void VorTable::init() {
  AMap::init();
  for (Object* o : objects()) fwd_.apply(static_cast<vorlink::Entry*>(o));
}

// A field not assigned here keeps its old value in dst.
void VorTable::copyObject(Object* dst, const Object* src) {
  // Settings only: the run-time state stays with the table's own object.
  vorlink::Entry* d = static_cast<vorlink::Entry*>(dst);
  const vorlink::Entry* s = static_cast<const vorlink::Entry*>(src);
  d->comment = s->comment;
  d->logFile = s->logFile;
  d->port = s->port;
  d->channel = s->channel;
  d->listenAddr = s->listenAddr;
  d->lowAddr = s->lowAddr;
  d->highAddr = s->highAddr;
  d->tcpPort = s->tcpPort;
  d->protocol = s->protocol;
  d->disabled = s->disabled;
  d->setId(src->id());
}

zl::message VorTable::checkRemove(Object* obj) {
  fwd_.remove(static_cast<vorlink::Entry*>(obj));
  return zl::message();
}

void VorTable::afterAdd(Object* obj) {
  // The first entry cancels a pending idle leave.
  if (count() == 1 && looper()) looper()->setupLeave(0);
  vorlink::Entry* e = static_cast<vorlink::Entry*>(obj);
  // A new entry opens everything it needs.
  e->chgLog = e->chgChannel = e->chgListener = false;
  fwd_.apply(e);
}

void VorTable::afterSet(Object* obj) { fwd_.apply(static_cast<vorlink::Entry*>(obj)); }

void VorTable::afterRemove(Object*) {
  // With the table empty again, the idle countdown restarts.
  if (count() == 0 && looper()) looper()->setupLeave(1000);
}

}  // namespace vorlink
