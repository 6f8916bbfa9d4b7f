/*
 * Carries a request's question to an upstream server and brings the reply back. sendQuery opens a
 * connection and registers it with the runner, whose events lead through onEvent to deliver; that
 * looks the request up by id and calls onAnswer. A matching reply ends the request, is asked for
 * again over TCP when truncated, or sends it to retryQuery, which takes the server now first in
 * the list. retryQuery and sendQuery call each other, and attemptsLeft bounds that. A request owns
 * one connection at a time, and the old one is dropped before the next is opened.
 */
#include "services/resolver/upstream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/format.h"
#include "services/resolver/reply_store.h"
#include "services/resolver/resolver.h"

namespace {

// Two bytes go to the length prefix, which leaves 8190 for the query.
const unsigned kTcpSendBuffer = 8192;
const unsigned kTcpReadChunk = 2048;

// An id must not be predictable, because it is part of what ties a reply to its query. If both
// random sources fail, the process ends rather than send a constant id.
uint16_t randomId() {
  uint16_t id = 0;
  if (qcrypt::getDefaultRng().fill(&id, sizeof(id))) return id;
  // The process's random source failed: take the kernel's directly.
  if (getrandom(&id, sizeof(id), 0) == ssize_t(sizeof(id))) return id;
  cerr << "resolver: no random source for query ids" << endl;
  abort();
}

bool setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// IPv4 wins when both addresses are set. The address is already in network order and is copied as
// it is, while the port is converted.
void serverAddr(const DnsRequest& r, sockaddr_storage& ss, socklen_t& len) {
  memset(&ss, 0, sizeof(ss));
  if (r.serverV4.addr) {
    sockaddr_in& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = r.serverV4.addr;
    sa.sin_port = htons(r.port);
    len = sizeof(sa);
  } else {
    sockaddr_in6& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    memcpy(&sa.sin6_addr, r.serverV6.b, 16);
    sa.sin6_port = htons(r.port);
    len = sizeof(sa);
  }
}

// Null means that no packet dump is wanted; callers test for it before writing.
ostream* packetStream(DnsResolver& res) { return res.packetLog ? res.packetLog() : nullptr; }

// Opens and connects the attempt's socket; logs and returns false on failure.
bool openSocket(DnsResolver& res, DnsRequest& r, UpstreamConn& c) {
  bool v4 = r.serverV4.addr != 0;
  sockaddr_storage ss;
  socklen_t len;
  serverAddr(r, ss, len);
  if (c.tcp) {
    c.fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    if (c.fd < 0) {
      cout << r.prefix() << "create tcp socket: " << strerror(errno) << "\n";
      // The descriptor stays in c.fd on the failure paths. sendQuery then drops the connection,
      // and the destructor closes it.
      return false;
    }
    if (!setNonBlocking(c.fd)) {
      cout << r.prefix() << "fcntl O_NONBLOCK socket: " << strerror(errno) << "\n";
      return false;
    }
    // A non-blocking connect normally reports EINPROGRESS. The socket becoming writable later
    // tells that the connection is made or has failed.
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      cout << r.prefix() << (v4 ? "connect tcp socket: " : "connect tcp socket6: ") << strerror(errno) << "\n";
      return false;
    }
    return true;
  }
  c.fd = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
  if (c.fd < 0) {
    cout << r.prefix() << "create socket: " << strerror(errno) << "\n";
    return false;
  }
  int rc;
  if (v4) {
    // Sends without the don't-fragment bit, so a large query may be fragmented on its way instead
    // of being refused for its size.
    int pmtu = IP_PMTUDISC_DONT;
    setsockopt(c.fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 lets the kernel choose the source port, a new choice for each attempt.
    rc = bind(c.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  } else {
    int pmtu = IPV6_PMTUDISC_DONT;
    setsockopt(c.fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof(pmtu));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    rc = bind(c.fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  }
  if (rc != 0) {
    cout << r.prefix() << (v4 ? "bind socket: " : "bind socket6: ") << strerror(errno) << "\n";
    return false;
  }
  // Connecting a UDP socket makes the kernel pass on only datagrams from this server's address and
  // port, and lets plain send() and recv() be used.
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    cout << r.prefix() << (v4 ? "connect socket: " : "connect socket6: ") << strerror(errno) << "\n";
    return false;
  }
  if (!setNonBlocking(c.fd)) {
    cout << r.prefix() << "fcntl O_NONBLOCK socket: " << strerror(errno) << "\n";
    return false;
  }
  return true;
}

}  // namespace

uint16_t randomQueryId() { return randomId(); }

// --- UpstreamConn ---

UpstreamConn::UpstreamConn(DnsResolver& resolver, uint32_t requestId, bool tcpConn)
    : tcp(tcpConn), resolver_(resolver), requestId_(requestId) {}

UpstreamConn::~UpstreamConn() {
  if (fd >= 0) {
    // Taken out of the runner before close(), because the kernel may give the same number to the
    // next socket opened.
    resolver_.runner().removeSocket(fd);
    close(fd);
  }
}

void UpstreamConn::onEvent(int, unsigned events) {
  if (!tcp) {
    onUdpReadable();
    return;
  }
  // A TCP connection first sends and then reads. The socket is registered for WRITE until the
  // whole query is out, and onTcpWritable then switches it to READ.
  if (sent < sendBuffer.size()) {
    onTcpWritable();
    return;
  }
  if (events) onTcpReadable();
}

void UpstreamConn::onUdpReadable() {
  DnsListener& l = resolver_.listener();
  unsigned limit = resolver_.config.maxUdp;
  vector<unsigned char> own;
  unsigned char* buf = l.buffer();
  // The listener's buffer is borrowed when it is large enough for maxUdp; otherwise a buffer is
  // allocated for this one datagram.
  if (l.bufferSize() < limit || !buf) {
    own.resize(limit);
    buf = own.data();
  }
  ssize_t n = recv(fd, buf, limit, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    cout << "recv failed: " << strerror(errno) << "\n";
    return;
  }
  // A DNS header has 12 bytes. Anything shorter is dropped, and the attempt goes on waiting for a
  // reply or its timer.
  if (n <= 11) {
    if (n > 0) cout << "too small dns message\n";
    return;
  }
  deliver(buf, unsigned(n));
}

void UpstreamConn::onTcpWritable() {
  // send() may take only a part: of 40 bytes it might take 30, and the next event sends the last
  // 10. MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE.
  ssize_t n = send(fd, sendBuffer.data() + sent, sendBuffer.size() - sent, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EINPROGRESS) return;
    cout << "tcp send failed: " << n << " " << strerror(errno) << "\n";
    resolver_.runner().removeSocket(fd);
    close(fd);
    fd = -1;  // the attempt ends by its timer
    return;
  }
  sent += unsigned(n);
  if (sent >= sendBuffer.size()) resolver_.runner().changeSocket(fd, zl::ThinRunner::READ);
}

