/*
 * Serves log clients on a local stream socket. onAccept() makes a LogConnection per client;
 * readSocket() or feed() adds bytes to its buffer, and walk() takes whole records from it and
 * hands them to text() or command(). A subscription ties a client's id to topics and their cached
 * target list, which a rebuild hook refreshes. A false result from reading a socket travels up to
 * onRead(), and end() then closes that client. The connection owns its subscriptions but not its
 * descriptor, which the server closes.
 */
#include "services/logservice/logsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/runner.h"
#include "services/logservice/routing.h"

namespace logsvc {

namespace {

uint16_t rd16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

LogConnection::LogConnection(int fd) : fd_(fd) {}

LogConnection::~LogConnection() {
  for (auto it = subs_.begin(); it != subs_.end(); ++it) delete it->second;
}

string LogConnection::prefix() const { return s("REC %d: ", fd_); }

bool LogConnection::feed(const void* data, unsigned len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (len) {
    // Needs BUFFER to be at least RECORD_MAX: walk() then leaves an incomplete record that is
    // shorter than the buffer, so n is above 0 on each turn.
    unsigned n = BUFFER - fill_;
    if (n > len) n = len;
    memcpy(buf_ + fill_, p, n);
    fill_ += n;
    p += n;
    len -= n;
    if (!walk()) return false;
  }
  return true;
}

bool LogConnection::readSocket() {
  ssize_t n = recv(fd_, buf_ + fill_, BUFFER - fill_, 0);
  if (n < 0) {
    // No data yet, or an interrupted call, is not the end of the client.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    cout << prefix() << "recv: " << strerror(errno) << endl;
    return false;
  }
  if (n == 0) {
    cout << prefix() << "EOF" << endl;
    return false;
  }
  fill_ += unsigned(n);
  return walk();
}

bool LogConnection::walk() {
  unsigned at = 0;
  bool ok = true;
  while (fill_ - at >= 2) {
    const unsigned char* rec = buf_ + at;
    unsigned len = rd16(rec);
    unsigned avail = fill_ - at;
    // Checked before the wait for more bytes, since a record longer than the limit might never fit
    // the buffer.
    if (len > RECORD_MAX) {
      cout << prefix() << "BUG too long msg: " << len << " available: " << avail << endl;
      ok = false;
      break;
    }
    if (len > avail) break;
    // The length includes its own four header bytes. Less would make len - 4 wrap, and 0 would
    // keep the loop on the same record.
    if (len <= 3) {
      cout << prefix() << "BUG too small msg" << endl;
      ok = false;
      break;
    }
    uint16_t id = rd16(rec + 2);
    if (id != 0) ok = text(id, reinterpret_cast<const char*>(rec + 4), len - 4);
    else ok = command(rec, len);
    if (!ok) break;
    at += len;
  }
  if (!ok) return false;
  if (at) {
    memmove(buf_, buf_ + at, fill_ - at);
    fill_ -= at;
  }
  return true;
}

bool LogConnection::text(uint16_t id, const char* p, unsigned n) {
  auto it = subs_.find(id);
  if (it == subs_.end()) {
    cout << prefix() << "BUG unknown msg subscription" << endl;
    return false;
  }
  Subscription* sub = it->second;
  if (sub->targets.empty()) return true;
  unsigned start = 0;
  // Runs to n inclusive so that the part after the last newline goes out too: "a\nb" gives "a" and
  // "b", and "a\n" gives "a" and an empty line.
  for (unsigned i = 0; i <= n; ++i) {
    if (i == n || p[i] == '\n') {
      deliver(sub->targets, sub->topics, string_view(p + start, i - start));
      start = i + 1;
    }
  }
  return true;
}

bool LogConnection::command(const unsigned char* rec, unsigned len) {
  if (len <= 7) {
    cout << prefix() << "BUG too small cmd" << endl;
    return false;
  }
  if (len & 1) {
    cout << prefix() << "BUG bad cmd len=" << len << endl;
    return false;
  }
  uint16_t cmd = rd16(rec + 4);
  uint16_t id = rd16(rec + 6);
  if (cmd == 0) {
    Subscription* sub = new Subscription();
    // Topics are two bytes each from offset 8, so a command of 12 bytes carries two.
    for (unsigned off = 8; off + 2 <= len; off += 2) sub->topics.push_back(rd16(rec + off));
    cout << prefix() << id << " subscribe " << topicNames(sub->topics).c_str() << endl;
    auto it = subs_.find(id);
    if (it != subs_.end()) {
      delete it->second;
      it->second = sub;
    } else {
      subs_.insert(pair<uint16_t, Subscription*>(id, sub));
    }
    sub->targets = targetList(sub->topics);
    // A client hears about a new subscription just when it has no targets; recompute() later
    // reports changes.
    if (sub->targets.empty()) notify(id, true);
    return true;
  }
  if (cmd == 1) {
    auto it = subs_.find(id);
    if (it == subs_.end()) {
      cout << prefix() << "BUG unknown subscription" << endl;
      return false;
    }
    delete it->second;
    subs_.erase(it);
    cout << prefix() << id << " unsunbscribe" << endl;
    return true;
  }
  cout << prefix() << "BUG unknown cmd" << endl;
  return false;
}

void LogConnection::notify(uint16_t id, bool off) {
  if (fd_ < 0) return;
  // Low byte first: id 258 without targets is sent as 6, 0, 2, 1, 1, 0.
  unsigned char rec[6] = {6, 0, uint8_t(id & 0xff), uint8_t(id >> 8), uint8_t(off ? 1 : 0), 0};
  // A client that does not read cannot hold up the service, and one that has gone raises no
  // SIGPIPE.
  ssize_t n = send(fd_, rec, sizeof(rec), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != ssize_t(sizeof(rec))) {
    cout << prefix() << "write: " << strerror(n < 0 ? errno : EAGAIN) << endl;
    return;
  }
  cout << prefix() << id << " notify " << (off ? "off" : "on") << endl;
}

void LogConnection::recompute() {
  for (auto it = subs_.begin(); it != subs_.end(); ++it) {
    Subscription* sub = it->second;
    bool wasEmpty = sub->targets.empty();
    sub->targets = targetList(sub->topics);
    bool isEmpty = sub->targets.empty();
    if (wasEmpty != isEmpty) notify(it->first, isEmpty);
  }
}

LogServer::~LogServer() { close(); }

bool LogServer::open() {
  string path = zl::rootPath("/ram/logsocket");
  zl::ensureParentDirs(path.c_str());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    cout << "APP: socket: " << strerror(errno) << endl;
    return false;
  }
  // A socket file left from an earlier run would make bind() fail.
  unlink(path.c_str());
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  // Equal length is refused too, to leave room for the closing zero that memset() put there.
  if (path.size() >= sizeof(sa.sun_path)) {
    cout << "APP: bind: " << strerror(ENAMETOOLONG) << endl;
    close();
    return false;
  }
  memcpy(sa.sun_path, path.c_str(), path.size());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    cout << "APP: bind: " << strerror(errno) << endl;
    close();
    return false;
  }
  int fl = fcntl(fd_, F_GETFL);
  if (fl < 0 || fcntl(fd_, F_SETFL, fl | O_NONBLOCK) != 0) {
    cout << "APP: fcntl O_NONBLOCK: " << strerror(errno) << endl;
    close();
    return false;
  }
  if (listen(fd_, 1) != 0) {
    cout << "APP: listen: " << strerror(errno) << endl;
    close();
    return false;
  }
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned) { onAccept(); });
  hook_ = addRebuildHook([this]() {
    for (LogConnection* c : conns_) c->recompute();
  });
  return true;
}

