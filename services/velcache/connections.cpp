// Connection bookkeeping: the table by descriptor, poll events from the
// states, timers, pairing, closing and the one socket callback.
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "services/velcache/proxy.h"

static zl::ThinRunner& runner() { return zl::getLooper()->runner(); }

Proxy::Proxy(zl::Handler& bus) : bus_(bus) {}

// Queues and the waiting list are emptied first, because destroy() dispatches queued clients again
// and resumes waiting ones, which would open new connections during the teardown. The reap timer
// goes last, since each destroy() may have set it.
Proxy::~Proxy() {
  waiting_.clear();
  for (Connection* c : table_)
    if (c && c->kind == KIND_SERVER) {
      for (ClientConn* q : static_cast<ServerConn*>(c)->queue) q->queuedOn = nullptr;
      static_cast<ServerConn*>(c)->queue.clear();
    }
  zl::getLooper()->runner().removeTimer(queueTimer_);
  for (unsigned i = 0; i < table_.size(); ++i)
    if (table_[i]) destroy(table_[i]);
  reap();
  for (Listener* l : listeners) {
    stopListener(*l);
    delete l;
  }
  runner().removeTimer(reapTimer_);
}

// The table is indexed by descriptor, so fd and kind must be set before this call. With 8 slots
// and fd 11 it grows to 12, and the new slots 8 to 11 are set to null. The counters raised here
// fall again in destroy() when the descriptor is closed.
void Proxy::enter(Connection* c) {
  if (unsigned(c->fd) >= table_.size()) {
    unsigned old = unsigned(table_.size());
    table_.resize(unsigned(c->fd) + 1);
    for (unsigned i = old; i < table_.size(); ++i) table_[i] = nullptr;
  }
  table_[unsigned(c->fd)] = c;
  if (c->kind == KIND_CLIENT)
    ++counters.clients;
  else
    ++counters.servers;
}

// Chooses what to poll for from the state and the ring's fill. Asking to read only while the ring
// has room is the flow control: a full ring stops the sender until the other side drains it. In a
// tunnel the ring carries client to server, and the server's back buffer the other way.
static unsigned clientEvents(const ClientConn* c) {
  const ServerConn* s = c->peer;
  if (s && s->tunnel && c->state == WRITE_BODY) {
    unsigned ev = 0;
    if (c->ring.room()) ev |= zl::ThinRunner::READ;
    if (!s->back.empty()) ev |= zl::ThinRunner::WRITE;
    return ev;
  }
  switch (c->state) {
    case READ_HEADER:
    case READ_BODY:
      return c->ring.room() ? unsigned(zl::ThinRunner::READ) : 0u;
    case WRITE_HEADER:
      return zl::ThinRunner::WRITE;
    case WRITE_BODY:
      // The proxy's own answer does not come through the ring, so an empty ring must not stop the
      // writing.
      if (c->ownAnswer) return zl::ThinRunner::WRITE;
      return c->ring.empty() ? 0u : unsigned(zl::ThinRunner::WRITE);
    default:
      return 0;
  }
}

// Mirror of clientEvents(): outside a tunnel the response is also read into the client's ring, so
// a server without a client asks for nothing in these states.
static unsigned serverEvents(const ServerConn* s) {
  const ClientConn* c = s->client;
  if (s->tunnel && s->state == WRITE_BODY) {
    unsigned ev = 0;
    if (s->back.room()) ev |= zl::ThinRunner::READ;
    if (c && !c->ring.empty()) ev |= zl::ThinRunner::WRITE;
    return ev;
  }
  switch (s->state) {
    case CONNECTING:
    case WRITE_HEADER:
      return zl::ThinRunner::WRITE;
    case WRITE_BODY:
      return c && !c->ring.empty() ? unsigned(zl::ThinRunner::WRITE) : 0u;
    case READ_HEADER:
    case READ_BODY:
      return c && c->ring.room() ? unsigned(zl::ThinRunner::READ) : 0u;
    case IDLE:
      // Nothing is expected from an idle connection, but a close by the far end shows up as
      // readable and must be noticed before the connection is reused.
      return zl::ThinRunner::READ;
    default:
      return 0;
  }
}

// To be called after a change of state or buffer fill, as the events are worked out only here.
// Unchanged events cost no call to the runner.
void Proxy::updatePoll(Connection* c) {
  if (!c || c->dead || c->fd < 0) return;
  ServerConn* ftp = c->kind == KIND_SERVER && static_cast<ServerConn*>(c)->ftp ? static_cast<ServerConn*>(c) : nullptr;
  if (ftp) ftpPoll(ftp);
  unsigned ev = ftp ? ftpControlEvents(ftp)
                    : c->kind == KIND_CLIENT ? clientEvents(static_cast<ClientConn*>(c))
                                             : serverEvents(static_cast<ServerConn*>(c));
  if (c->watched && ev == c->events) return;
  c->events = ev;
  if (!c->watched) {
    c->watched = true;
    // The callback holds the descriptor and not the connection; onSocket() looks it up in the
    // table, so an event for a connection already gone does not reach a stale pointer.
    runner().addSocket(c->fd, ev, [this](int fd, unsigned e) { onSocket(fd, e); });
  } else {
    runner().changeSocket(c->fd, ev);
  }
}