void UpstreamConn::onTcpReadable() {
  unsigned char chunk[kTcpReadChunk];
  ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Zero means that the server closed the connection. Setting fd to -1 keeps the destructor from
  // closing the number again.
  if (n <= 0) {
    cout << "tcp recv failed: " << n << " " << (n < 0 ? strerror(errno) : "connection closed") << "\n";
    resolver_.runner().removeSocket(fd);
    close(fd);
    fd = -1;
    return;
  }
  // TCP keeps no message borders, so the pieces are collected until the two-byte length and the
  // whole message are there.
  receiveBuffer.insert(receiveBuffer.end(), chunk, chunk + n);
  if (receiveBuffer.size() < 2) return;
  // The length is big-endian: 0x01 0x2c means 300, so nothing is delivered before 302 bytes have
  // arrived.
  unsigned len = unsigned(receiveBuffer[0]) << 8 | receiveBuffer[1];
  if (receiveBuffer.size() < len + 2) return;
  // Copied out because deliver() may delete this connection, and receiveBuffer with it, while the
  // message is still being parsed or used.
  vector<unsigned char> msg(receiveBuffer.begin() + 2, receiveBuffer.begin() + 2 + len);
  receiveBuffer.erase(receiveBuffer.begin(), receiveBuffer.begin() + 2 + len);
  if (len > 11) deliver(msg.data(), len);
}

// Parses and hands the reply on. The request may end (and this connection
// go away) inside: nothing here may touch members afterwards.
void UpstreamConn::deliver(const unsigned char* p, unsigned n) {
  DnsMessage m;
  if (!parseMessage(p, n, m)) return;
  // Looked up by id and not kept as a pointer, so a request that has ended in the meantime is
  // simply not found.
  DnsRequest* r = resolver_.findRequest(requestId_);
  if (r) onAnswer(resolver_, *r, m);
}

// --- attempts ---

