/*
 * Runs one FTP transfer from socket events, without blocking. start() checks the request and
 * connects, after a device look-up if the address needs one. From then on handleReply() picks the
 * next step from the reply code and state_, and enter() queues the command for onControl() to
 * send. The data connection is prepared before RETR or STOR is sent, passively or by listening.
 * The end of the data and the final reply may come in either order, so both lead to maybeFinish().
 * A call that can fail may end the task, hence the ended() checks after such calls.
 */
#include "services/fetch/ftp_task.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/util.h"
#include "services/fetch/devlookup.h"
#include "services/fetch/text.h"

namespace fetch {

static const unsigned kChunk = 16384;
// Downloads read in larger pieces: fewer system calls per byte.
static const unsigned kRecvChunk = 65536;

FtpTask::FtpTask(zl::Handler* owner, TaskSpec&& s) : Get(owner, static_cast<TaskSpec&&>(s)) {
  // Fixed once from the server's address; it selects the socket family, the address length and the
  // command forms (PASV and PORT, or EPSV and EPRT).
  v4_ = spec.addr.isIPv4();
}

// Has to be called here, while the object is still an FtpTask: from the base destructor a virtual
// call would no longer reach this class's cleanup().
FtpTask::~FtpTask() { endBeforeDestroy(); }

// The runner must forget the descriptor before it is closed, since the number can be reused by the
// next socket. Setting fd to -1 makes a second call harmless.
static void closeWatched(int& fd) {
  if (fd < 0) return;
  zl::getRunner()->removeSocket(fd);
  ::close(fd);
  fd = -1;
}

void FtpTask::cleanup() {
  // The look-up's callback captures this, so a pending one must not outlive the task.
  if (devPost_ != 0xffffffffu) owner()->cancelPost(devPost_);
  devPost_ = 0xffffffffu;
  closeWatched(ctl_);
  closeWatched(data_);
  closeWatched(listen_);
}

string FtpTask::timeoutText() const {
  // All data has passed but the server never confirmed it, which says more than the general text.
  if (dataDone_ && !got226_) return "transfer incomplete";
  return Get::timeoutText();
}

string FtpTask::remotePath() const {
  // The URL's path is relative to the login directory.
  const string& p = spec.uri.path;
  // "/pub/a" becomes "pub/a". Only one slash is removed, so "//etc/x" still names the absolute
  // path "/etc/x".
  return startsWith(p, "/") ? p.substr(1) : p;
}

void FtpTask::start() {
  if (spec.cmd == CMD_START_STREAM && spec.streamSize) {
    failed("not supported protocol");
    return;
  }
  if (spec.uri.path.empty() || spec.uri.path == "/") {
    failed("no remote path specified!");
    return;
  }
  // Paths go into command lines: no line ends inside.
  for (char c : spec.uri.path) {
    if (c == '\r' || c == '\n' || c == '\0') {
      failed("invalid remote path");
      return;
    }
  }
  // A link-local IPv6 address is ambiguous without an interface, so connecting waits for the
  // device index.
  if (!v4_ && spec.linkLocalId != 0) {
    devPost_ = lookupDevice(owner(), spec.linkLocalId, [this](unsigned dev, const string& err) {
      // Cleared first, because failed() may lead to cleanup(), which must not cancel a post that
      // has already been answered.
      devPost_ = 0xffffffffu;
      if (!err.empty()) {
        cout << "devid: " << err << endl;
        failed(err);
        return;
      }
      linkDevice_ = dev;
      connectControl();
    });
    return;
  }
  connectControl();
}

void FtpTask::connectControl() {
  unsigned port = spec.uri.port ? spec.uri.port : 21;
  // server_ is kept for the whole task: openPassive() copies it and changes only the port, so the
  // scope id set below carries over to the data connection.
  spec.addr.initSockaddr(&server_, htons(uint16_t(port)));
  if (!v4_) server_.sin6_scope_id = linkDevice_;
  socklen_t len = v4_ ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  ctl_ = vrf::socket(int(spec.vrf), v4_ ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  cout << "connect to: " << spec.addr.str(true) << ":" << port << endl;
  if (ctl_ < 0) {
    cout << "socket: " << strerror(errno) << endl;
    failed("cannot open FTP socket");
    return;
  }
  if (::connect(ctl_, reinterpret_cast<sockaddr*>(&server_), len) != 0 && errno != EINPROGRESS) {
    cout << "connect: " << strerror(errno) << endl;
    failed("cannot open FTP socket");
    return;
  }
  // A non-blocking connect reports its outcome by making the socket writable, so WRITE is the only
  // event wanted at first.
  zl::getRunner()->addSocket(ctl_, zl::ThinRunner::WRITE, [this](int, unsigned ev) { onControl(ev); });
}

void FtpTask::watchControl() {
  if (ctl_ < 0) return;
  unsigned flags = zl::ThinRunner::READ;
  // An idle connected socket is nearly always writable; asking for WRITE without output would wake
  // the task over and over.
  if (outPos_ < out_.size()) flags |= zl::ThinRunner::WRITE;
  zl::getRunner()->changeSocket(ctl_, flags);
}

// Moves to state s and queues its command, if it has one. out_ is replaced, not appended to, so
// the next command must wait for the reply to the one before.
void FtpTask::enter(State s) {
  state_ = s;
  string cmd, shown;
  switch (s) {
    case ST_USER:
      cmd = "USER " + (spec.uri.user.empty() ? string("anonymous") : spec.uri.user);
      break;
    case ST_PASS:
      cmd = "PASS " + spec.uri.password;
      // The log shows this text in place of the command, which keeps the password out of it.
      shown = "PASS ****";
      break;
    case ST_TYPE:
      cmd = spec.ascii ? "TYPE A" : "TYPE I";
      break;
    case ST_PASV:
      cmd = v4_ ? "PASV" : "EPSV";
      break;
    case ST_PORT:
      cmd = (v4_ ? "PORT " : "EPRT ") + portArg_;
      break;
    case ST_RETR:
      cmd = "RETR " + remotePath();
      break;
    case ST_STOR:
      cmd = "STOR " + remotePath();
      break;
    default:
      return;
  }
  cout << "--> " << (shown.empty() ? cmd : shown) << endl;
  out_ = cmd + "\r\n";
  outPos_ = 0;
  watchControl();
}

void FtpTask::onControl(unsigned events) {
  touch();
  if (ended()) return;
  // The first event only tells how the connect went. The server's greeting is read on a later
  // event, once watchControl() has asked for READ.
  if (!connected_) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(ctl_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      cout << "connectHandler: " << strerror(err) << endl;
      failed("connection failed");
      return;
    }
    connected_ = true;
    status = S_CONNECTING;
    watchControl();
    return;
  }
  if ((events & zl::ThinRunner::WRITE) && outPos_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE.
    // After a partial send outPos_ marks where to go on.
    ssize_t n = ::send(ctl_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      failed(strerror(errno));
      return;
    }
    if (n > 0) outPos_ += unsigned(n);
    if (outPos_ >= out_.size()) {
      out_.clear();
      outPos_ = 0;
    }
    watchControl();
  }
  // Hang-up and error events go to recv() too, which delivers any replies still queued before it
  // reports the end or the error.
  if (events & (zl::ThinRunner::READ | POLLHUP | POLLERR)) readReplies();
}

void FtpTask::readReplies() {
  char buf[4096];
  ssize_t n = ::recv(ctl_, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    failed("FTP connection reset");
    return;
  }
  if (n == 0) {
    // The server closed the control connection: a transfer that has its
    // 226 goes on; any other ends here.
    closeWatched(ctl_);
    // The final reply is already in, so the data connection alone decides; dataEnded() finishes
    // the task later.
    if (got226_ && (data_ >= 0 || listen_ >= 0)) return;
    if (got226_ && dataDone_) {
      maybeFinish();
      return;
    }
    failed(got150_ || data_ >= 0 || dataDone_ ? "transfer incomplete" : "FTP connection reset");
    return;
  }
  reader_.feed(buf, unsigned(n));
  // One read can bring several replies, such as 150 and 226 for a small file. Each may end the
  // task, so ended() is checked before the next.
  for (;;) {
    if (ended()) return;
    unsigned code = 0;
    string line;
    FtpReplyReader::Result r = reader_.next(&code, &line);
    if (r == FtpReplyReader::NONE) return;
    if (r == FtpReplyReader::TOO_LONG) {
      failed("FTP server reply too long");
      return;
    }
    cout << "<-- " << line << endl;
    if (r == FtpReplyReader::BAD) {
      failed("Unrecognized FTP server response: " + line);
      return;
    }
    handleReply(code, line);
  }
}

void FtpTask::handleReply(unsigned code, const string& line) {
  switch (code) {
    case 220:
      if (state_ == ST_GREETING) enter(ST_USER);
      return;
    case 331:
      enter(ST_PASS);
      return;
    case 230:
      // A server that wants no password answers USER with 230 directly, and PASS is skipped.
      if (state_ == ST_USER || state_ == ST_PASS)
        enter(ST_TYPE);
      else
        state_ = ST_RUNNING;
      return;
    case 200:
      // 200 answers both TYPE and PORT or EPRT, and state_ tells which: after PORT the transfer
      // command follows, otherwise the passive request.
      if (state_ == ST_PORT)
        enter(spec.download ? ST_RETR : ST_STOR);
      else
        enter(ST_PASV);
      return;
    case 227:
    case 229: {
      unsigned port = 0;
      if (code == 227) {
        IPAddr ignored;
        if (!ftpParsePasv(line, &ignored, &port)) {
          failed("invalid passive mode address string: " + line);
          return;
        }
        // The data connection goes to the control peer, whatever the reply names.
        cout << "passive connect to: " << spec.addr.str(true) << ":" << port << endl;
      } else {
        if (!ftpParseEpsv(line, &port)) {
          failed("invalid passive mode parameter string: " + line);
          return;
        }
        cout << "passive connect to: " << spec.addr.str(true) << " port=" << port << endl;
      }
      // No command is outstanding while the data socket connects; onPassiveConnected() sends the
      // next one. A connect that fails at once falls back to the active form here.
      state_ = ST_RUNNING;
      if (!openPassive(port)) {
        if (!openListen()) {
          failed("PASV failed");
          return;
        }
        enter(ST_PORT);
      }
      return;
    }
    case 125:
      if (state_ != ST_RETR && state_ != ST_STOR) return;
      got150_ = true;
      state_ = ST_RUNNING;
      startData();
      return;
    case 150:
      got150_ = true;
      state_ = ST_RUNNING;
      startData();
      return;
    case 226:
    case 250:
      // This can arrive while data is still in the socket buffers, so it is only noted, and
      // maybeFinish() waits for the data's end.
      got226_ = true;
      state_ = ST_COMPLETE;
      maybeFinish();
      return;
    case 501:
      // A server that rejects the passive request with 501 gets the active form; a 501 to any
      // other command ends the task.
      if (state_ == ST_PASV && openListen()) {
        enter(ST_PORT);
        return;
      }
      failed("FTP server said: 501 PASV not permitted");
      return;
    case 530:
      failed("FTP server said: 530 Login incorrect");
      return;
    case 550:
      failed("FTP server said: 550 File unavailable/inaccesable");
      return;
    default:
      // For example, 425 is passed on with the server's own text, while an unexpected 3xx code is
      // reported as unrecognized.
      if (code >= 400 && code <= 599) {
        failed("FTP server said: " + line);
        return;
      }
      failed("Unrecognized FTP server response: " + line);
  }
}

// Returns false only when the connect fails at once; a later refusal shows up in
// onPassiveConnected().
bool FtpTask::openPassive(unsigned port) {
  sockaddr_in6 sa = server_;
  if (v4_)
    reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(uint16_t(port));
  else
    sa.sin6_port = htons(uint16_t(port));
  socklen_t len = v4_ ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int fd = vrf::socket(int(spec.vrf), v4_ ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return false;
  }
  data_ = fd;
  // Keeps startData() from changing the events of a socket whose connect is still pending.
  dataConnecting_ = true;
  zl::getRunner()->addSocket(data_, zl::ThinRunner::WRITE, [this](int, unsigned ev) { onPassiveConnected(ev); });
  return true;
}

void FtpTask::onPassiveConnected(unsigned) {
  touch();
  if (ended()) return;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(data_, SOL_SOCKET, SO_ERROR, &err, &len);
  dataConnecting_ = false;
  if (err != 0) {
    cout << "passiveConnectHandler: " << strerror(err) << endl;
    // data_ must be -1 before listening, because onListen() refuses a connection while a data
    // socket exists.
    closeWatched(data_);
    if (!openListen()) {
      failed("cannot start data transfer");
      return;
    }
    enter(ST_PORT);
    return;
  }
  // From here on events go to onData(), but none are asked for yet: an upload must not start
  // before the server accepts STOR. A download may read at once, as below.
  zl::getRunner()->addSocket(data_, 0, [this](int, unsigned ev) { onData(ev); });
  enter(spec.download ? ST_RETR : ST_STOR);
  if (spec.download) zl::getRunner()->changeSocket(data_, zl::ThinRunner::READ);
}

bool FtpTask::openListen() {
  cout << "passive mode connection failed, will try PORT command" << endl;
  int fd = ::socket(v4_ ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cout << "listen socket: " << strerror(errno) << endl;
    return false;
  }
  sockaddr_in6 any{};
  socklen_t len = v4_ ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  IPAddr6 zero{};
  if (v4_) zero.setIPv4(0);
  // Port 0 lets the kernel choose a free port, which getsockname() then reads back.
  zero.initSockaddr(&any, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0) {
    cout << "listen bind: " << strerror(errno) << endl;
    ::close(fd);
    return false;
  }
  sockaddr_in6 mine{};
  socklen_t ml = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &ml) != 0) {
    cout << "listenfd getsockname: " << strerror(errno) << endl;
    ::close(fd);
    return false;
  }
  sockaddr_in6 local{};
  socklen_t ll = sizeof local;
  // The address to announce is the control connection's own local one, since the listening socket
  // is bound to the wildcard address and the server already reaches this one.
  if (::getsockname(ctl_, reinterpret_cast<sockaddr*>(&local), &ll) != 0) {
    cout << "sockfd getsockname: " << strerror(errno) << endl;
    ::close(fd);
    return false;
  }
  if (v4_) {
    const sockaddr_in* l4 = reinterpret_cast<const sockaddr_in*>(&local);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&l4->sin_addr);
    unsigned port = ntohs(reinterpret_cast<const sockaddr_in*>(&mine)->sin_port);
    char buf[64];
    snprintf(buf, sizeof buf, "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], port >> 8, port & 0xff);
    portArg_ = buf;
  } else {
    IPAddr6 a{};
    a = *reinterpret_cast<const sockaddr*>(&local);
    // The EPRT form, where 2 stands for IPv6 and the port is one decimal number.
    portArg_ = "|2|" + a.str(false) + "|" + to_string(unsigned(ntohs(mine.sin6_port))) + "|";
  }
  if (::listen(fd, 1) != 0) {
    cout << "listen: " << strerror(errno) << endl;
    ::close(fd);
    return false;
  }
  listen_ = fd;
  zl::getRunner()->addSocket(listen_, zl::ThinRunner::READ, [this](int, unsigned) { onListen(); });
  return true;
}

