// PeerUsers: the record of one `peer` item id (the cid) that gathers the
// local and remote objects naming it and the session bound to it. Records are
// created on first reference and freed when the last reference goes; the
// session and every local and remote object hold one. Binding a session's
// objects is session_objects.h.
#pragma once

#include "core/vector.h"

class Session;
class LocalObj;
class Remote;

struct PeerUsers {
  unsigned refs = 0;
  unsigned cid = 0;
  Session* session = nullptr;
  vector<LocalObj*> locals;
  vector<Remote*> remotes;
};

// The record of cid, made when missing; one more reference.
PeerUsers* usersRef(unsigned cid);
void usersUnref(PeerUsers* u);
PeerUsers* usersFind(unsigned cid);
// Number of live records (tests).
unsigned usersCount();