void dropConnection(DnsResolver&, DnsRequest& r) {
  // Works without a connection too, since deleting null does nothing. The pointer is cleared so
  // that a second call is harmless.
  delete r.upstream;
  r.upstream = nullptr;
}

// Moves the first matching server to the end: after A fails, A,B,C becomes B,C,A. A server that is
// not in the list changes nothing. The entry is copied first because erase() overwrites its slot.
void serverFailed(DnsResolver& res, const IPAddr6& v6, IPAddr v4) {
  vector<UpstreamServer>& list = res.servers;
  for (size_t i = 0; i < list.size(); ++i) {
    if ((v4.addr && list[i].v4 == v4) || (!v6.empty() && list[i].v6 == v6)) {
      UpstreamServer s = list[i];
      list.erase(list.begin() + i);
      list.push_back(s);
      return;
    }
  }
}

void retryQuery(DnsResolver& res, DnsRequest& r) {
  if (r.attemptsLeft <= 0) {
    // Out of attempts: a server failure, also when a static entry was
    // involved (never an empty "no error").
    res.failRequest(r, DnsRcode::SERVFAIL);
    return;
  }
  // Counted down before sending, since sendQuery calls back here when it fails locally. Without
  // this, a server list that cannot be reached would recurse without end.
  --r.attemptsLeft;
  // A request with an explicit server keeps it for each attempt; others take the current head of
  // the list, which serverFailed may just have changed.
  if (!r.explicitServer && !res.servers.empty()) {
    r.serverV4 = res.servers[0].v4;
    r.serverV6 = res.servers[0].v6;
  }
  // A new id for each attempt, so a late reply to an earlier one is not taken for the answer to
  // this one.
  r.query.setId(randomId());
  r.overTcp = false;
  sendQuery(res, r);
}

void sendQuery(DnsResolver& res, DnsRequest& r) {
  // Ends the previous attempt first: its socket leaves the runner and its timer stops before new
  // ones are set up.
  dropConnection(res, r);
  r.serverTimer.stop();
  bool ok = false;
  if (r.serverV4.addr || !r.serverV6.empty()) {
    UpstreamConn* c = new UpstreamConn(res, r.id, r.overTcp);
    r.upstream = c;
    ok = openSocket(res, r, *c);
    if (ok && c->tcp) {
      c->sendBuffer.resize(kTcpSendBuffer);
      unsigned len = composeMessage(r.query, c->sendBuffer.data() + 2, kTcpSendBuffer - 2);
      if (len < 12) {
        cout << r.prefix() << "query composition failed\n";
        ok = false;
      } else {
        // Over TCP a two-byte length comes before the message. The query was composed from offset
        // 2 to leave room for it.
        c->sendBuffer[0] = uint8_t(len >> 8);
        c->sendBuffer[1] = uint8_t(len);
        c->sendBuffer.resize(len + 2);
        // The callback holds a plain pointer to c. That works because the destructor removes the
        // socket from the runner before c is gone.
        res.runner().addSocket(c->fd, zl::ThinRunner::WRITE, [c](int fd, unsigned ev) { c->onEvent(fd, ev); });
      }
    } else if (ok) {
      DnsListener& l = res.listener();
      unsigned limit = res.config.maxUdp;
      vector<unsigned char> own;
      unsigned char* buf = l.buffer();
      if (l.bufferSize() < limit || !buf) {
        own.resize(limit);
        buf = own.data();
      }
      unsigned len = composeMessage(r.query, buf, limit);
      if (len < 12 || r.query.questions.empty()) {
        cout << r.prefix() << "query composition failed\n";
        ok = false;
      } else {
        ssize_t n = send(c->fd, buf, len, 0);
        // A datagram is sent whole or not at all, so a smaller count is treated as a failure.
        if (n < ssize_t(len)) {
          cout << r.prefix() << "send failed: " << strerror(errno) << "\n";
          ok = false;
        } else {
          res.runner().addSocket(c->fd, zl::ThinRunner::READ, [c](int fd, unsigned ev) { c->onEvent(fd, ev); });
        }
      }
    }
  }
  // A failure on this side, such as no route, counts against the server like a bad reply: it moves
  // to the end of the list and the next attempt starts at once.
  if (!ok) {
    dropConnection(res, r);
    if (!r.explicitServer) serverFailed(res, r.serverV6, r.serverV4);
    retryQuery(res, r);
    return;
  }
  const char* proto = r.overTcp ? "tcp" : "udp";
  cout << r.prefix() << "send " << proto << ":" << r.serverText() << ":" << unsigned(r.port) << "\n";
  if (ostream* ps = packetStream(res)) {
    *ps << "--- sending " << proto << " query to " << r.serverText() << ":" << unsigned(r.port) << ":\n";
    dumpMessage(*ps, r.query);
    *ps << endl;
  }
  // Converts milliseconds to 10 ms ticks: 300 becomes 30. A value below 10 would give 0 and is
  // raised to 1.
  unsigned ticks = res.config.queryServerTimeoutMs / 10;
  r.serverTimer.start(ticks ? ticks : 1);
}

