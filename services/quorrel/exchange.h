// Object exchange over a peer session: REQUEST, UNREQUEST, APPLY and REVOKE,
// sent one at a time with a 60 s response timer, and answered at once. The
// session code (peer_session) drives it; it calls down into the local and
// remote objects and never back.
#pragma once

#include <stdint.h>

#include "services/quorrel/session.h"

// The outstanding request's response time in ticks of 1/100 s (6000);
// tests shorten it.
extern unsigned responseTicks;

// Frame handler for the four object commands and their responses, called by
// the session for each frame in state Ok after its cookie tracking.
void exchangeRecv(Session* s, const ObjFrame& f);
// Arms the pending timer (zero delay) unless armed.
void exchangeSchedule(Session* s);
// Sends the next queued piece of work (nothing without a connection or while
// a request is outstanding).
void exchangeDoPending(Session* s);
// True when a request is outstanding or work waits (the session then fakes
// its cookie on a disconnect).
bool exchangeBusy(const Session* s);
// A connection ended: the outstanding request is forgotten without its
// handler, must-request and must-unrequest are emptied, remote objects leave
// the queue (those waiting for REVOKE are destroyed).
void exchangeDisconnected(Session* s);
// A connection came up (after the Init exchange): installs that failed are
// tried again.
void exchangeConnected(Session* s);
// Queues a remote object for data and/or parameters (or fakes the session's
// cookie when it has no connection).
void exchangeQueue(Session* s, Remote* r, unsigned bits);
// Takes a remote object off its session's queue.
void exchangeUnqueue(Session* s, Remote* r);
// Queues the REVOKE of a remote object (Session::revokeRemote).
void exchangeRevoke(Session* s, Remote* r);
