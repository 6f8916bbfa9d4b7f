#include "services/qorvel/server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/qorvel/log.h"

namespace qorvel {

namespace {
const zl::bool_id F_ENABLED(1);
const zl::bool_id F_AUTH(2);
const zl::u32_id F_UDP_BASE(3);
const zl::u32_id F_MAX_CONNS(5);
const unsigned SETTINGS_RECORD = 1;
const unsigned PAGE_MOST = 20;
}  // namespace

ServerHandler::ServerHandler() : zl::TableCore("/zelu/store/bserv"), ids_(1, 10000) {}

ServerHandler::~ServerHandler() {
  closeListener();
  zl::ThinRunner* r = zl::getRunner();
  for (unsigned t : {bindTimer_, pauseTimer_, notifyTimer_, buryTimer_})
    if (t) r->removeTimer(t);
  for (ServerConn* c : conns_) delete c;
  for (ServerConn* c : graveyard_) delete c;
}

zl::message ServerHandler::settingsMessage(const ServerSettings& s) {
  zl::message m;
  m.set(F_ENABLED, s.enabled);
  m.set(F_AUTH, s.auth);
  m.set(F_UDP_BASE, s.udpBase);
  m.set(F_MAX_CONNS, s.maxConns);
  return m;
}

static ServerSettings readSettings(const zl::message& m, const ServerSettings& cur) {
  ServerSettings s = cur;
  s.enabled = m.get(F_ENABLED, cur.enabled);
  s.auth = m.get(F_AUTH, cur.auth);
  s.udpBase = m.get(F_UDP_BASE, cur.udpBase);
  s.maxConns = m.get(F_MAX_CONNS, cur.maxConns);
  return s;
}

void ServerHandler::init() {
  if (!store_.has(SETTINGS_RECORD)) {
    store_.set(SETTINGS_RECORD, zl::message());
    store_.flush();
  }
  ServerSettings s = readSettings(store_.get(SETTINGS_RECORD), set_);
  if (!udpBaseValid(s.udpBase)) {
    warnLog() << "Server: stored UDP base port " << s.udpBase << " out of range, using 2000" << endl;
    s.udpBase = 2000;
  }
  set_ = s;
  if (!set_.auth) infoLog() << "Server: authentication is off, any client may run tests" << endl;
  if (set_.enabled) openListener();
}

zl::message ServerHandler::cmdGet(const zl::message& req) {
  zl::message m = settingsMessage(set_);
  if (req.get(STD_FLAGS, STD_FLAGS_DEFAULT) & 0x20000000u) m.set(STD_DEFAULTS, settingsMessage(ServerSettings()));
  return m;
}

zl::message ServerHandler::cmdSet(const zl::message& req) {
  ServerSettings next = readSettings(req, set_);
  if (!udpBaseValid(next.udpBase))
    return zl::errorMsg(ERR_INVALID, "udp port base must be from 1024 to 45041");
  ServerSettings before = set_;
  store_.set(SETTINGS_RECORD, settingsMessage(next));
  if (!store_.flush()) return zl::failedMsg("can not store settings");
  apply(next);
  zl::message undo = settingsMessage(before);
  undo.set(SYS_CMD, uint32_t(CMD_SET));
  sendUndo(undo, string("bandwidth-server changed"));
  zl::Handler::notifyChange(0xffffffffu);
  return zl::message();
}

void ServerHandler::apply(const ServerSettings& next) {
  bool was = set_.enabled;
  if (next.auth != set_.auth && !next.auth) infoLog() << "Server: authentication is off, any client may run tests" << endl;
  set_ = next;
  if (!was && set_.enabled) {
    if (looper()) looper()->setupLeave(0);
    openListener();
  } else if (was && !set_.enabled) {
    if (looper()) looper()->setupLeave(1000);
    closeListener();
    while (!conns_.empty()) removeConn(conns_[0]->id());
  }
}

zl::message ServerHandler::getObject(unsigned id) {
  if (id == 0xffffffffu) return settingsMessage(set_);
  for (ServerConn* c : conns_)
    if (c->id() == id) {
      zl::message m = c->test().result();
      m.set(STD_ID, id);
      return m;
    }
  zl::message m;
  m.set(STD_ID, uint32_t(id));
  m.set(STD_REMOVED, 1u);
  return m;
}

void ServerHandler::notifyChange(unsigned id, bool removed) {
  if (subscriptions().empty()) return;
  zl::Handler::notifyChange(id, removed);
}

zl::message ServerHandler::cmdGetObj(const zl::message& req) {
  uint32_t id = req.get(STD_ID, 0u);
  for (ServerConn* c : conns_)
    if (c->id() == id) return getObject(id);
  return zl::errorMsg(ERR_NOTFOUND, "");
}

zl::message ServerHandler::cmdGetAll(const zl::message& req) {
  unsigned limit = req.get(STD_LIMIT, 0u);
  if (limit == 0 || limit > PAGE_MOST) limit = PAGE_MOST;
  size_t at = 0;
  if (const uint32_t* cookie = req.find(STD_COOKIE)) {
    at = conns_.size();
    for (size_t i = 0; i < conns_.size(); i++)
      if (conns_[i]->id() == *cookie) at = i;
  }
  zl::message reply;
  vector<zl::message> list;
  size_t i = at;
  for (; i < conns_.size() && list.size() < limit; i++) list.push_back(getObject(conns_[i]->id()));
  reply.set(STD_LIST, list);
  if (i < conns_.size()) reply.set(STD_COOKIE, conns_[i]->id());
  return reply;
}

zl::message ServerHandler::cmdRemoveObj(const zl::message& req) {
  removeConn(req.get(STD_ID, 0u));
  return zl::message();
}

void ServerHandler::bury(ServerConn* c) {
  // The connection may be deep in its own callback: deleted from the loop.
  graveyard_.push_back(c);
  if (!buryTimer_)
    buryTimer_ = zl::getRunner()->addTimer(0, [this] {
      buryTimer_ = 0;
      vector<ServerConn*> g;
      g.swap(graveyard_);
      for (ServerConn* c : g) delete c;
    });
}

void ServerHandler::removeConn(uint32_t id) {
  infoLog() << "Server: remove test: " << id << endl;
  if (ids_.used(id)) ids_.free(id);
  for (size_t i = 0; i < conns_.size(); i++)
    if (conns_[i]->id() == id) {
      ServerConn* c = conns_[i];
      conns_.erase(conns_.begin() + i);
      c->test().stop();
      bury(c);
      notifyChange(id, false);
      return;
    }
}

ServerConn* ServerHandler::relatedTarget(uint32_t id, const ServerConn& from) {
  for (ServerConn* c : conns_)
    if (c->id() == id && c != &from && c->wantsRelated() && c->samePeer(from)) return c;
  return nullptr;
}

void ServerHandler::running(uint32_t) {
  if (!notifyTimer_) notifyTick();
}

void ServerHandler::notifyTick() {
  notifyTimer_ = 0;
  bool any = false;
  for (size_t i = 0; i < conns_.size(); i++)
    if (conns_[i]->state() == ServerConn::RUNNING) {
      any = true;
      notifyChange(conns_[i]->id(), false);
    }
  if (any) notifyTimer_ = zl::getRunner()->addTimer(100, [this] { notifyTick(); });
}

void ServerHandler::reap() {
  for (;;) {
    int st = 0;
    pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid == 0) return;
    if (pid < 0) {
      if (errno == ECHILD) return;
      if (errno == EINTR) continue;
      warnLog() << "Server: waitpid() failed: " << strerror(errno) << endl;
      return;
    }
    for (ServerConn* c : conns_)
      if (c->test().ownsPid(pid)) {
        removeConn(c->id());
        break;
      }
  }
}

