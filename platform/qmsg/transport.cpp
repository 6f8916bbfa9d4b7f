#include "platform/qmsg/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/runner.h"

namespace zl {

namespace wire {
unsigned firstWord(const message& msg, u32_array_id key) {
  const vector<uint32_t>* p = msg.find(key);
  return p && !p->empty() ? (*p)[0] : 0;
}
}  // namespace wire

namespace {

bool fillAddr(const string& path, sockaddr_un& sa) {
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

void putLe32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// A peer of the same user, or root, as SO_PEERCRED tells.
bool trustedPeer(int fd) {
  struct ucred cr;
  socklen_t len = sizeof cr;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || len != sizeof cr) return false;
  return cr.uid == 0 || cr.uid == geteuid();
}

// The connecting process of an accepted socket (0 when unknown).
int peerPidOf(int fd) {
  struct ucred cr;
  socklen_t len = sizeof cr;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || len != sizeof cr) return 0;
  return int(cr.pid);
}

// The sockets' directory, made (or set back) to mode 0700: nobody but its
// owner reaches the sockets.
bool makeBusDir(const string& socketPath) {
  const char* s = socketPath.c_str();
  const char* slash = strrchr(s, '/');
  if (!slash || slash == s) return true;
  string dir(s, unsigned(slash - s));
  ensureParentDirs(dir.c_str());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  chmod(dir.c_str(), 0700);  // fails harmlessly on a directory of another owner
  return true;
}

}  // namespace

Transport::Transport(TransportSink* sink, ThinRunner* runner, unsigned service)
    : sink_(sink), runner_(runner), service_(service) {
  waitHook_ = runner_->addBeforeWait([this]() { flushQueued(); });
}

Transport::~Transport() {
  runner_->removeBeforeWait(waitHook_);
  closeAll();
  runner_->removeTimer(stallTimer_);
  if (listenFd_ >= 0) {
    runner_->removeSocket(listenFd_);
    io_.remove(listenFd_);
    close(listenFd_);
    unlink(path_.c_str());
  }
  reap();
}

string Transport::socketPath(unsigned service) {
  char fixed[48];
  snprintf(fixed, sizeof fixed, "/ram/zlbus/%u", service);
  return rootPath(fixed);
}

bool Transport::listen() {
  if (listenFd_ >= 0) return true;
  path_ = socketPath(service_);
  // Bound and listening under a temporary name first, then renamed into
  // place: whoever sees the file can connect (between bind and listen a
  // connect would be refused). A file left by an earlier run is replaced.
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%d.tmp", int(getpid()));
  string tmp = path_;
  tmp += suffix;
  sockaddr_un sa;
  if (!fillAddr(tmp, sa)) {
    tmp = path_;  // no room for the longer name: bind in place
    if (!fillAddr(tmp, sa)) return false;
  }
  if (!makeBusDir(path_)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  unlink(tmp.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 256) != 0 ||
      (tmp != path_ && rename(tmp.c_str(), path_.c_str()) != 0)) {
    unlink(tmp.c_str());
    close(fd);
    return false;
  }
  listenFd_ = fd;
  runner_->addSocket(fd, ThinRunner::READ, [this](int, unsigned ev) { onListen(ev); });
  if (ioArmed_) io_.set(fd, POLLIN, 0);
  return true;
}

Transport::Conn* Transport::findPeer(unsigned service) {
  for (Conn* c : conns_)
    if (!c->dead && c->peer == service) return c;
  return nullptr;
}

Transport::Conn* Transport::findConn(unsigned id) {
  for (Conn* c : conns_)
    if (!c->dead && c->id == id) return c;
  return nullptr;
}

Transport::Conn* Transport::addConn(int fd, unsigned peer) {
  Conn* c = new Conn;
  c->fd = fd;
  c->id = nextConnId_++;
  if (nextConnId_ == 0) nextConnId_ = 1;
  c->peer = peer;
  conns_.push_back(c);
  // The runner never calls a removed callback, and a Conn is freed only
  // after its descriptor left both sets.
  runner_->addSocket(fd, ThinRunner::READ, [this, c](int, unsigned ev) { onConn(c, ev); });
  if (ioArmed_) io_.set(fd, POLLIN, uint64_t(uintptr_t(c)));
  return c;
}

