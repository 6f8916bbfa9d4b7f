/*
 * Carries the object commands between two peers. Incoming requests are answered straight from
 * their handlers, while outgoing work waits in three lists of the session: names to unrequest,
 * names to request and remote objects. Only one request is outstanding at a time, held in the
 * session's `sent` slot. Its response runs the stored handler and then pulls the next piece of
 * work through exchangeDoPending(), so the lists drain one step per response. When the connection
 * ends, the slot and the lists are emptied.
 */
#include "services/quorrel/exchange.h"

#include <string.h>

#include "core/iostream.h"
#include "platform/qbox/aomap.h"
#include "services/quorrel/frame.h"
#include "services/quorrel/local.h"
#include "services/quorrel/remote.h"
#include "services/quorrel/store.h"
#include "services/quorrel/tables.h"
#include "services/quorrel/users.h"

using quorrel::CMD_APPLY;
using quorrel::CMD_REQUEST;
using quorrel::CMD_RESPONSE;
using quorrel::CMD_REVOKE;
using quorrel::CMD_UNREQUEST;

unsigned responseTicks = 6000;

namespace {

// A field that is present costs 4 bytes on top of its content, so a 5-byte name counts 9 and an
// absent field 0.
unsigned entryLen(bool present, unsigned n) { return present ? 4 + n : 0; }

// The answer repeats the request's id and command with the response bit added, which is what the
// sender's onResponse() compares. It does not touch the `sent` slot, so answering works while a
// request of our own is outstanding.
void reply(Session* s, const ObjFrame& req, ObjFrame& ans) {
  ans.cmd = req.cmd | CMD_RESPONSE;
  ans.reqId = req.reqId;
  s->sendObjFrame(ans, true);
}

void replyErr(Session* s, const ObjFrame& req, const char* text) {
  cerr << "replyErr(" << req.cmd << ", " << (unsigned long long)req.reqId << ", " << text << ")"
       << endl;
  ObjFrame ans;
  ans.hasError = true;
  ans.error = text;
  reply(s, req, ans);
}

void replyEmpty(Session* s, const ObjFrame& req) {
  ObjFrame ans;
  reply(s, req, ans);
}

void sendRequest(Session* s, ObjFrame& f, function<void(const ObjFrame&)> handler) {
  QCHECK(!s->sent.active);
  f.reqId = quorrel::nextRequestId();
  // The slot is filled before the frame goes out. Should sending end the connection,
  // exchangeDisconnected() then finds the slot and clears it; filled afterwards, it would stay
  // active and block the lists.
  s->sent.active = true;
  s->sent.cmd = f.cmd;
  s->sent.reqId = f.reqId;
  s->sent.handler = static_cast<function<void(const ObjFrame&)>&&>(handler);
  s->sent.timer.start(responseTicks);
  s->sendObjFrame(f, false);
}

void storeRequested(Session* s) {
  unsigned id = s->itemId();
  // 0xffffffff marks a session without an item in the peer table, so there is nowhere to store the
  // list.
  if (id == 0xffffffffu || !qt::peerMan) return;
  zl::message f;
  f.set(qf::PEER_REQUESTED, s->requested);
  qt::configUpdate(qt::peerMan, id, f);
}

LocalObj* firstLocal(Session* s, const string& name) {
  if (!s->users) return nullptr;
  for (LocalObj* o : s->users->locals)
    if (o->name == name) return o;
  return nullptr;
}

// The store the rule table gives for a requested name, or null.
BlobStore* ruleStore(const string& name) {
  // The first enabled rule that fits decides, and a rule without a name fits every name. With a
  // nameless rule for store 1 ahead of a rule "a" for store 2, a request for "a" gets store 1. If
  // the chosen rule's store is not found, later rules are not tried.
  if (!qt::rules) return nullptr;
  for (Object* o = qt::rules->first(); o; o = qt::rules->next(o)) {
    const zl::message& r = static_cast<PlainObject*>(o)->fields();
    if (r.get(STD_DISABLED, false)) continue;
    const string* n = r.find(qf::RULE_NAME);
    if (n && *n != name) continue;
    return storeFind(r.get(qf::RULE_STORE, 0xffffffffu));
  }
  return nullptr;
}

void onRequest(Session* s, const ObjFrame& f) {
  if (f.name.empty()) return replyErr(s, f, "missing name");
  if (!s->trusted()) return replyErr(s, f, "peer not trusted");
  cout << "Peer::connRecvMsg: REQUEST " << f.name << endl;
  BlobStore* store = ruleStore(f.name);
  if (!store) return replyErr(s, f, "can not provide");
  localCreate(s, f.name, store, nullptr, nullptr);
  replyEmpty(s, f);
}

void onUnrequest(Session* s, const ObjFrame& f) {
  if (f.name.empty()) return replyErr(s, f, "missing name");
  cout << "Peer::connRecvMsg: UNREQUEST " << f.name << endl;
  if (s->users) {
    // Walks a copy, so the loop does not depend on what localDestroy() does to the session's own
    // list. Only objects with a store are ended here, since those came from a REQUEST; the others
    // came from an APPLY and end by REVOKE.
    vector<LocalObj*> locals = s->users->locals;
    for (LocalObj* o : locals)
      if (o->store && o->name == f.name) {
        cout << "Peer::connRecvMsg: UNREQUEST, kill local" << endl;
        localDestroy(o);
      }
  }
  replyEmpty(s, f);
}

void onApply(Session* s, const ObjFrame& f) {
  if (f.name.empty()) return replyErr(s, f, "missing name");
  if (!s->trusted()) return replyErr(s, f, "peer not trusted");
  cout << "Peer::connRecvMsg: APPLY " << f.name << endl;
  LocalObj* o = firstLocal(s, f.name);
  // A set store means the peer requested this object, so its content comes from our store and an
  // APPLY must not overwrite it.
  if (o && o->store) return replyErr(s, f, "name in use by request");
  if (o) {
    cerr << "localUpdate [" << f.name << "]" << endl;
    // Only the fields the frame carries are written: a frame with parameters alone leaves the blob
    // as it was.
    if (o->item && (f.hasBlob || f.hasParams)) {
      zl::message cfg;
      if (f.hasBlob) cfg.set(qf::LOCAL_BLOB, f.blob);
      if (f.hasParams) cfg.set(qf::LOCAL_PARAMS, f.params);
      qt::configUpdate(qt::localMan, o->item->id(), cfg);
    }
  } else {
    // A new object needs its data: parameters alone name nothing to install.
    if (!f.hasBlob) return replyErr(s, f, "missing data");
    localCreate(s, f.name, nullptr, &f.blob, f.hasParams ? &f.params : nullptr);
  }
  replyEmpty(s, f);
}

void onRevoke(Session* s, const ObjFrame& f) {
  if (f.name.empty()) return replyErr(s, f, "missing name");
  cout << "Peer::connRecvMsg: REVOKE " << f.name << endl;
  LocalObj* o = firstLocal(s, f.name);
  if (o && o->store) return replyErr(s, f, "name in use by request");
  if (o) localDestroy(o);
  replyEmpty(s, f);
}

void onResponse(Session* s, const ObjFrame& f) {
  unsigned cmd = f.cmd & ~unsigned(CMD_RESPONSE);
  if (!s->sent.active) {
    cout << "Peer::connRecvMsg: no sent??? resp 0x" << hex << f.cmd << dec << endl;
    return;
  }
  // Both command and id must match. A stray response is logged and dropped, and the outstanding
  // request keeps its slot and timer.
  if (cmd != s->sent.cmd || f.reqId != s->sent.reqId) {
    cout << "Peer::connRecvMsg: sent 0x" << hex << s->sent.cmd << dec << " cookie "
         << (unsigned long long)s->sent.reqId << " got 0x" << hex << f.cmd << dec << " cookie "
         << (unsigned long long)f.reqId << endl;
    return;
  }
  // The handler is moved out and the slot freed before it runs, because exchangeDoPending() below
  // sends nothing while the slot is active.
  function<void(const ObjFrame&)> handler = static_cast<function<void(const ObjFrame&)>&&>(s->sent.handler);
  s->sent.active = false;
  s->sent.handler = function<void(const ObjFrame&)>();
  s->sent.timer.stop();
  if (handler) handler(f);
  exchangeDoPending(s);
}

bool takeFirst(vector<string>& list, string& out) {
  if (list.empty()) return false;
  out = list[0];
  list.erase(list.begin());
  return true;
}

void removeAll(vector<string>& list, const string& name) {
  for (size_t i = 0; i < list.size();)
    if (list[i] == name) list.erase(list.begin() + i);
    else ++i;
}

// The session the remote object still belongs to, checked on each response.
bool isFirst(Session* s, Remote* r) { return !s->pending.empty() && s->pending[0] == r; }

}  // namespace

