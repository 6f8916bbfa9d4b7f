// One server connection: the hello word, the test command, the optional
// EC-SRP exchange through the user service [13,4], the related connections
// and the hand-over of the sockets to the test's workers.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"
#include "services/qorvel/log.h"
#include "services/qorvel/server.h"

namespace qorvel {

namespace {
const unsigned NEGOTIATE_TICKS = 1000;  // 10 s
const unsigned USERS_TIMEOUT_MS = 6000;

zl::message userRequest(uint32_t cmd) {
  zl::message m;
  vector<uint32_t> to;
  to.push_back(13);
  to.push_back(4);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, cmd);
  return m;
}
}  // namespace

ServerConn::ServerConn(ServerHandler& owner, uint32_t id, int fd, const sockaddr_storage& peer, bool auth)
    : owner_(owner), id_(id), fd_(fd), auth_(auth), test_(&owner, true) {
  if (peer.ss_family == AF_INET) {
    test_.peer4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
  } else {
    const sockaddr_in6& a = reinterpret_cast<const sockaddr_in6&>(peer);
    memcpy(test_.peer6.b, &a.sin6_addr, 16);
    test_.scope = a.sin6_scope_id;
    // A mapped IPv4 peer of the IPv6 listener is an IPv4 peer.
    if (test_.peer6.isIPv4()) memcpy(&test_.peer4, test_.peer6.b + 12, 4);
  }
}

ServerConn::~ServerConn() {
  if (timer_) zl::getRunner()->removeTimer(timer_);
  if (post_) owner_.cancelPost(post_);
  if (fd_ >= 0) {
    zl::getRunner()->removeSocket(fd_);
    ::close(fd_);
  }
}

bool ServerConn::samePeer(const ServerConn& o) const {
  return test_.peer4 == o.test_.peer4 && memcmp(test_.peer6.b, o.test_.peer6.b, 16) == 0;
}

int ServerConn::releaseSocket() {
  int fd = fd_;
  if (fd >= 0) zl::getRunner()->removeSocket(fd);
  fd_ = -1;
  return fd;
}

bool ServerConn::begin() {
  int fl = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_DEBUG, &one, sizeof one);
  unsigned char hello[HELLO_SIZE];
  putLe32(hello, 1);
  if (!sendAll(hello, sizeof hello)) return false;
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned) { onReadable(); });
  timer_ = zl::getRunner()->addTimer(NEGOTIATE_TICKS, [this] {
    timer_ = 0;
    if (state_ != RUNNING) owner_.removeConn(id_);
  });
  return true;
}

bool ServerConn::sendAll(const void* p, size_t n) {
  // Records are small and the connection is fresh: a short send means the
  // peer is not reading, which ends the connection.
  ssize_t s = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  return s == ssize_t(n);
}

void ServerConn::fail(const char* why) {
  if (why) infoLog() << "Server: connection " << id_ << ": " << why << endl;
  state_ = DONE;
  owner_.removeConn(id_);
}

void ServerConn::onReadable() {
  if (state_ == DONE || fd_ < 0) return;
  unsigned char buf[512];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    fail(nullptr);
    return;
  }
  in_.insert(in_.end(), buf, buf + n);
  for (;;) {
    if (state_ == READ_COMMAND) {
      if (in_.size() < COMMAND_SIZE) return;
      unsigned char cmd[COMMAND_SIZE];
      memcpy(cmd, in_.data(), COMMAND_SIZE);
      in_.erase(in_.begin(), in_.begin() + COMMAND_SIZE);
      onCommand(cmd);
    } else if (state_ == READ_ECSRP1 || state_ == READ_ECSRP2) {
      vector<unsigned char> body;
      size_t used = 0;
      int r = readEcsrp(in_.data(), in_.size(), &body, &used);
      if (r == 0) return;
      if (r < 0) {
        fail("bad authentication message");
        return;
      }
      in_.erase(in_.begin(), in_.begin() + used);
      if (state_ == READ_ECSRP1) authGenChal(body);
      else authVerify(body);
    } else {
      // Nothing else is read before the test starts.
      if (!in_.empty() && state_ != DONE) fail("unexpected data");
      return;
    }
    if (state_ == DONE) return;
  }
}

void ServerConn::onCommand(const unsigned char* cmd) {
  uint32_t ctl = getLe32(cmd);
  if (ctl & CTL_RELATED) {
    onRelated(ctl);
    return;
  }
  TestRequest r;
  if (!parseTestCommand(cmd, &r)) {
    fail("invalid test command");
    return;
  }
  test_.tcp = r.tcp;
  test_.direction = r.direction;
  test_.random = r.random;
  test_.connections = r.connections;
  test_.txMin = r.minSize;
  test_.txMax = r.maxSize;
  test_.txSpeed = r.txSpeed;
  test_.peerSpeed = r.peerSpeed;
  if (!auth_) {
    acceptTest();
    return;
  }
  unsigned char w[4];
  putLe32(w, METHOD_ECSRP);
  if (!sendAll(w, 4)) {
    fail("send failed");
    return;
  }
  state_ = READ_ECSRP1;
}