Transport::Conn* Transport::connectTo(unsigned service) {
  sockaddr_un sa;
  if (!fillAddr(socketPath(service), sa)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // A full listen queue answers EAGAIN: retry for a short, bounded while.
  for (int tries = 0;; ++tries) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if ((errno == EAGAIN || errno == EINTR) && tries < 200) {
      poll(nullptr, 0, 5);
      continue;
    }
    close(fd);
    return nullptr;
  }
  return addConn(fd, service);
}

void Transport::onListen(unsigned) {
  Busy busy(this);
  for (int n = 0; n < 64; ++n) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a transient error: try at the next event
    if (accepted_ >= MAX_CONNS || !trustedPeer(fd)) {
      close(fd);
      continue;
    }
    Conn* c = addConn(fd, 0);
    c->accepted = true;
    c->peerPid = peerPidOf(fd);
    ++accepted_;
  }
}

bool Transport::send(unsigned service, const message& msg) {
  Busy busy(this);
  Conn* c = findPeer(service);
  if (!c) c = connectTo(service);
  return c && queueFrame(c, msg);
}

bool Transport::sendOn(unsigned conn, const message& msg, const field_alias* aliases,
                       unsigned nAliases) {
  Busy busy(this);
  Conn* c = findConn(conn);
  return c && queueFrame(c, msg, aliases, nAliases);
}

bool Transport::queueFrame(Conn* c, const message& msg, const field_alias* aliases,
                           unsigned nAliases) {
  unsigned len = nAliases ? maxLengthWith(msg, aliases, nAliases) : msg.max_length();
  if (len > MAX_FLAT_LENGTH) return false;
  unsigned start = unsigned(c->out.size());
  // Output waiting for a slow reader grows by doubling, not frame by frame
  // (each growth may copy all of it), within what the output limit allows.
  size_t need = size_t(start) + 4 + len;
  if (need > c->out.capacity()) {
    size_t grow = 2 * c->out.capacity(), most = size_t(OUT_LIMIT) + 4 + MAX_FLAT_LENGTH;
    if (grow > most) grow = most;
    c->out.reserve(need > grow ? need : grow);
  }
  c->out.resize(start + 4 + len);
  unsigned char* at = c->out.data() + start + 4;
  int n = nAliases ? flattenWith(msg, aliases, nAliases, at, len) : msg.flatten(at, len);
  if (n < 0) {
    c->out.resize(start);
    return false;
  }
  putLe32(c->out.data() + start, uint32_t(n));
  c->out.resize(start + 4 + unsigned(n));

  if (const uint32_t* fdp = msg.find(SYS_FD)) {
    int dup = fcntl(int(*fdp), F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) c->fdsOut.push_back(FdMark{c->outBase + start, dup});
  }
  if (c->out.size() - c->outOff > OUT_LIMIT) {
    dropConn(c);
    return false;
  }
  if (delivering_ > 0 && c->out.size() - c->outOff < FLUSH_AT) {
    if (!c->queued) {
      c->queued = true;
      queued_.push_back(c);
    }
    return true;
  }
  if (!flushConn(c)) {
    dropConn(c);
    return false;
  }
  return true;
}

bool Transport::flushQueued() {
  if (queued_.empty()) return false;
  Busy busy(this);
  bool lost = false;
  // Flushing runs no callback that sends: the list does not grow meanwhile.
  for (unsigned i = 0; i < queued_.size(); ++i) {
    Conn* c = queued_[i];
    c->queued = false;
    if (!c->dead && !flushConn(c)) {
      dropConn(c);
      lost = true;
    }
  }
  queued_.clear();
  return lost;
}

// Writes what the socket takes. False when the connection failed.
bool Transport::flushConn(Conn* c) {
  while (c->outOff < c->out.size()) {
    uint64_t pos = c->outBase + c->outOff;
    unsigned avail = unsigned(c->out.size()) - c->outOff;
    int attach = -1;
    if (!c->fdsOut.empty()) {
      const FdMark& m = c->fdsOut[0];
      if (m.pos == pos)
        attach = m.fd;
      else if (m.pos - pos < avail)
        avail = unsigned(m.pos - pos);  // stop where the descriptor's frame begins
    }
    ssize_t w;
    if (attach >= 0) {
      iovec iov{c->out.data() + c->outOff, avail};
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
      memset(ctl, 0, sizeof ctl);
      msghdr mh;
      memset(&mh, 0, sizeof mh);
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctl;
      mh.msg_controllen = sizeof ctl;
      cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cm), &attach, sizeof(int));
      w = sendmsg(c->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        close(attach);
        c->fdsOut.erase(c->fdsOut.begin());
      }
    } else {
      w = ::send(c->fd, c->out.data() + c->outOff, avail, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    c->outOff += unsigned(w);
  }
  if (c->outOff == c->out.size()) {
    c->outBase += c->out.size();
    c->out.clear();
    c->outOff = 0;
  } else if (c->outOff > (1u << 16) && c->outOff * 2 > c->out.size()) {
    c->out.erase(c->out.begin(), c->out.begin() + c->outOff);
    c->outBase += c->outOff;
    c->outOff = 0;
  }
  updatePoll(c);
  return true;
}

