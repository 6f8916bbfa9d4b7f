// One client test's negotiation: connect to port 2000, hello, the test
// command, the method word and its authentication (none, MD5, EC-SRP), the
// result word, then the UDP port or the related connections, and the start
// of the workers.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/runner.h"
#include "services/qorvel/client.h"
#include "services/qorvel/log.h"

namespace qorvel {

namespace {

// Returns a non-blocking socket whose connect may still be in progress, or -1. The outcome is read
// later from SO_ERROR, once the socket turns writable. An IPv4-mapped address gets a plain IPv4
// socket, built from its last four bytes; scope matters only for IPv6.
int connectTo(const IPAddr6& addr, uint32_t scope, unsigned port) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  int fam;
  if (addr.isIPv4()) {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    memcpy(&a->sin_addr, addr.b + 12, 4);
    len = sizeof *a;
    fam = AF_INET;
  } else {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    memcpy(&a->sin6_addr, addr.b, 16);
    a->sin6_scope_id = scope;
    len = sizeof *a;
    fam = AF_INET6;
  }
  int fd = ::socket(fam, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Copies the settings the workers need into test_ and opens nothing; req_ stays for the
// negotiation. TCP has no peer packet sizes, so they are 0.
ClientTest::ClientTest(RootHandler& owner, uint32_t id, const ClientRequest& req)
    : id_(id), req_(req), test_(&owner, false) {
  test_.peer4 = req.server4;
  test_.peer6 = req.server6;
  test_.scope = req.ifindex;
  test_.tcp = req.tcp;
  test_.direction = req.direction;
  test_.txMin = req.localMin;
  test_.txMax = req.localMax;
  test_.peerMin = req.tcp ? 0 : req.remoteMin;
  test_.peerMax = req.tcp ? 0 : req.remoteMax;
  test_.txSpeed = req.localSpeed;
  test_.peerSpeed = req.remoteSpeed;
  test_.user = req.user;
  test_.random = req.random;
  test_.connections = req.connections;
}

// Sockets leave the runner before they are closed, and the duration timer is removed because its
// callback captures this. Descriptors already handed to test_ are -1 here and are skipped.
ClientTest::~ClientTest() {
  delete srp_;
  for (Extra& e : extras_)
    if (e.fd >= 0) {
      zl::getRunner()->removeSocket(e.fd);
      ::close(e.fd);
    }
  if (durationTimer_) zl::getRunner()->removeTimer(durationTimer_);
  test_.stop();
  if (fd_ >= 0) {
    zl::getRunner()->removeSocket(fd_);
    ::close(fd_);
  }
  if (!req_.password.empty()) memset(const_cast<char*>(req_.password.data()), 0, req_.password.size());
}

bool ClientTest::begin() {
  fd_ = connectTo(req_.server6, req_.ifindex, TCP_PORT);
  if (fd_ < 0) {
    end(ST_PROTOCOL, "socket");
    return false;
  }
  // Writability tells that the connect has finished, whether it succeeded or failed.
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::WRITE, [this](int, unsigned f) { onEvent(f); });
  return true;
}

// Ends the negotiation with a status and closes each socket still held here. Descriptors become -1
// so that the destructor does not close them again. The object itself stays alive, still listed
// under its id, but fd_ and srp_ are gone: callers return right after this call.
void ClientTest::end(uint32_t status, const char* why) {
  if (why) infoLog() << "client test " << id_ << ": " << why << endl;
  test_.status = status;
  state_ = ENDED;
  delete srp_;
  srp_ = nullptr;
  if (fd_ >= 0) {
    zl::getRunner()->removeSocket(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  for (Extra& e : extras_)
    if (e.fd >= 0) {
      zl::getRunner()->removeSocket(e.fd);
      ::close(e.fd);
      e.fd = -1;
    }
}

// A partial send or a full socket buffer counts as failure; nothing is queued for a retry.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that could
// kill the process.
bool ClientTest::sendAll(const void* p, size_t n) {
  ssize_t s = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  return s == ssize_t(n);
}

// The first event settles the connect; later ones append received bytes to in_ and let step()
// consume whole messages. A read that would block or was interrupted just waits for the next
// event.
void ClientTest::onEvent(unsigned flags) {
  if (state_ == CONNECTING) {
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0) {
      end(ST_PROTOCOL, "connect failed");
      return;
    }
    state_ = READ_HELLO;
    zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned f) { onEvent(f); });
    return;
  }
  unsigned char buf[512];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // A server that refuses the authentication sends the word 3 and closes.
    bool refused = (state_ == READ_SRP1 || state_ == READ_SRP2) && in_.size() == 4 &&
                   getLe32(in_.data()) == AUTH_FAILED_WORD;
    if (refused) end(ST_AUTH_FAILED, "authentication failed");
    else end(ST_PROTOCOL, "connection closed while negotiating");
    return;
  }
  in_.insert(in_.end(), buf, buf + n);
  step();
}