// --- listener -----------------------------------------------------------

bool ServerHandler::tryBind() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool v6 = fd >= 0;
  if (v6) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(TCP_PORT);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      warnLog() << "SocketHelper" << fd << ": bind6: " << errno << " (" << strerror(errno) << ")" << endl;
      ::close(fd);
      return false;
    }
    if (::listen(fd, 100) != 0) {
      warnLog() << "SocketHelper" << fd << ": listen6: " << errno << endl;
      ::close(fd);
      v6 = false;
    }
  } else {
    warnLog() << "SocketHelper" << fd << ": socket6: " << errno << endl;
  }
  if (!v6) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      warnLog() << "SocketHelper" << fd << ": socket: " << errno << endl;
      return true;  // nothing to retry
    }
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(TCP_PORT);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      warnLog() << "SocketHelper" << fd << ": bind: " << errno << " (" << strerror(errno) << ")" << endl;
      ::close(fd);
      return false;
    }
    if (::listen(fd, 100) != 0) {
      warnLog() << "SocketHelper" << fd << ": listen: " << errno << endl;
      ::close(fd);
      return true;
    }
  }
  listenFd_ = fd;
  listen6_ = v6;
  infoLog() << "SocketHelper" << fd << ": listen " << unsigned(TCP_PORT) << endl;
  zl::getRunner()->addSocket(fd, zl::ThinRunner::READ, [this](int, unsigned) { onAccept(); });
  return true;
}