void onQueryTimeout(DnsResolver& res, DnsRequest& r) {
  cout << r.prefix() << "query timeout\n";
  r.serverTimer.stop();
  dropConnection(res, r);
  res.failRequest(r, DnsRcode::SERVFAIL);
}

void onAnswer(DnsResolver& res, DnsRequest& r, const DnsMessage& msg) {
  cout << r.prefix() << "recv ";
  // Logged before the reply is checked, so replies that are then ignored show up too. With five
  // answers, two are printed, followed by "(3 more)".
  for (size_t i = 0; i < msg.answer.size() && i < 2; ++i) cout << (i ? "," : "") << recordText(msg.answer[i]);
  if (msg.answer.size() > 2) cout << ",(" << unsigned(msg.answer.size() - 2) << " more)";
  cout << "\n";
  if (ostream* ps = packetStream(res)) {
    *ps << "--- got answer from " << r.serverText() << ":" << unsigned(r.port) << ":\n";
    dumpMessage(*ps, msg);
    *ps << endl;
  }
  // Only the answer to our own question counts: id, question name (in any
  // case), type and class must match. Anything else is ignored and the
  // attempt keeps waiting for the real reply or its timer.
  if (!r.hasQuery || msg.opcode() != r.query.opcode() || !replyMatchesQuery(r.query, msg)) {
    cout << r.prefix() << "reply does not match query, ignoring\n";
    return;
  }
  unsigned rc = msg.rcode();
  // The reply is still used; the server only moves back, so that later requests try another one
  // first.
  if (!msg.ra() && rc != DnsRcode::NXDOMAIN) {
    cout << r.prefix() << "DNS server " << r.serverText() << " does not allow recursive requests\n";
    serverFailed(res, r.serverV6, r.serverV4);
  }
  // A name error is a final answer, so no other server is asked.
  if (rc == DnsRcode::NXDOMAIN) {
    r.serverTimer.stop();
    dropConnection(res, r);
    const DnsName& asked = r.query.questions[0].name;
    if (r.cacheable) res.cache().insertNameErrorFromReply(msg, asked);
    r.rcode = DnsRcode::NXDOMAIN;
    r.answers.clear();
    if (r.hasReply) {
      r.reply.answer.clear();
      // When the name at the end of a CNAME chain does not exist, the client still gets the CNAMEs
      // that led there, along with the NXDOMAIN.
      if (r.chainQuery)
        for (const DnsRecord& c : r.chain) r.reply.answer.push_back(c);
    }
    res.finishRequest(r);
    return;
  }
  if (rc != DnsRcode::NOERROR) {
    r.rcode = uint8_t(rc);
    cout << r.prefix() << "error: " << rcodeText(rc) << "\n";
    r.serverTimer.stop();
    dropConnection(res, r);
    // Must come before retryQuery, which takes the first server in the list. Once the attempts are
    // used up, the client gets SERVFAIL, whatever code the server sent.
    serverFailed(res, r.serverV6, r.serverV4);
    retryQuery(res, r);
    return;
  }
  r.rcode = 0;
  r.serverTimer.stop();
  dropConnection(res, r);
  // Tested only for UDP, so a TCP reply with the bit set is used as it is and cannot cause another
  // round.
  if (!r.overTcp && msg.tc()) {
    // A cut answer is not stored: the TCP answer to the same question is.
    cout << r.prefix() << "got truncated, retry with tcp\n";
    // The repeat goes to the same server with the same query and does not use up an attempt.
    r.overTcp = true;
    sendQuery(res, r);
    return;
  }
  bool stored = false;
  // A full cache does not fail the request: the client still gets the answer, with `stored` left
  // false.
  if (!res.cache().hasRoom()) {
    if (res.cacheFullLog) res.cacheFullLog("cache full, not storing");
  } else if (r.cacheable) {
    stored = storeReply(res, msg, r.addressList);
  }
  res.answerFromUpstream(r, msg, stored);
}
