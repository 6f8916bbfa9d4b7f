#include "platform/qmsg/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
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

const unsigned kFdsPerRead = 16;
const unsigned kReadChunk = 64 * 1024;
const unsigned kReadBudget = 1u << 20;  // bytes read per event, for fairness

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

uint32_t getLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

Transport::Transport(TransportSink* sink, ThinRunner* runner, unsigned service)
    : sink_(sink), runner_(runner), service_(service) {}

Transport::~Transport() {
  closeAll();
  if (listenFd_ >= 0) {
    runner_->removeSocket(listenFd_);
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
  sockaddr_un sa;
  if (!fillAddr(path_, sa)) return false;
  ensureParentDirs(path_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left by an earlier run of this service is replaced.
  unlink(path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 256) != 0) {
    close(fd);
    return false;
  }
  listenFd_ = fd;
  runner_->addSocket(fd, ThinRunner::READ, [this](int, unsigned ev) { onListen(ev); });
  return true;
}

Transport::Conn* Transport::findPeer(unsigned service) {
  for (Conn* c : conns_)
    if (!c->dead && c->peer == service) return c;
  return nullptr;
}

Transport::Conn* Transport::addConn(int fd, unsigned peer) {
  Conn* c = new Conn;
  c->fd = fd;
  c->peer = peer;
  conns_.push_back(c);
  runner_->addSocket(fd, ThinRunner::READ, [this](int f, unsigned ev) { onConn(f, ev); });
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
    addConn(fd, 0);
  }
}

bool Transport::send(unsigned service, const message& msg) {
  Busy busy(this);
  Conn* c = findPeer(service);
  if (!c) c = connectTo(service);
  if (!c) return false;

  unsigned len = msg.max_length();
  if (len > MAX_FLAT_LENGTH) return false;
  unsigned start = unsigned(c->out.size());
  c->out.resize(start + 4 + len);
  int n = msg.flatten(c->out.data() + start + 4, len);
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
  if (c->out.size() - c->outOff > OUT_LIMIT || !flushConn(c)) {
    dropConn(c);
    return false;
  }
  return true;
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
  runner_->changeSocket(c->fd, want ? unsigned(ThinRunner::READ | ThinRunner::WRITE) : unsigned(ThinRunner::READ));
}

void Transport::onConn(int fd, unsigned events) {
  Busy busy(this);
  Conn* c = nullptr;
  for (Conn* k : conns_)
    if (k->fd == fd && !k->dead) c = k;
  if (!c) return;
  if (events & POLLOUT) {
    if (!flushConn(c)) {
      dropConn(c);
      return;
    }
  }
  if (events & (POLLIN | POLLHUP | POLLERR)) readConn(c);
}

void Transport::readConn(Conn* c) {
  vector<message> frames;
  unsigned budget = 0;
  bool closed = false;
  while (budget < kReadBudget) {
    if (rbuf_.size() < kReadChunk) rbuf_.resize(kReadChunk);
    iovec iov{rbuf_.data(), kReadChunk};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kFdsPerRead)];
    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t r = recvmsg(c->fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    int err = errno;
    if (r > 0) c->in.insert(c->in.end(), rbuf_.data(), rbuf_.data() + r);
    if (r >= 0) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        unsigned n = unsigned((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (unsigned i = 0; i < n; ++i) {
          int got;
          memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
          c->fdsIn.push_back(got);
        }
      }
    }
    if (r < 0) {
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) closed = true;
      break;
    }
    if (r == 0) {
      closed = true;
      break;
    }
    if ((mh.msg_flags & MSG_CTRUNC) || c->fdsIn.size() > MAX_FDS_QUEUED) {
      closed = true;  // more descriptors than any frame carries: a broken peer
      break;
    }
    budget += unsigned(r);
    if (!parseFrames(c, frames)) {
      closed = true;
      break;
    }
    if (unsigned(r) < kReadChunk) break;
  }
  if (!closed && !parseFrames(c, frames)) closed = true;
  // Frames that came before the end are handled before the disconnect.
  deliver(c, frames);
  if (closed) dropConn(c);
}

