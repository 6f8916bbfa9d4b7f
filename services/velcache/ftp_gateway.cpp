// The FTP gateway's sockets: the control connection (an upstream
// connection of the proxy), the passive data connection, and the response
// the client gets from them.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "services/velcache/error_template.h"
#include "services/velcache/ftp_gateway.h"
#include "services/velcache/http_date.h"
#include "services/velcache/proxy.h"

namespace {

zl::ThinRunner& runner() { return zl::getLooper()->runner(); }

const unsigned CONTROL_READ = 999;
const unsigned LISTING_PIECE = 4096;

// One listing line as the page shows it.
void addListingLine(FtpGateway* g, const string& line) {
  FtpEntry e;
  if (ftpParseListLine(line, &e)) {
    g->pending += ftpEntryLine(e);
  } else {
    cerr << "parseListLine failed: " << line << endl;
    g->pending += htmlEscape(line) + "\r\n";
  }
}

}  // namespace

// Called by FtpControl from inside received(), while it is still handling the 227 line.
bool FtpGateway::openData(uint32_t, uint16_t port) { return proxy.ftpOpenData(server, port); }

// Makes the gateway for an upstream connection and parks the client in LIMBO until ftpGiveHeader()
// has a header for it. Both connections are marked to close because the response carries no
// Content-Length: its end is the end of the connection.
void Proxy::ftpAttach(ClientConn* c, ServerConn* s) {
  FtpTarget t;
  ftpTarget(c->path, &t);  // checked when the request started
  string password = c->req.password.empty() ? cfg.ftpPassword : c->req.password;
  FtpGateway* g = new FtpGateway(*this, s, c->req.user, password, t);
  // A host with a colon is an IPv6 literal; the brackets keep its colons apart from that of a
  // port, so port 2121 can follow as ":2121".
  g->hostText = c->host.find(':') >= 0 ? "[" + c->host + "]" : c->host;
  if (c->port != 21) g->hostText += ":" + to_string(unsigned(c->port));
  s->ftp = g;
  s->resp.reset();
  c->state = LIMBO;
  c->flags |= CF_CLOSE_AFTER;
  s->flags |= CF_CLOSE_AFTER;
  updatePoll(c);
  updatePoll(s);
}

void Proxy::ftpDetach(ServerConn* s) {
  FtpGateway* g = s->ftp;
  if (!g) return;
  if (g->dataFd >= 0) {
    // The watch goes before the descriptor is closed, since its number may be reused for another
    // socket.
    if (g->dataWatched) runner().removeSocket(g->dataFd);
    close(g->dataFd);
  }
  s->ftp = nullptr;
  delete g;
}

// A pending connect is reported as writability. Later, WRITE is asked for only while commands
// wait, as an idle socket is nearly always writable, and READ is dropped at END, where a closed
// connection would stay readable.
unsigned Proxy::ftpControlEvents(const ServerConn* s) const {
  const FtpGateway* g = s->ftp;
  if (s->state == CONNECTING) return zl::ThinRunner::WRITE;
  unsigned ev = 0;
  if (g->ctl.state() != FtpControl::END) ev |= zl::ThinRunner::READ;
  if (g->outPos < g->out.size()) ev |= zl::ThinRunner::WRITE;
  return ev;
}

// Page text into the client's ring, completion once all of it is there,
// and the data socket read only while the client has room.
void Proxy::ftpPoll(ServerConn* s) {
  FtpGateway* g = s->ftp;
  ClientConn* c = s->client;
  if (!c) return;
  if (!g->pending.empty()) {
    // append() may take only part of the text; the rest stays in pending for a later call, and
    // completion waits for it.
    unsigned n = c->ring.append(g->pending.data(), g->pending.size());
    g->pending.erase(0, n);
    if (g->pending.empty() && g->finished) s->resp.complete = true;
    if (n) updatePoll(c);
  }
  if (g->dataFd < 0) return;
  // Waiting page text stops reading, so pending cannot grow without bound behind a slow client. A
  // listing is read only while the ring is under half of APPEND_LIMIT, since its lines grow when
  // turned into HTML; a file is read whenever the ring has room.
  unsigned ev;
  if (g->dataConnecting)
    ev = zl::ThinRunner::WRITE;
  else if (!g->pending.empty())
    ev = 0;
  else if (g->ctl.listSent())
    ev = c->ring.count() < RingBuffer::APPEND_LIMIT / 2 ? unsigned(zl::ThinRunner::READ) : 0u;
  else
    ev = c->ring.room() ? unsigned(zl::ThinRunner::READ) : 0u;
  if (g->dataWatched && ev == g->dataEvents) return;
  g->dataEvents = ev;
  if (!g->dataWatched) {
    g->dataWatched = true;
    runner().addSocket(g->dataFd, ev, [this, s](int, unsigned e) { ftpDataEvent(s, e); });
  } else {
    runner().changeSocket(g->dataFd, ev);
  }
}