void FtpTask::onListen() {
  touch();
  if (ended()) return;
  sockaddr_in6 from{};
  socklen_t fl = sizeof from;
  int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EINTR) cout << "listen accept: " << strerror(errno) << endl;
    return;
  }
  IPAddr6 peer{};
  peer = *reinterpret_cast<const sockaddr*>(&from);
  // On refusal listen_ stays open and watched, so the right peer can still connect.
  if (!(peer == spec.addr) || data_ >= 0) {
    // Only the control peer may bring the data.
    cout << "data connection from " << peer.str(true) << " refused" << endl;
    ::close(fd);
    return;
  }
  data_ = fd;
  zl::getRunner()->removeSocket(listen_);
  zl::getRunner()->addSocket(data_, 0, [this](int, unsigned ev) { onData(ev); });
  if (spec.download)
    zl::getRunner()->changeSocket(data_, zl::ThinRunner::READ);
  else if (got150_)
    startData();
}

void FtpTask::startData() {
  if (spec.download) return;  // reading starts when the data connection is there
  // Called from both the reply and the accept side; sending_ keeps a second call from opening the
  // file again.
  if (data_ < 0 || dataConnecting_ || sending_) return;
  // The output of an upload is the local file, opened for reading.
  if (!openOutput()) return;
  struct stat st;
  if (::fstat(outputFd(), &st) == 0) total = uint64_t(st.st_size);
  sending_ = true;
  zl::getRunner()->changeSocket(data_, zl::ThinRunner::WRITE);
}