// Takes one complete frame off the front of in_ and leaves any bytes after it for the next state.
// False means either that more bytes are needed or that end() has already run; step() returns in
// both cases.
bool ClientTest::srpFrame(vector<unsigned char>* body) {
  // The refusal word 3 reads like a 3-byte frame: held until more bytes
  // show it is one, or the close shows it is the refusal.
  if (in_.size() == 4 && getLe32(in_.data()) == AUTH_FAILED_WORD) return false;
  size_t used = 0;
  int r = readEcsrp(in_.data(), in_.size(), body, &used);
  if (r < 0) {
    end(ST_PROTOCOL, "bad authentication message");
    return false;
  }
  if (r == 0) return false;
  in_.erase(in_.begin(), in_.begin() + used);
  return true;
}

// Loops because one recv may bring several messages: a hello and a method word arriving together
// are both handled without another event. Each case returns while its message is incomplete,
// leaving the bytes in in_. RELATED, RUNNING and ENDED fall to the default, which stops the loop.
void ClientTest::step() {
  for (;;) {
    switch (state_) {
      case READ_HELLO: {
        if (in_.size() < HELLO_SIZE) return;
        if (in_[0] != 1) {
          end(ST_PROTOCOL, "bad hello");
          return;
        }
        in_.erase(in_.begin(), in_.begin() + HELLO_SIZE);
        ClientCommand c;
        c.tcp = req_.tcp;
        c.direction = req_.direction;
        c.random = req_.random;
        c.connections = req_.connections;
        c.remoteMin = req_.remoteMin;
        c.remoteMax = req_.remoteMax;
        c.remoteSpeed = req_.remoteSpeed;
        c.localSpeed = req_.localSpeed;
        unsigned char cmd[COMMAND_SIZE];
        buildTestCommand(c, cmd);
        if (!sendAll(cmd, sizeof cmd)) {
          end(ST_PROTOCOL, "send failed");
          return;
        }
        state_ = READ_METHOD;
        break;
      }
      case READ_METHOD: {
        if (in_.size() < 4) return;
        uint32_t w = getLe32(in_.data());
        in_.erase(in_.begin(), in_.begin() + 4);
        if (w == METHOD_MD5) {
          state_ = READ_MD5;
        } else if (w == METHOD_ECSRP) {
          unsigned char seed[qcrypt::ECSRP::SEED_SIZE];
          if (!qcrypt::getDefaultRng().fill(seed, sizeof seed)) {
            end(ST_PROTOCOL, "no random bytes");
            return;
          }
          srp_ = new qcrypt::ECSRP(req_.user, req_.password, seed);
          memset(seed, 0, sizeof seed);
          vector<unsigned char> frame;
          if (!frameEcsrp(srp_->getChallenge(), frame) || !sendAll(frame.data(), frame.size())) {
            end(ST_PROTOCOL, "authentication message");
            return;
          }
          state_ = READ_SRP1;
        } else {
          // A server asking for no authentication while we hold a password
          // may be an impostor: refused as a downgrade.
          if (!req_.password.empty()) {
            end(ST_AUTH_FAILED, "server offers no authentication");
            return;
          }
          // With no authentication step, this word itself serves as the result word, so it is
          // passed on whole for its connection id.
          afterAuth(w);
          if (state_ == ENDED) return;
        }
        break;
      }
      case READ_MD5: {
        if (in_.size() < MD5_CHALLENGE_SIZE) return;
        unsigned char answer[MD5_ANSWER_SIZE];
        md5Answer(req_.user, req_.password, in_.data(), answer);
        in_.erase(in_.begin(), in_.begin() + MD5_CHALLENGE_SIZE);
        bool ok = sendAll(answer, sizeof answer);
        memset(answer, 0, sizeof answer);
        if (!ok) {
          end(ST_PROTOCOL, "send failed");
          return;
        }
        state_ = READ_RESULT;
        break;
      }
      case READ_SRP1: {
        vector<unsigned char> body;
        if (!srpFrame(&body)) return;
        vector<unsigned char> resp = srp_->generateResponse(body);
        vector<unsigned char> frame;
        if (resp.empty() || !frameEcsrp(resp, frame) || !sendAll(frame.data(), frame.size())) {
          end(ST_PROTOCOL, "authentication response");
          return;
        }
        state_ = READ_SRP2;
        break;
      }
      case READ_SRP2: {
        vector<unsigned char> body;
        if (!srpFrame(&body)) return;
        // The server has to prove itself as well: without a valid proof the test ends before any
        // result word is read.
        if (!srp_->verifyReply(body)) {
          end(ST_AUTH_FAILED, "authentication failed");
          return;
        }
        state_ = READ_RESULT;
        break;
      }
      case READ_RESULT: {
        if (in_.size() < 4) return;
        uint32_t w = getLe32(in_.data());
        in_.erase(in_.begin(), in_.begin() + 4);
        // Only the low byte tells success. The next 16 bits carry the connection id, so 0x00123401
        // is a success with id 0x1234.
        if ((w & 0xff) != 1) {
          end(ST_AUTH_FAILED, "authentication failed");
          return;
        }
        afterAuth(w);
        if (state_ == ENDED) return;
        break;
      }
      case READ_PORT: {
        if (in_.size() < PORT_SIZE) return;
        // The port is big-endian, unlike the little-endian words before it: bytes 0x10 0x20 give
        // 4128.
        test_.udpPort = uint16_t(in_[0] << 8 | in_[1]);
        in_.erase(in_.begin(), in_.begin() + PORT_SIZE);
        startTest();
        return;
      }
      default:
        return;
    }
  }
}