// The data connection goes to the control connection's peer, whatever
// address the 227 reply names: only the port is taken from it.
bool Proxy::ftpOpenData(ServerConn* s, uint16_t port) {
  FtpGateway* g = s->ftp;
  // A 550 to RETR leads to a second PASV, and the data connection of the first may still be open
  // then.
  ftpCloseData(s);
  sockaddr_storage target = s->remote;
  socklen_t len;
  if (target.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(target).sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6&>(target).sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cerr << "PS socket: " << strerror(errno) << endl;
    return false;
  }
  // Set before connect(), so that connecting does not block the event loop; EINPROGRESS is then
  // the normal result and ftpDataEvent() learns the outcome.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    cerr << "PS fcntl: " << strerror(errno) << endl;
    close(fd);
    return false;
  }
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&target), len) == 0;
  if (!connected && errno != EINPROGRESS) {
    cerr << "PS connect: " << strerror(errno) << endl;
    close(fd);
    return false;
  }
  g->dataFd = fd;
  g->dataConnecting = !connected;
  // Makes ftpPoll() add the new descriptor as a watch instead of changing an old one.
  g->dataWatched = false;
  ftpPoll(s);
  return true;
}

void Proxy::ftpCloseData(ServerConn* s) {
  FtpGateway* g = s->ftp;
  if (g->dataFd < 0) return;
  if (g->dataWatched) runner().removeSocket(g->dataFd);
  close(g->dataFd);
  // The value -1 marks the data side as finished; ftpAfterControl() tests it, and a repeated close
  // returns early.
  g->dataFd = -1;
  g->dataWatched = false;
  g->dataConnecting = false;
}

