// Read and write handlers: bytes between the sockets and the client's ring.
// A handler returns the bytes moved, 0 for nothing, below 0 to close.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "core/iostream.h"
#include "services/velcache/cache.h"
#include "services/velcache/proxy.h"

namespace {

const int AGAIN = 0;
const int END = -1;    // orderly end of the peer's data
const int FAIL = -2;
const unsigned BIG_RING = 65536;

// Receives into the ring's free space.
int ringRecv(int fd, RingBuffer& ring) {
  iovec v[2];
  int k = ring.freeVectors(v);
  if (k == 0) return AGAIN;
  msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = v;
  mh.msg_iovlen = size_t(k);
  ssize_t n = recvmsg(fd, &mh, 0);
  if (n > 0) {
    ring.produced(unsigned(n));
    return int(n);
  }
  if (n == 0) return END;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return AGAIN;
  if (errno != ECONNRESET) cout << "ERROR: recvmsg() = " << strerror(errno) << endl;
  return FAIL;
}

// Sends from the ring's head.
int ringSend(int fd, RingBuffer& ring) {
  iovec v[2];
  int k = ring.dataVectors(v);
  if (k == 0) return AGAIN;
  msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = v;
  mh.msg_iovlen = size_t(k);
  ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
  if (n >= 0) {
    ring.consumed(unsigned(n));
    return int(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return AGAIN;
  if (errno != ECONNRESET && errno != EPIPE) cout << "ERROR: sendmsg() = " << strerror(errno) << endl;
  return FAIL;
}

// Sends the rest of a text from *pos.
int textSend(int fd, const string& text, uint32_t* pos) {
  if (*pos >= text.size()) return AGAIN;
  ssize_t n = send(fd, text.data() + *pos, text.size() - *pos, MSG_NOSIGNAL);
  if (n >= 0) {
    *pos += uint32_t(n);
    return int(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return AGAIN;
  if (errno != ECONNRESET && errno != EPIPE) cout << "ERROR: sendmsg() = " << strerror(errno) << endl;
  return FAIL;
}

}  // namespace

int Proxy::clientRead(ClientConn* c) {
  if (c->peer && c->peer->tunnel && c->state == WRITE_BODY) return clientTunnelRead(c);
  if (c->listener == &hotspotHttps && c->state <= RESOLVE_ADDRESS) return interceptRead(c);
  if (c->state != READ_HEADER && c->state != READ_BODY) {
    updatePoll(c);
    return 0;
  }
  int n = ringRecv(c->fd, c->ring);
  if (n < 0) return -1;
  if (n == 0) return 0;
  countRead(c, unsigned(n));
  if (c->state == READ_HEADER) {
    parseBuffered(c);
    return n;
  }
  // Request body towards the upstream connection; a request behind it
  // waits for its turn.
  bool ok;
  c->req.bodyProgress(c->ring, unsigned(n), &ok, &c->pipelined);
  if (!ok) {
    // Broken framing: none of it goes upstream, and the exchange with the
    // origin (which got only well-framed bytes so far) is dropped.
    answer(c, 400, string("Invalid chunked request body"));
    return n;
  }
  if (c->req.complete) c->state = LIMBO;
  updatePoll(c);
  updatePoll(c->peer);
  return n;
}

void Proxy::parseBuffered(ClientConn* c) {
  Message::Rx rx = c->req.receiveHeader(c->ring, cfg.ignoreNoCache);
  if (rx == Message::RX_MORE) {
    updatePoll(c);
    return;
  }
  if (rx == Message::RX_TOO_LONG) {
    answer(c, 400, string("Request header too long"));
    return;
  }
  c->protocol = c->req.protocol;
  if (c->req.malformed()) {
    answer(c, 400, string("Invalid request header"));
    return;
  }
  if (c->req.framingError()) {
    answer(c, 400, string("Invalid request length"));
    return;
  }
  if (c->req.unknownCoding()) {
    answer(c, 501, string("Transfer coding not implemented"));
    return;
  }
  if (c->req.bodyMode == BODY_CHUNKED && !c->ring.empty()) {
    // The chunks that came with the header are checked before anything
    // goes upstream.
    ChunkDecoder probe;
    if (probe.feed(c->ring.block(), c->ring.capacity(), c->ring.head(), c->ring.count(), false).error) {
      answer(c, 400, string("Invalid chunked request body"));
      return;
    }
  }
  startRequest(c);
}

int Proxy::clientWrite(ClientConn* c) {
  if (c->copy && !c->copy->revalidating && !c->ownAnswer && c->state == WRITE_HEADER) return cacheWrite(c);
  if (c->peer && c->peer->tunnel && c->state == WRITE_BODY) return clientTunnelWrite(c);
  if (c->state == WRITE_HEADER) {
    ProxyResponse& r = c->ownAnswer ? c->own : c->peer->resp;
    int n = textSend(c->fd, r.headerText, &r.writePos);
    if (n < 0) return -1;
    countWrite(c, unsigned(n));
    if (r.writePos < r.headerText.size()) return n;
    c->state = WRITE_BODY;
    if (!c->ownAnswer && c->peer->tunnel) {
      c->peer->state = WRITE_BODY;
      updatePoll(c);
      updatePoll(c->peer);
      return n;
    }
    if (!c->ownAnswer && c->ring.empty() && c->peer->resp.complete) {
      endOfExchange(c);
      return n;
    }
    updatePoll(c);
    return n;
  }
  if (c->state != WRITE_BODY) {
    updatePoll(c);
    return 0;
  }
  if (c->ownAnswer) {
    int n = textSend(c->fd, c->ownBody, &c->ownBodyPos);
    if (n < 0) return -1;
    countWrite(c, unsigned(n));
    if (c->ownBodyPos >= c->ownBody.size()) endOfExchange(c);
    return n;
  }
  int n = ringSend(c->fd, c->ring);
  if (n < 0) return -1;
  countWrite(c, unsigned(n));
  ServerConn* s = c->peer;
  if (c->ring.empty() && (!s || s->resp.complete)) {
    endOfExchange(c);
    return n;
  }
  updatePoll(c);
  updatePoll(s);
  return n;
}

int Proxy::serverWrite(ServerConn* s) {
  if (s->tunnel && s->state == WRITE_BODY) return tunnelWrite(s);
  ClientConn* c = s->client;
  if (!c) return -1;
  if (s->state == WRITE_HEADER) {
    int n = textSend(s->fd, c->req.headerText, &c->req.writePos);
    if (n < 0) return -1;
    countWrite(s, unsigned(n));
    if (c->req.writePos < c->req.headerText.size()) return n;
    if (s->tunnel) {
      // The parent has the CONNECT: from here on bytes pass both ways.
      s->state = WRITE_BODY;
      c->state = WRITE_BODY;
      updatePoll(c);
      updatePoll(s);
      return n;
    }
    s->state = (c->state == READ_BODY || !c->ring.empty()) ? WRITE_BODY : READ_HEADER;
    updatePoll(s);
    return n;
  }
  if (s->state != WRITE_BODY) {
    updatePoll(s);
    return 0;
  }
  int n = ringSend(s->fd, c->ring);
  if (n < 0) return -1;
  countWrite(s, unsigned(n));
  if (c->ring.empty() && c->state != READ_BODY) s->state = READ_HEADER;
  updatePoll(s);
  updatePoll(c);
  return n;
}

int Proxy::serverConnected(ServerConn* s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
    cout << "ERROR: socket " << s->fd << " getsockopt = " << strerror(err) << endl;
  } else if (err != 0) {
    cout << "ERROR: socket " << s->fd << " error = " << strerror(err) << endl;
  }
  if (err == 0 && (s->flags & CF_RAW_TUNNEL)) {
    // Intercepted TLS: the servlet first gets its block, the destination
    // nothing of the proxy's own.
    bool block = s->client && !s->client->req.headerText.empty();
    s->state = block ? WRITE_HEADER : WRITE_BODY;
    if (!block && s->client) {
      s->client->state = WRITE_BODY;
      updatePoll(s->client);
    }
    updatePoll(s);
    return 0;
  }
  if (err == 0) {
    s->state = s->tunnel && !(s->flags & CF_ABSOLUTE_URI) ? WRITE_BODY : WRITE_HEADER;
    if (s->tunnel && s->client && !(s->flags & CF_ABSOLUTE_URI)) {
      // The client first gets the line that opens the tunnel.
      s->state = LIMBO;
      s->client->state = WRITE_HEADER;
      updatePoll(s->client);
    }
    updatePoll(s);
    return 0;
  }
  ClientConn* c = s->client;
  unpair(c);
  destroy(s);
  if (c) answer(c, 504, string(strerror(err)));
  return 0;
}

int Proxy::serverRead(ServerConn* s) {
  if (s->tunnel && s->state == WRITE_BODY) return tunnelRead(s);
  ClientConn* c = s->client;
  if (s->state == IDLE || !c) return -1;  // a kept connection that talks or ends is dropped
  if (s->state != READ_HEADER && s->state != READ_BODY) {
    updatePoll(s);
    return 0;
  }
  int n = ringRecv(s->fd, c->ring);
  if (n == FAIL) return -1;
  if (n == END) {
    if (s->state == READ_BODY && s->resp.bodyMode == BODY_TO_CLOSE) {
      // The body ran to the connection's end.
      s->resp.complete = true;
      s->flags |= CF_CLOSE_AFTER;
      s->state = LIMBO;
      updatePoll(s);
      if (c->state == WRITE_BODY && c->ring.empty()) endOfExchange(c);
      return 0;
    }
    return -1;
  }
  if (n == 0) return 0;
  countRead(s, unsigned(n));
  if (s->state == READ_HEADER) {
    Message::Rx rx = s->resp.receiveHeader(c->ring);
    if (rx == Message::RX_MORE) {
      updatePoll(s);
      return n;
    }
    if (rx == Message::RX_TOO_LONG) {
      unpair(c);
      destroy(s);
      answer(c, 502, string("Response header too long"));
      return n;
    }
    relayResponse(s);
    return n;
  }
  bool ok;
  unsigned kept = s->resp.bodyProgress(c->ring, unsigned(n), &ok);
  if (ok) storeBody(s, kept);
  if (!ok) {
    // Broken chunk framing: what came so far is sent, then both close.
    s->resp.complete = true;
    s->flags |= CF_CLOSE_AFTER;
    c->flags |= CF_CLOSE_AFTER;
  }
  if (s->resp.complete && s->state == READ_BODY) s->state = LIMBO;
  // A body that fills the ring gets a larger one: fewer, larger reads and
  // writes for big downloads, the small ring for everything else.
  if (s->state == READ_BODY && c->ring.room() == 0 && c->ring.capacity() < BIG_RING) c->ring.enlarge(BIG_RING);
  updatePoll(s);
  updatePoll(c);
  if (s->resp.complete && c->state == WRITE_BODY && c->ring.empty()) endOfExchange(c);
  return n;
}

// Tunnels: the client's ring carries client bytes to the server, the
// server connection's own ring the bytes back.
int Proxy::clientTunnelRead(ClientConn* c) {
  int n = ringRecv(c->fd, c->ring);
  if (n < 0) return -1;
  countRead(c, unsigned(n));
  updatePoll(c);
  updatePoll(c->peer);
  return n;
}

int Proxy::clientTunnelWrite(ClientConn* c) {
  int n = ringSend(c->fd, c->peer->back);
  if (n < 0) return -1;
  countWrite(c, unsigned(n));
  updatePoll(c);
  updatePoll(c->peer);
  return n;
}

int Proxy::tunnelRead(ServerConn* s) {
  int n = ringRecv(s->fd, s->back);
  if (n < 0 || !s->client) return -1;
  countRead(s, unsigned(n));
  updatePoll(s);
  updatePoll(s->client);
  return n;
}

int Proxy::tunnelWrite(ServerConn* s) {
  if (!s->client) return -1;
  int n = ringSend(s->fd, s->client->ring);
  if (n < 0) return -1;
  countWrite(s, unsigned(n));
  updatePoll(s);
  updatePoll(s->client);
  return n;
}