// The size that is held against OBJ_MAX_BODY. A 3-byte name and a 100-byte blob give (4 + 3) + (4
// + 100) + 8 = 119. Blob and parameters count by their flag, so an empty blob that is flagged
// still costs 4.
unsigned ObjFrame::bodyLength() const {
  return entryLen(hasName || !name.empty(), unsigned(name.size())) +
         entryLen(hasError || !error.empty(), unsigned(error.size())) +
         entryLen(hasBlob, unsigned(blob.size())) + entryLen(hasParams, unsigned(params.size())) + 8;
}

Session::Session() {
  memset(ids, 0, sizeof ids);
  pendingTimer.setCallback([this] { exchangeDoPending(this); });
  sent.timer.setCallback([this] {
    // Holds because exchangeDisconnected() stops this timer together with the request.
    QCHECK(connected());
    messageTimeout();
  });
}

Session::~Session() {}

void exchangeRecv(Session* s, const ObjFrame& f) {
  // Tested first because a response is the command with an extra bit and would match none of the
  // cases below.
  if (f.cmd & CMD_RESPONSE) return onResponse(s, f);
  switch (f.cmd) {
    case CMD_REQUEST: return onRequest(s, f);
    case CMD_UNREQUEST: return onUnrequest(s, f);
    case CMD_APPLY: return onApply(s, f);
    case CMD_REVOKE: return onRevoke(s, f);
    default:
      cout << "Peer::connRecvMsg: unhandled 0x" << hex << f.cmd << dec << endl;
  }
}