int Proxy::ftpEvent(ServerConn* s, unsigned ev) {
  FtpGateway* g = s->ftp;
  if (s->state == CONNECTING) {
    int err = 0;
    socklen_t len = sizeof err;
    // The outcome of a non-blocking connect is kept in the socket and fetched with SO_ERROR.
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err) {
      cout << "ERROR: socket " << s->fd << " error = " << strerror(err) << endl;
      // The client is saved and unpaired before the upstream is destroyed, because it still has to
      // receive the 504 page.
      ClientConn* c = s->client;
      unpair(c);
      destroy(s);
      if (c) answer(c, 504, string(strerror(err)));
      return 0;
    }
    // No HTTP header comes from an FTP server, so the header states are passed over; the server's
    // 220 greeting starts the login.
    s->state = READ_BODY;
    updatePoll(s);
    return 0;
  }
  if (ev & POLLOUT && g->outPos < g->out.size()) {
    ssize_t n = send(s->fd, g->out.data() + g->outPos, g->out.size() - g->outPos, MSG_NOSIGNAL);
    if (n > 0) {
      // send() may take only part of the commands; outPos remembers where the next writable event
      // goes on.
      g->outPos += unsigned(n);
      countWrite(s, unsigned(n));
      if (g->outPos >= g->out.size()) {
        g->out.clear();
        g->outPos = 0;
      }
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      cerr << "send: " << strerror(errno) << endl;
      g->ctl.lost();
    }
  }
  // Error and hangup also go through recv(), which first yields the replies still buffered and
  // then the reason.
  if (ev & (POLLIN | POLLERR | POLLHUP)) {
    char buf[CONTROL_READ];
    ssize_t n = recv(s->fd, buf, sizeof buf, 0);
    if (n > 0) {
      countRead(s, unsigned(n));
      g->ctl.received(buf, unsigned(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      cerr << "recv: " << (n == 0 ? "connection closed" : strerror(errno)) << endl;
      g->ctl.lost();
    }
  }
  // Runs after reads and writes alike, because both can change the dialogue's state through
  // received() or lost().
  ftpAfterControl(s);
  return 0;
}

void Proxy::ftpAfterControl(ServerConn* s) {
  FtpGateway* g = s->ftp;
  string said = g->ctl.takeTranscript();
  if (!said.empty()) cout << "<-- " << said << flush;
  // Tested before commands are taken: a failed dialogue has none left, and ftpFail() may destroy
  // s.
  if (g->ctl.failed()) {
    ftpFail(s, g->ctl.failure());
    return;
  }
  for (string cmd = g->ctl.takeCommand(); !cmd.empty(); cmd = g->ctl.takeCommand()) {
    cout << "--> " << g->ctl.shownCommand() << endl;
    g->out += cmd + "\r\n";
  }
  uint8_t st = g->ctl.state();
  // The 226 reply and the end of the data can arrive in either order. Whichever comes last
  // finishes the response: here when the data is already closed, otherwise in ftpDataEvent().
  if ((st == FtpControl::COMPLETE || st == FtpControl::END) && g->dataFd < 0) ftpFinish(s);
  // Finishing can end the whole exchange, and a dead connection must not be polled again.
  if (s->dead) return;
  updatePoll(s);
}

void Proxy::ftpFail(ServerConn* s, const string& text) {
  FtpGateway* g = s->ftp;
  ClientConn* c = s->client;
  cerr << "ftp: " << text << endl;
  if (!c) {
    destroy(s);
    return;
  }
  if (g->headerGiven) {
    // Part of the answer is out: the client sees the connection end.
    closeClient(c);
    return;
  }
  // Failure text can quote raw server lines, which would otherwise be taken as HTML in the page.
  answer(c, 502, htmlEscape(text));
}

// The HTTP header, before the first data.
void Proxy::ftpGiveHeader(ServerConn* s) {
  FtpGateway* g = s->ftp;
  ClientConn* c = s->client;
  if (g->headerGiven || !c) return;
  g->headerGiven = true;
  bool listing = g->ctl.listSent();
  // A listing is the page made here, so it is HTML. A file takes the type found for its path, and
  // without one the transfer type decides: 'A' gives plain text, others binary.
  const char* type;
  if (listing)
    type = "text/html";
  else if (g->target.mime)
    type = g->target.mime->type;
  else
    type = g->ctl.type() == 'A' ? "text/plain" : "application/octet-stream";
  ProxyResponse& r = s->resp;
  r.status = 200;
  r.headerText = "HTTP/1.0 200 OK\r\nDate: " + formatHttpDate(now) + "\r\nContent-Type: " + type + "\r\n" +
                 (listing ? "Cache-Control: no-cache\r\n" : "") + "\r\n";
  r.writePos = 0;
  c->state = WRITE_HEADER;
  updatePoll(c);
  if (listing && !g->pageHead) {
    g->pageHead = true;
    string path = g->target.path;
    if (path.empty() || path.back() != '/') path += "/";
    // Queued before the first listing line is added, so the page head comes first in pending.
    g->pending += ftpPageHead(g->hostText, path);
  }
}

void Proxy::ftpDataEvent(ServerConn* s, unsigned ev) {
  FtpGateway* g = s->ftp;
  ClientConn* c = s->client;
  // The watch's callback holds only s, so the gateway and client are looked up and tested on each
  // event.
  if (s->dead || !g || !c) return;
  if (g->dataConnecting) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(g->dataFd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      cerr << "PS connectHandler getsockopt: " << strerror(errno) << endl;
      // No error number came from the socket; -1 just leads into the failure branch below.
      err = -1;
    } else if (err) {
      cerr << "PS connectHandler connect: " << strerror(err) << endl;
    }
    if (err) {
      ftpCloseData(s);
      uint8_t st = g->ctl.state();
      if (st == FtpControl::COMPLETE || st == FtpControl::END) ftpFinish(s);
      return;
    }
    // From here on ftpPoll() asks for READ instead of WRITE.
    g->dataConnecting = false;
    ftpPoll(s);
    return;
  }
  bool ended = false;
  if (g->ctl.listSent()) {
    char buf[LISTING_PIECE];
    ssize_t n = recv(g->dataFd, buf, sizeof buf, 0);
    if (n > 0) {
      countRead(s, unsigned(n));
      ftpGiveHeader(s);
      // A piece can end in the middle of a line; the cutter keeps the remainder, and ftpFinish()
      // collects the last one.
      g->cutter.feed(buf, unsigned(n), [g](const string& line) { addListingLine(g, line); });
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended = true;
    }
  } else {
    iovec v[2];
    // File bytes are read straight into the ring without a copy. The free space of a ring can wrap
    // round its end, hence up to two vectors; 0 means the ring is full.
    int k = c->ring.freeVectors(v);
    ssize_t n = 0;
    if (k > 0) {
      n = readv(g->dataFd, v, k);
      if (n > 0) {
        ftpGiveHeader(s);
        // readv() only fills the memory; the ring counts the bytes as its content after this call.
        c->ring.produced(unsigned(n));
        countRead(s, unsigned(n));
        updatePoll(c);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended = true;
      }
    } else if (ev & (POLLERR | POLLHUP)) {
      ended = true;
    }
  }
  if (ended) {
    ftpCloseData(s);
    uint8_t st = g->ctl.state();
    // If the server has not yet sent its final reply, finishing is left to ftpAfterControl().
    if (st == FtpControl::COMPLETE || st == FtpControl::END) {
      ftpFinish(s);
      return;
    }
  }
  ftpPoll(s);
}

// Nothing more comes from the server: the rest of the page, then the
// response is complete once the client's ring holds all of it.
void Proxy::ftpFinish(ServerConn* s) {
  FtpGateway* g = s->ftp;
  ClientConn* c = s->client;
  // Both the control and the data side can get here, so finished keeps the page tail from being
  // added twice.
  if (!c || g->finished) return;
  if (g->ctl.state() == FtpControl::END && g->ctl.failed()) return;
  ftpGiveHeader(s);
  if (g->ctl.listSent()) {
    // Hands over a last line that came without a line end, before the tail is added.
    g->cutter.finish([g](const string& line) { addListingLine(g, line); });
    g->pending += ftpPageTail(pageFooter(c));
  }
  g->finished = true;
  // With nothing left to move, as after a file, the response is complete now; otherwise ftpPoll()
  // marks it once pending is empty.
  if (g->pending.empty()) s->resp.complete = true;
  ftpPoll(s);
  // A client that has already been sent everything has no write left to bring it to its end, so
  // the exchange is ended here.
  if (s->resp.complete && c->state == WRITE_BODY && c->ring.empty()) endOfExchange(c);
}