// Takes every complete frame out of the input. False for a malformed one.
bool Transport::parseFrames(Conn* c, vector<message>& frames) {
  for (;;) {
    unsigned avail = unsigned(c->in.size()) - c->inOff;
    if (avail < 4) break;
    uint32_t len = getLe32(c->in.data() + c->inOff);
    if (len < 2 || len > MAX_FLAT_LENGTH) return false;
    if (avail - 4 < len) break;
    message m;
    if (!m.unflatten(c->in.data() + c->inOff + 4, len)) return false;
    c->inOff += 4 + len;
    if (m.has(SYS_FD)) {
      if (c->fdsIn.empty()) {
        m.remove(SYS_FD);  // claims a descriptor that did not come
      } else {
        m.set(SYS_FD, uint32_t(c->fdsIn[0]));
        c->fdsIn.erase(c->fdsIn.begin());
      }
    }
    if (!c->peer) {
      unsigned from = wire::firstWord(m, SYS_FROM);
      if (from) c->peer = from;
    }
    frames.push_back(static_cast<message&&>(m));
  }
  if (c->inOff == c->in.size()) {
    c->in.clear();
    c->inOff = 0;
  } else if (c->inOff > (1u << 16)) {
    c->in.erase(c->in.begin(), c->in.begin() + c->inOff);
    c->inOff = 0;
  }
  return true;
}

void Transport::deliver(Conn* c, vector<message>& frames) {
  // The sink may send, exchange or drop connections meanwhile: `c` is only
  // compared, never used, after the first delivery.
  (void)c;
  for (message& m : frames) sink_->onFrame(m);
}

void Transport::dropConn(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  runner_->removeSocket(c->fd);
  close(c->fd);
  for (int fd : c->fdsIn) close(fd);
  for (const FdMark& m : c->fdsOut) close(m.fd);
  c->fdsIn.clear();
  c->fdsOut.clear();
  reapPending_ = true;
  unsigned peer = c->peer;
  if (peer && !findPeer(peer)) sink_->onPeerGone(peer);
}

void Transport::reap() {
  // Connections are freed only when no call of ours is on the stack.
  if (!reapPending_ || busy_) return;
  reapPending_ = false;
  unsigned j = 0;
  for (unsigned i = 0; i < conns_.size(); ++i) {
    if (conns_[i]->dead)
      delete conns_[i];
    else
      conns_[j++] = conns_[i];
  }
  conns_.resize(j);
}

void Transport::closeAll() {
  for (Conn* c : conns_) {
    if (c->dead) continue;
    c->dead = true;
    runner_->removeSocket(c->fd);
    close(c->fd);
    for (int fd : c->fdsIn) close(fd);
    for (const FdMark& m : c->fdsOut) close(m.fd);
  }
  reapPending_ = true;
  reap();
}

Transport::Busy::~Busy() {
  if (--t->busy_ == 0) t->reap();
}

void Transport::waitIo(int ms) {
  vector<pollfd> pfds;
  pfds.reserve(conns_.size() + 1);
  if (listenFd_ >= 0) pfds.push_back(pollfd{listenFd_, POLLIN, 0});
  for (Conn* c : conns_)
    if (!c->dead)
      pfds.push_back(pollfd{c->fd, short(POLLIN | (c->outOff < c->out.size() ? POLLOUT : 0)), 0});
  int r = poll(pfds.data(), nfds_t(pfds.size()), ms);
  if (r <= 0) return;
  for (const pollfd& p : pfds) {
    if (!p.revents) continue;
    if (p.fd == listenFd_)
      onListen(unsigned(p.revents));
    else
      onConn(p.fd, unsigned(p.revents));
  }
}

}  // namespace zl