void exchangeSchedule(Session* s) {
  // The zero delay moves the work out of the caller's stack into the runner, and several changes
  // queued in a row share one run.
  if (!s->pendingTimer.armed()) s->pendingTimer.start(0);
}

// Unrequests go first, then requests, then remote objects. Each call sends at most one frame and
// returns; the loop goes round again only for objects that turn out to have nothing to send.
void exchangeDoPending(Session* s) {
  if (!s->connected() || s->sent.active) return;
  string name;
  if (takeFirst(s->mustUnrequest, name)) {
    ObjFrame f;
    f.cmd = CMD_UNREQUEST;
    f.hasName = true;
    f.name = name;
    sendRequest(s, f, [s, name](const ObjFrame&) {
      cout << "Peer::doPending: unrequest resp for " << name << endl;
      // The name goes whatever the answer says, whereas a request below is recorded only when the
      // answer has no error.
      removeAll(s->requested, name);
      storeRequested(s);
    });
    return;
  }
  if (takeFirst(s->mustRequest, name)) {
    ObjFrame f;
    f.cmd = CMD_REQUEST;
    f.hasName = true;
    f.name = name;
    sendRequest(s, f, [s, name](const ObjFrame& r) {
      cout << "Peer::doPending: request resp for " << name << " err " << r.error << endl;
      if (r.error.empty()) {
        s->requested.push_back(name);
        storeRequested(s);
      }
    });
    return;
  }
  while (!s->pending.empty()) {
    Remote* r = s->pending[0];
    unsigned v = r->pending;
    // The bits are cleared before sending, but the object stays at the front until the response.
    // Bits found set by then are therefore changes made in the meantime.
    r->pending = 0;
    if (v == Remote::Revoke) {
      ObjFrame f;
      f.cmd = CMD_REVOKE;
      f.hasName = true;
      f.name = r->name;
      sendRequest(s, f, [s, r](const ObjFrame& a) {
        cout << "Peer::doPending: revoke resp for " << r->name << " err " << a.error << endl;
        if (isFirst(s, r)) remoteDestroy(r);
        else cout << "Peer::doPending: revoke resp for non-first" << endl;
      });
      return;
    }
    if (v == 0) {
      exchangeUnqueue(s, r);
      continue;
    }
    ObjFrame f;
    f.cmd = CMD_APPLY;
    f.hasName = true;
    f.name = r->name;
    if (v & Remote::DATA) {
      f.hasBlob = true;
      if (r->store) f.blob = r->store->blob();
    }
    if (v & Remote::PARAMS) {
      f.hasParams = true;
      if (r->item) f.params = r->item->get(qf::REMOTE_PARAMS);
    }
    // The object leaves the queue with its bits already cleared, so it is tried again only after a
    // new change, and the objects behind it are not held up.
    if (f.bodyLength() > OBJ_MAX_BODY) {
      cout << "Peer::doPending: " << r->name << ": object too large" << endl;
      if (r->item) qt::setNotes(qt::remoteMan, r->item, string("object too large"));
      exchangeUnqueue(s, r);
      continue;
    }
    if (r->item && r->item->state().has(STD_NOTES)) qt::setNotes(qt::remoteMan, r->item, string());
    sendRequest(s, f, [s, r](const ObjFrame& a) {
      cout << "Peer::doPending: apply resp for " << r->name << " err " << a.error << endl;
      if (!isFirst(s, r)) {
        cout << "Peer::doPending: apply resp for non-first" << endl;
        return;
      }
      // If parameters change while an APPLY with data is out, PARAMS is set but the object is not
      // queued twice. Here it leaves the front and rejoins at the back, so other objects get their
      // turn first.
      s->pending.erase(s->pending.begin());
      r->queued = false;
      if (r->pending) {
        r->queued = true;
        s->pending.push_back(r);
      }
    });
    return;
  }
}