void Proxy::setTimer(Connection* c, unsigned ticks) {
  // A connection has one timer, so setting it replaces the previous deadline. The callback's raw
  // pointer stays good because destroy() removes the timer before the object is queued for
  // deletion.
  runner().removeTimer(c->timer);
  c->timer = runner().addTimer(ticks, [this, c] {
    c->timer = 0;
    closeConnection(c);
  });
}

// The server must have no other client, as its link is simply overwritten. DSCP fills the upper
// six bits of the traffic byte, hence the shift: a value of 10 is written as 40.
void Proxy::pair(ClientConn* c, ServerConn* s) {
  if (c->peer && c->peer != s) unpair(c);
  c->peer = s;
  s->client = c;
  s->listener = c->listener;
  markTraffic(c, s->kind == KIND_CACHE ? hitDscp << 2 : 0);
}

// Answers from the cache leave with their own DSCP; the option is written
// only when it changes.
void Proxy::markTraffic(ClientConn* c, int tos) {
  if (c->fd < 0) return;
  int level, name;
  if (c->remote.ss_family == AF_INET) {
    level = IPPROTO_IP;
    name = IP_TOS;
  } else if (c->remote.ss_family == AF_INET6 &&
             !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(c->remote).sin6_addr)) {
    level = IPPROTO_IPV6;
    name = IPV6_TCLASS;
  } else {
    return;
  }
  int now = 0;
  socklen_t len = sizeof now;
  if (getsockopt(c->fd, level, name, &now, &len) != 0) {
    perror("getsockopt");
    return;
  }
  if (now != tos && setsockopt(c->fd, level, name, &tos, sizeof tos) != 0) perror("setsockopt");
}

void Proxy::unpair(ClientConn* c) {
  if (!c->peer) return;
  // The server may already belong to another client; only a link that still points here is
  // cleared.
  if (c->peer->client == c) c->peer->client = nullptr;
  c->peer = nullptr;
}

// Takes the connection out of the table, timers, lists and pairing at once, but leaves deleting
// the object to reap(). Callers further up the stack still hold the pointer and test its dead flag
// afterwards. A second call does nothing.
void Proxy::destroy(Connection* c) {
  if (c->dead) return;
  vector<ClientConn*> queued;  // clients queued on a server that goes
  c->dead = true;
  runner().removeTimer(c->timer);
  c->timer = 0;
  if (c->kind == KIND_CLIENT) {
    ClientConn* cl = static_cast<ClientConn*>(c);
    // The pending lookup's callback holds a raw pointer to this client.
    if (cl->postId) bus_.cancelPost(cl->postId);
    if (cl->listener == &hotspotHttp || cl->listener == &hotspotHttps) hotspotForget(cl);
    dequeue(cl);
    unpair(cl);
    for (unsigned i = 0; i < waiting_.size(); ++i)
      if (waiting_[i] == cl) {
        waiting_.erase(waiting_.begin() + i);
        break;
      }
  } else {
    ServerConn* s = static_cast<ServerConn*>(c);
    ftpDetach(s);
    abandonStore(s, false);
    if (s->client && s->client->peer == s) s->client->peer = nullptr;
    s->client = nullptr;
    queued.swap(s->queue);
    for (ClientConn* q : queued) q->queuedOn = nullptr;
  }
  if (c->fd >= 0) {
    // The socket leaves the runner before close(), since the system may give the same number to
    // the next socket opened.
    if (c->watched) runner().removeSocket(c->fd);
    if (unsigned(c->fd) < table_.size() && table_[unsigned(c->fd)] == c) table_[unsigned(c->fd)] = nullptr;
    close(c->fd);
    c->fd = -1;
    if (c->kind == KIND_CLIENT) {
      --counters.clients;
    } else {
      --counters.servers;
    }
  }
  graveyard_.push_back(c);
  // A timer of zero ticks runs from the loop, after the current handlers have returned. One timer
  // serves the whole graveyard.
  if (!reapTimer_) reapTimer_ = runner().addTimer(0, [this] {
    reapTimer_ = 0;
    reap();
  });
  // Clients queued on it go their own ways.
  for (ClientConn* q : queued)
    if (!q->dead) dispatch(q);
  // The slot in the server count is free by now, so a client waiting for one can take it.
  if (c->kind != KIND_CLIENT && !waiting_.empty()) resumeWaiting();
}

void Proxy::reap() {
  vector<Connection*> dead;
  dead.swap(graveyard_);
  for (Connection* c : dead) delete c;
}