void FtpTask::onData(unsigned events) {
  touch();
  if (ended()) return;
  // Downloads take any event, hang-ups included, to the read, which tells remaining data from the
  // end of the stream.
  if (spec.download)
    downloadSome();
  else if (events & (zl::ThinRunner::WRITE | POLLERR | POLLHUP))
    uploadSome();
}

void FtpTask::downloadSome() {
  // Opened before the first read, so an empty remote file also gets its output.
  if (status == S_CONNECTING && !openOutput()) return;
  // The direct move bypasses the decoder, so it is only for binary transfers. A result of 0 is the
  // end of the stream.
  if (!spec.ascii && canMoveFromSocket()) {
    long m = moveFromSocket(data_);
    if (m == 0) dataEnded();
    return;
  }
  // Static to keep 64 KiB off the stack. All tasks share it, so nothing in it may be relied on
  // after the call.
  static char buf[kRecvChunk];
  ssize_t n = ::recv(data_, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    cout << "passive mode recv: " << strerror(errno) << endl;
    failed(strerror(errno));
    return;
  }
  if (status == S_CONNECTING && !openOutput()) return;
  if (n == 0) {
    if (spec.ascii) {
      string rest;
      // The decoder may hold back a CR at the end of a buffer until it sees the next byte; at the
      // end of the stream it has to be released. The write can end the task, hence the check after
      // it.
      decoder_.flush(rest);
      if (!rest.empty()) write(rest.data(), rest.size());
      if (ended()) return;
    }
    dataEnded();
    return;
  }
  if (spec.ascii) {
    string out;
    decoder_.decode(buf, unsigned(n), out);
    write(out.data(), out.size());
  } else {
    write(buf, unsigned(n));
  }
}