bool exchangeBusy(const Session* s) {
  return s->sent.active || !s->mustRequest.empty() || !s->mustUnrequest.empty() || !s->pending.empty();
}

void exchangeDisconnected(Session* s) {
  s->sent.active = false;
  s->sent.handler = function<void(const ObjFrame&)>();
  s->sent.timer.stop();
  s->mustRequest.clear();
  s->mustUnrequest.clear();
  // The queue is taken over before the walk, so remoteDestroy() can not alter the list being
  // walked.
  vector<Remote*> queue = static_cast<vector<Remote*>&&>(s->pending);
  s->pending.clear();
  for (Remote* r : queue) {
    r->queued = false;
    if (r->pending == Remote::Revoke) remoteDestroy(r);
    else r->pending = 0;
  }
  s->pendingTimer.stop();
}

void exchangeConnected(Session* s) {
  if (s->users) localRetryFailed(s->users);
  exchangeSchedule(s);
}

void exchangeQueue(Session* s, Remote* r, unsigned bits) {
  if (!s->connected()) {
    s->fakeOurCookie();
    return;
  }
  QCHECK(r->pending != Remote::Revoke);
  // REVOKE is final: later data or parameters must not turn it back into an APPLY.
  if (r->pending == Remote::Revoke) return;
  // Bits add up, so a data change and a parameter change queued before the next send leave in one
  // APPLY.
  r->pending |= bits;
  if (!r->queued) {
    r->queued = true;
    s->pending.push_back(r);
  }
  exchangeSchedule(s);
}

void exchangeUnqueue(Session* s, Remote* r) {
  for (size_t i = 0; i < s->pending.size(); ++i)
    if (s->pending[i] == r) {
      s->pending.erase(s->pending.begin() + i);
      break;
    }
  r->queued = false;
}

void exchangeRevoke(Session* s, Remote* r) {
  // Assigned, not added, so waiting data and parameters are discarded. If an APPLY is outstanding,
  // its response handler sees this value and queues the object again for the REVOKE.
  r->pending = Remote::Revoke;
  if (!r->queued) {
    r->queued = true;
    s->pending.push_back(r);
  }
  exchangeSchedule(s);
}