void Transport::updatePoll(Conn* c) {
  bool want = c->outOff < c->out.size();
  if (want == c->polling) return;
  c->polling = want;
  unsigned flags = want ? unsigned(ThinRunner::READ | ThinRunner::WRITE) : unsigned(ThinRunner::READ);
  runner_->changeSocket(c->fd, flags);
  if (ioArmed_) io_.set(c->fd, flags, uint64_t(uintptr_t(c)));
}

void Transport::onConn(Conn* c, unsigned events) {
  Busy busy(this);
  if (c->dead) return;
  if (events & POLLOUT) {
    if (!flushConn(c)) {
      dropConn(c);
      return;
    }
  }
  if (events & (POLLIN | POLLHUP | POLLERR)) readConn(c);
}

void Transport::dropConn(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  runner_->removeSocket(c->fd);
  io_.remove(c->fd);
  close(c->fd);
  for (int fd : c->fdsIn) close(fd);
  for (const FdMark& m : c->fdsOut) close(m.fd);
  c->fdsIn.clear();
  c->fdsOut.clear();
  releaseInput(c);
  if (c->accepted) --accepted_;
  reapPending_ = true;
  unsigned peer = c->peer;
  if (peer && !findPeer(peer)) sink_->onPeerGone(peer);
}

void Transport::reap() {
  // Connections are freed only when no call of ours is on the stack.
  if (!reapPending_ || busy_) return;
  reapPending_ = false;
  unsigned j = 0;
  for (unsigned i = 0; i < queued_.size(); ++i)
    if (!queued_[i]->dead) queued_[j++] = queued_[i];
  queued_.resize(j);
  j = 0;
  for (unsigned i = 0; i < conns_.size(); ++i) {
    if (conns_[i]->dead)
      delete conns_[i];
    else
      conns_[j++] = conns_[i];
  }
  conns_.resize(j);
}

void Transport::closeAll() {
  // What was sent goes out, as far as the sockets take it; the connections
  // close anyway, so a failure tells nobody.
  for (Conn* c : queued_)
    if (!c->dead) flushConn(c);
  queued_.clear();
  for (Conn* c : conns_) {
    c->queued = false;
    if (c->dead) continue;
    c->dead = true;
    runner_->removeSocket(c->fd);
    io_.remove(c->fd);
    close(c->fd);
    for (int fd : c->fdsIn) close(fd);
    for (const FdMark& m : c->fdsOut) close(m.fd);
    releaseInput(c);
  }
  accepted_ = 0;
  runner_->removeTimer(stallTimer_);
  stallTimer_ = 0;
  reapPending_ = true;
  reap();
}

Transport::Busy::~Busy() {
  if (--t->busy_ == 0) t->reap();
}

void Transport::armIo() {
  if (ioArmed_) return;
  ioArmed_ = true;
  if (listenFd_ >= 0) io_.set(listenFd_, POLLIN, 0);
  for (Conn* c : conns_)
    if (!c->dead)
      io_.set(c->fd, c->polling ? unsigned(POLLIN | POLLOUT) : unsigned(POLLIN), uint64_t(uintptr_t(c)));
}

void Transport::waitIo(int ms) {
  Busy busy(this);  // keeps every Conn named by these events alive
  armIo();
  // The caller waits for an answer to what it queued; a connection lost
  // now has news for it at once.
  if (flushQueued()) ms = 0;
  epoll_event evs[32];
  int n = io_.wait(evs, 32, ms);
  for (int i = 0; i < n; ++i) {
    Conn* c = reinterpret_cast<Conn*>(uintptr_t(evs[i].data.u64));
    if (!c)
      onListen(evs[i].events);
    else
      onConn(c, evs[i].events);
  }
}

}  // namespace zl