void FtpTask::uploadSome() {
  // New file data is read only when the last piece is fully sent, so a slow peer holds back the
  // reading and pending_ stays bounded.
  if (pendingPos_ >= pending_.size()) {
    char buf[kChunk];
    int fd = outputFd();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      failed(strerror(errno));
      return;
    }
    if (n == 0) {
      // Closing the data socket is what tells the server that the file is complete.
      dataEnded();
      return;
    }
    pending_.clear();
    pendingPos_ = 0;
    if (spec.ascii)
      netasciiEncode(buf, unsigned(n), pending_);
    else
      pending_.assign(buf, unsigned(n));
    // Counts bytes of the local file, like total, not bytes on the wire: "a\nb" counts as 3 even
    // though netascii sends 4.
    bytes += uint64_t(n);
  }
  ssize_t w = ::send(data_, pending_.data() + pendingPos_, pending_.size() - pendingPos_, MSG_NOSIGNAL);
  if (w < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    cout << "passive mode send: " << strerror(errno) << endl;
    failed(strerror(errno));
    return;
  }
  pendingPos_ += unsigned(w);
}

void FtpTask::closeData() {
  closeWatched(data_);
  closeWatched(listen_);
}

void FtpTask::dataEnded() {
  dataDone_ = true;
  closeData();
  maybeFinish();
  // With the control connection gone no final reply can come any more, so waiting for one would
  // only end in a timeout.
  if (!ended() && ctl_ < 0) failed("transfer incomplete");
}

void FtpTask::maybeFinish() {
  // Both dataEnded() and the 226 or 250 reply come through here; the first finds the other flag
  // unset and returns, the second finishes.
  if (ended() || !dataDone_ || !got226_) return;
  finish();
}

void FtpTask::pauseInput() {
  // With no events asked for, unread data stays in the kernel and TCP slows the sender down.
  // Uploads are left alone, as their socket waits for WRITE.
  if (data_ >= 0 && spec.download) zl::getRunner()->changeSocket(data_, 0);
}

void FtpTask::resumeInput() {
  // Safe to call without a pause before it: READ is the event set a running download already has.
  if (data_ >= 0 && spec.download) zl::getRunner()->changeSocket(data_, zl::ThinRunner::READ);
}

}  // namespace fetch
