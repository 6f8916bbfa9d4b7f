// What a session's coming and going does to the local and remote objects of
// its PeerUsers record. Called by the session code only.
#pragma once

class Session;

// The session takes the record of cid (one reference) and becomes its
// session; the record's objects are re-attached: local objects with no pair
// get the session's pair and bound-peer, a matching pair clears orphan;
// remote objects with no or a matching pair are bound, made valid and
// queued for data and parameters.
void usersBind(Session* s, unsigned cid);
// The session goes away (its peer item changed, was disabled or removed):
// local objects made by the peer are uninstalled and removed, the others
// marked orphan; transient remote objects are removed, the others marked
// invalid; the pending queue is emptied and the session's reference dropped.
void usersUnbind(Session* s);
// The cookies showed that either side lost the other's objects: local objects
// made by the peer are uninstalled and removed; transient remote objects are
// dropped (`dropped` set, the item stays), the others queued for data and
// parameters; the requested list is emptied.
void usersRestart(Session* s);