void ServerConn::onRelated(uint32_t ctl) {
  uint32_t id = ctl & 0xffff;
  ServerConn* target = owner_.relatedTarget(id, *this);
  if (!target) {
    warnLog() << "Server: unexpected related: " << id << endl;
    fail(nullptr);
    return;
  }
  int fd = releaseSocket();
  state_ = DONE;
  owner_.removeConn(id_);
  target->addRelated(fd);
}

bool ServerConn::wantsRelated() const {
  return state_ == WAIT_RELATED && related_ + 1 < test_.connections;
}

bool ServerConn::addRelated(int fd) {
  test_.sockets.push_back(fd);
  related_++;
  if (related_ + 1 >= test_.connections) startTest();
  return true;
}

void ServerConn::authGenChal(const vector<unsigned char>& clientMsg) {
  zl::message req = userRequest(4);
  if (!clientMsg.empty()) req.set(zl::raw_id(9), clientMsg);
  state_ = WAIT_USERS;
  post_ = owner_.postMessage(req, USERS_TIMEOUT_MS, [this](const zl::message& rep) {
    post_ = 0;
    if (zl::isError(rep)) {
      warnLog() << "user genchal: " << zl::getError(rep) << endl;
      unsigned char w[4];
      putLe32(w, AUTH_FAILED_WORD);
      sendAll(w, 4);
      fail("authentication failed");
      return;
    }
    srpUser_ = rep.get(zl::string_id(1), string());
    srpServerMsg_ = rep.get(zl::raw_id(9), vector<unsigned char>());
    vector<unsigned char> frame;
    if (!frameEcsrp(srpServerMsg_, frame) || !sendAll(frame.data(), frame.size())) {
      unsigned char w[4];
      putLe32(w, AUTH_FAILED_WORD);
      sendAll(w, 4);
      fail("authentication failed");
      return;
    }
    state_ = READ_ECSRP2;
    onReadable();  // bytes that came while the user service answered
  });
}

void ServerConn::authVerify(const vector<unsigned char>& clientMsg) {
  zl::message req = userRequest(1);
  req.set(zl::string_id(1), srpUser_);
  req.set(zl::u32_id(7), 8u);
  req.set(zl::raw_id(9), srpServerMsg_);
  req.set(zl::raw_id(10), clientMsg);
  req.set(zl::bool_id(8), true);
  req.set(zl::bool_id(12), true);
  state_ = WAIT_USERS;
  post_ = owner_.postMessage(req, USERS_TIMEOUT_MS, [this](const zl::message& rep) {
    post_ = 0;
    vector<unsigned char> proof;
    if (!zl::isError(rep)) proof = rep.get(zl::raw_id(10), vector<unsigned char>());
    vector<unsigned char> frame;
    if (proof.empty() || !frameEcsrp(proof, frame)) {
      unsigned char w[4];
      putLe32(w, AUTH_FAILED_WORD);
      sendAll(w, 4);
      fail("authentication failed");
      return;
    }
    if (!sendAll(frame.data(), frame.size())) {
      fail("send failed");
      return;
    }
    test_.user = srpUser_;
    infoLog() << "Server: connection " << id_ << ": user " << srpUser_ << " authenticated" << endl;
    acceptTest();
  });
}

void ServerConn::acceptTest() {
  uint32_t word = METHOD_NONE;
  if (test_.tcp && test_.connections >= 2) word = id_ << 8 | 1;
  unsigned char w[4];
  putLe32(w, word);
  if (!sendAll(w, 4)) {
    fail("send failed");
    return;
  }
  if (!test_.tcp) {
    unsigned char p[PORT_SIZE];
    p[0] = (unsigned char)(test_.udpPort >> 8);
    p[1] = (unsigned char)test_.udpPort;
    if (!sendAll(p, sizeof p)) {
      fail("send failed");
      return;
    }
    state_ = WAIT_UDP;
    // The client sets up its UDP side after reading the port.
    if (timer_) zl::getRunner()->removeTimer(timer_);
    timer_ = zl::getRunner()->addTimer(10, [this] {
      timer_ = 0;
      startTest();
    });
    return;
  }
  if (test_.connections >= 2) {
    state_ = WAIT_RELATED;
    zl::getRunner()->removeSocket(fd_);  // the client sends nothing until the test runs
    return;
  }
  startTest();
}

void ServerConn::startTest() {
  if (timer_) zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
  state_ = RUNNING;
  int fd = releaseSocket();
  test_.sockets.insert(test_.sockets.begin(), fd);
  test_.onPipeFailed = [this] { owner_.removeConn(id_); };
  if (!test_.start()) {
    owner_.removeConn(id_);
    return;
  }
  owner_.running(id_);
}

}  // namespace qorvel