void ServerHandler::openListener() {
  if (listenFd_ >= 0 || bindTimer_) return;
  if (tryBind()) return;
  // Port taken: try again from the loop, so bus commands keep being answered.
  bindTimer_ = zl::getRunner()->addTimer(1000, [this] {
    bindTimer_ = 0;
    if (set_.enabled) openListener();
  });
}

void ServerHandler::closeListener() {
  if (bindTimer_) zl::getRunner()->removeTimer(bindTimer_);
  bindTimer_ = 0;
  if (pauseTimer_) zl::getRunner()->removeTimer(pauseTimer_);
  pauseTimer_ = 0;
  if (listenFd_ < 0) return;
  zl::getRunner()->removeSocket(listenFd_);
  ::close(listenFd_);
  listenFd_ = -1;
}

void ServerHandler::pauseAccept() {
  if (pauseTimer_ || listenFd_ < 0) return;
  zl::getRunner()->removeSocket(listenFd_);
  pauseTimer_ = zl::getRunner()->addTimer(100, [this] {
    pauseTimer_ = 0;
    if (listenFd_ >= 0)
      zl::getRunner()->addSocket(listenFd_, zl::ThinRunner::READ, [this](int, unsigned) { onAccept(); });
  });
}

void ServerHandler::onAccept() {
  for (int round = 0; round < 16 && listenFd_ >= 0; round++) {
    sockaddr_storage ss;
    socklen_t sl = listen6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    memset(&ss, 0, sizeof ss);
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      // Never fatal: a reset before the accept or a full descriptor table
      // must not end the service.
      warnLog() << "Server: " << (listen6_ ? "accept6: " : "accept: ") << strerror(e) << endl;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        pauseAccept();
        return;
      }
      continue;
    }
    if (!set_.enabled) {
      ::close(fd);
      continue;
    }
    if (conns_.size() >= set_.maxConns) {
      warnLog() << "Server: maximum connections - refusing" << endl;
      ::close(fd);
      continue;
    }
    uint32_t id = ids_.alloc();
    if (id == zl::Allocator::NONE) {
      warnLog() << "Server: maximum connections - refusing" << endl;
      ::close(fd);
      continue;
    }
    ServerConn* c = new ServerConn(*this, id, fd, ss, set_.auth);
    c->test().udpPort = uint16_t(udpPortFor(set_.udpBase, id));
    size_t at = 0;
    while (at < conns_.size() && conns_[at]->id() < id) at++;
    conns_.insert(conns_.begin() + at, c);
    if (!c->begin()) removeConn(id);
  }
}

}  // namespace qorvel