void Proxy::closeConnection(Connection* c) {
  if (!c || c->dead) return;
  if (c->kind == KIND_CLIENT)
    closeClient(static_cast<ClientConn*>(c));
  else
    closeServer(static_cast<ServerConn*>(c));
}

// The upstream connection goes too: it may be in the middle of an exchange and so cannot serve
// another client.
void Proxy::closeClient(ClientConn* c) {
  c->ring.clear();
  ServerConn* s = c->peer;
  if (s && s->client == c) {
    unpair(c);
    destroy(s);
  }
  destroy(c);
}

void Proxy::closeServer(ServerConn* s) {
  ClientConn* c = s->client;
  // An early end is marked as complete so that the client's side can finish, while CF_ABORTED
  // keeps the truth and stops releaseUpstream() from reusing the connection. The tests below
  // compare state numbers, so the order of the state values matters.
  if (!s->resp.complete) s->flags |= CF_ABORTED;
  s->resp.complete = true;
  if (!c || c->peer != s) {
    destroy(s);
    return;
  }
  if (s->tunnel) {
    // Either side of a tunnel ending ends both.
    unpair(c);
    destroy(s);
    destroy(c);
    return;
  }
  if (c->state <= READ_BODY && (c->flags & CF_PINNED)) {
    // Its authentication lived on that connection: the client goes too.
    unpair(c);
    destroy(s);
    closeClient(c);
    return;
  }
  if (c->state <= READ_BODY) {
    // Lost before it answered: the request goes out again once.
    unpair(c);
    destroy(s);
    if (c->flags & CF_RETRIED) {
      answer(c, 502, string("The server closed the connection without answering"));
      return;
    }
    // The flags for decisions already made stay set, so dispatch() does not run the access rules
    // again.
    c->flags |= CF_RETRIED;
    c->req.headerText.clear();
    c->state = CONNECTING;
    dispatch(c);
    return;
  }
  // The client is sending the response: it finishes what it has, then closes.
  c->flags |= CF_CLOSE_AFTER;
  s->flags |= CF_CLOSE_AFTER;
  // The server object stays alive and paired, because the client may still be writing the response
  // header kept in it; only its socket is no longer polled.
  if (s->watched) {
    runner().removeSocket(s->fd);
    s->watched = false;
  }
  // An empty ring means nothing is left to send only once the header is out.
  bool headerLeft = c->state == WRITE_HEADER;
  if (!headerLeft && c->ring.empty()) {
    unpair(c);
    destroy(s);
    destroy(c);
    return;
  }
  updatePoll(c);
}

void Proxy::countRead(Connection* c, unsigned n) {
  c->bytesRead += n;
  if (c->kind != KIND_CLIENT) counters.upstreamRead += n;
}

void Proxy::countWrite(Connection* c, unsigned n) {
  c->bytesWritten += n;
  if (c->kind == KIND_CLIENT) counters.toClients += n;
}

void Proxy::onSocket(int fd, unsigned ev) {
  Connection* c = byFd(fd);
  if (!c || c->dead) {
    runner().removeSocket(fd);
    return;
  }
  // One handler runs per event. Reading comes before the error bits, so that data which arrived
  // along with a hangup is still taken. A negative result closes the connection; a positive one
  // from a client counts as activity.
  int r = 0;
  bool client = c->kind == KIND_CLIENT;
  uint8_t before = c->state;
  if (!client && static_cast<ServerConn*>(c)->ftp) {
    r = ftpEvent(static_cast<ServerConn*>(c), ev);
  } else if (!client && c->state == CONNECTING) {
    r = serverConnected(static_cast<ServerConn*>(c));
  } else if (ev & POLLIN) {
    r = client ? clientRead(static_cast<ClientConn*>(c)) : serverRead(static_cast<ServerConn*>(c));
  } else if (ev & POLLOUT) {
    r = client ? clientWrite(static_cast<ClientConn*>(c)) : serverWrite(static_cast<ServerConn*>(c));
  } else if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
    r = -1;
  }
  if (c->dead) return;
  if (r < 0) {
    closeConnection(c);
    return;
  }
  if (client && r > 0) {
    ClientConn* cl = static_cast<ClientConn*>(c);
    // Counted up before use, so headerSince is nonzero once a header has begun. If a header
    // arrives in three pieces, the first sets HEADER_TIMEOUT and the next two leave the timer
    // running.
    cl->lastActive = ++activity_;
    bool header = before == READ_HEADER && c->state == READ_HEADER;
    // Exchanges answered within this read (cache hits) leave the client
    // waiting for its next request with the idle timer already set.
    bool partial = !cl->ring.empty() || !cl->req.headerText.empty();
    if (!header) {
      cl->headerSince = 0;
      setTimer(c, IDLE_TIMEOUT);
    } else if (cl->headerSince == 0 && partial) {
      // The first bytes of a request header: the whole header has one
      // deadline from here, however slowly the rest comes.
      cl->headerSince = cl->lastActive;
      setTimer(c, HEADER_TIMEOUT);
    }
  }
}