// Also the clean-up path of a failed open(). The resets to 0 and -1 let the destructor call it
// again with nothing left to do.
void LogServer::close() {
  if (hook_) removeRebuildHook(hook_);
  hook_ = 0;
  while (!conns_.empty()) end(conns_.back());
  if (fd_ >= 0) {
    zl::getRunner()->removeSocket(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

void LogServer::onAccept() {
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) cout << "APP: accept: " << strerror(errno) << endl;
    return;
  }
  LogConnection* c = new LogConnection(fd);
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    // Only this client is lost; the service and the other clients go on.
    cout << c->prefix() << ": fcntl O_NONBLOCK: " << strerror(errno) << endl;
    ::close(fd);
    // Not yet in conns_ or the runner, so end() is not used here.
    delete c;
    return;
  }
  zl::getRunner()->addSocket(fd, zl::ThinRunner::READ, [this, c](int, unsigned) { onRead(c); });
  cout << c->prefix() << "ready" << endl;
  conns_.push_back(c);
}

void LogServer::onRead(LogConnection* c) {
  // end() deletes c, so c must not be used after it.
  if (!c->readSocket()) end(c);
}

void LogServer::end(LogConnection* c) {
  for (unsigned i = 0; i < conns_.size(); ++i)
    if (conns_[i] == c) {
      conns_.erase(conns_.begin() + i);
      break;
    }
  // Unwatched before it is closed, as the next accept may get the same number.
  zl::getRunner()->removeSocket(c->fd());
  ::close(c->fd());
  cout << c->prefix() << "finished" << endl;
  delete c;
}

}  // namespace logsvc