// Chooses the way to the start. UDP waits for the server's port on the control connection, TCP
// with several connections opens the others first, and single-connection TCP starts at once on the
// control connection. It may leave state_ at ENDED, which step() checks.
void ClientTest::afterAuth(uint32_t word) {
  if (!req_.tcp) {
    state_ = READ_PORT;
    return;
  }
  if (req_.connections >= 2) {
    connId_ = (word >> 8) & 0xffff;
    if (connId_ == 0) {
      end(ST_NO_CONN_ID, "server granted no connection id");
      return;
    }
    openExtras();
    return;
  }
  startTest();
}

// The control socket stays open but leaves the runner, so onEvent() does not read what arrives on
// it from now on. It counts as the first connection, hence the loop from 1: four connections open
// three extras. If one cannot be opened, end() closes those already made.
void ClientTest::openExtras() {
  state_ = RELATED;
  zl::getRunner()->removeSocket(fd_);
  for (uint32_t i = 1; i < req_.connections; i++) {
    Extra e;
    e.fd = connectTo(req_.server6, req_.ifindex, TCP_PORT);
    if (e.fd < 0) {
      end(ST_PROTOCOL, "extra connection");
      return;
    }
    extras_.push_back(e);
    zl::getRunner()->addSocket(e.fd, zl::ThinRunner::WRITE, [this](int fd, unsigned) { onExtra(fd); });
  }
}

// Runs when an extra connection turns writable: checks its connect and sends the command that ties
// it to connId_. The negotiated flag keeps the command from going out twice, and the test starts
// only once the last extra has sent its own. One failure ends the whole test.
void ClientTest::onExtra(int fd) {
  for (Extra& e : extras_) {
    if (e.fd != fd || e.negotiated) continue;
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    unsigned char cmd[COMMAND_SIZE];
    buildRelatedCommand(uint16_t(connId_), cmd);
    if (err != 0 || ::send(fd, cmd, sizeof cmd, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(sizeof cmd)) {
      end(ST_PROTOCOL, "extra connection");
      return;
    }
    // The server's hello on this connection is test data from now on.
    zl::getRunner()->removeSocket(fd);
    e.negotiated = true;
  }
  for (const Extra& e : extras_)
    if (!e.negotiated) return;
  startTest();
}

// Hands the negotiated sockets to test_, control connection first, and starts the workers. Each
// descriptor here is set to -1 as it passes over, so that this object no longer closes it.
void ClientTest::startTest() {
  state_ = RUNNING;
  delete srp_;
  srp_ = nullptr;
  // The duration counts from here, so time spent negotiating is not part of it. Ticks are 10 ms:
  // 30 seconds make 3000. The callback clears durationTimer_ first, so the destructor does not
  // remove a timer that has already fired.
  if (req_.duration)
    durationTimer_ = zl::getRunner()->addTimer(req_.duration * 100, [this] {
      durationTimer_ = 0;
      test_.halt();
      test_.status = ST_DURATION;
    });
  zl::getRunner()->removeSocket(fd_);
  test_.sockets.push_back(fd_);
  fd_ = -1;
  for (Extra& e : extras_) {
    test_.sockets.push_back(e.fd);
    e.fd = -1;
  }
  test_.onPipeFailed = [] {};
  if (!test_.start()) {
    state_ = ENDED;
    return;
  }
}

}  // namespace qorvel
