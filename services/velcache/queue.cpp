// Serialised requests: with the setting on, a request for a server that
// is busy with another client waits (at most 5 s, at most 10 clients) for
// that connection instead of opening a new one.
#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/velcache/proxy.h"

namespace {
const unsigned MAX_QUEUED = 10;
const uint32_t QUEUE_WAIT = 500;  // jiffies
}  // namespace

bool Proxy::enqueue(ClientConn* c, ServerConn* s) {
  if (!cfg.serialise || queueRun_ || (s->flags & CF_QUEUE_EMPTIED) || s->queue.size() >= MAX_QUEUED) return false;
  s->queue.push_back(c);
  c->queuedOn = s;
  c->queueDeadline = zl::getJiffies() + QUEUE_WAIT;
  c->state = CONNECTING;
  updatePoll(c);
  if (!queueTimer_) queueTimer_ = zl::getLooper()->runner().addTimer(100, [this] {
    queueTimer_ = 0;
    onQueueTimer();
  });
  return true;
}

void Proxy::dequeue(ClientConn* c) {
  ServerConn* s = c->queuedOn;
  if (!s) return;
  for (unsigned i = 0; i < s->queue.size(); ++i)
    if (s->queue[i] == c) {
      s->queue.erase(s->queue.begin() + i);
      break;
    }
  c->queuedOn = nullptr;
}

// The queued clients go their own ways.
void Proxy::emptyQueue(ServerConn* s) {
  s->flags |= CF_QUEUE_EMPTIED;
  vector<ClientConn*> q;
  q.swap(s->queue);
  for (ClientConn* c : q) {
    c->queuedOn = nullptr;
    if (!c->dead) dispatch(c);
  }
}

// The connection is free: its first queued client takes it.
bool Proxy::takeQueued(ServerConn* s) {
  while (!s->queue.empty()) {
    ClientConn* c = s->queue[0];
    s->queue.erase(s->queue.begin());
    c->queuedOn = nullptr;
    if (c->dead) continue;
    dispatch(c);
    return true;
  }
  return false;
}

void Proxy::onQueueTimer() {
  uint32_t now = zl::getJiffies();
  vector<ClientConn*> late;
  bool any = false;
  for (unsigned i = 0; i < table_.size(); ++i) {
    Connection* x = table_[i];
    if (!x || x->dead || x->kind != KIND_SERVER) continue;
    ServerConn* s = static_cast<ServerConn*>(x);
    for (ClientConn* c : s->queue) {
      if (int32_t(now - c->queueDeadline) >= 0)
        late.push_back(c);
      else
        any = true;
    }
  }
  queueRun_ = true;
  for (ClientConn* c : late) {
    if (c->dead || !c->queuedOn) continue;
    cout << "client timeouted: " << requestUrl(c) << endl;
    dequeue(c);
    dispatch(c);
  }
  queueRun_ = false;
  if (any && !queueTimer_) queueTimer_ = zl::getLooper()->runner().addTimer(100, [this] {
    queueTimer_ = 0;
    onQueueTimer();
  });
}
