#include "services/fetch/tftp_task.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/fetch/tftp_packet.h"

namespace fetch {

// Error codes of the protocol.
static const unsigned kErrIllegal = 4, kErrUnknownTid = 5, kErrOption = 8;
// The longest remote path: the request stays within 512 bytes.
static const unsigned kMaxPath = 480;

TftpTask::TftpTask(zl::Handler* owner, TaskSpec&& s) : Get(owner, static_cast<TaskSpec&&>(s)) {
  retry_.setCallback([this] { onRetry(); });
}

TftpTask::~TftpTask() { endBeforeDestroy(); }

void TftpTask::cleanup() {
  retry_.stop();
  if (fd_ >= 0) {
    zl::getRunner()->removeSocket(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

void TftpTask::start() {
  const string& path = spec.uri.path;
  if (path.empty() || path == "/") {
    failed("no remote path specified!");
    return;
  }
  if (path.size() > kMaxPath) {
    failed("remote path too long");
    return;
  }
  bool v4 = spec.addr.isIPv4();
  fd_ = vrf::socket(int(spec.vrf), v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    cout << "socket: " << strerror(errno) << endl;
    failed("cannot open TFTP socket");
    return;
  }
  unsigned port = spec.uri.port ? spec.uri.port : 69;
  spec.addr.initSockaddr(&server_, htons(uint16_t(port)));
  serverLen_ = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  cout << "connect to: " << spec.addr.str(true) << ":" << port << endl;
  status = S_CONNECTING;
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned) { onReadable(); });
  if (!openOutput()) return;
  request_ = tftpReadRequest(path, spec.ascii, kTftpAskedBlockSize);
  if (::sendto(fd_, request_.data(), request_.size(), 0, reinterpret_cast<sockaddr*>(&server_), serverLen_) < 0) {
    cout << "Tftp fetch send failed: " << strerror(errno) << endl;
    failed("sending request");
    return;
  }
  retry_.start(100);
}

void TftpTask::onRetry() {
  if (ended()) return;
  if (!gotReply_) {
    // 1, 2 and 4 s without an answer: the request again.
    if (retries_ >= 3) return;
    sendToServer(request_);
    ++retries_;
    retry_.start(100u << retries_);
    return;
  }
  if (!lastAck_.empty()) sendToServer(lastAck_);
  retry_.start(100);
}

void TftpTask::sendTo(const sockaddr_in6& to, socklen_t len, const string& pkt) {
  ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
}

void TftpTask::sendToServer(const string& pkt) { sendTo(server_, serverLen_, pkt); }

void TftpTask::fail(unsigned code, const string& text) {
  sendToServer(tftpError(code, string()));
  failed(text);
}

void TftpTask::onReadable() {
  static const unsigned kBuf = 65536 + 4;
  static char buf[kBuf];
  for (;;) {
    if (ended() || fd_ < 0) return;
    sockaddr_in6 from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, kBuf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      if (errno == ECONNREFUSED) continue;  // an ICMP note about an earlier datagram
      cout << "error reading data:" << strerror(errno) << endl;
      failed(strerror(errno));
      return;
    }
    // Only the server's address, and after the first reply its transfer port.
    IPAddr6 fromAddr{};
    fromAddr = *reinterpret_cast<const sockaddr*>(&from);
    unsigned fromPort = ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
    if (!(fromAddr == spec.addr) || (serverPort_ != 0 && fromPort != serverPort_)) {
      cout << "packet from an unknown transfer id: " << fromAddr.str(true) << ":" << fromPort << endl;
      sendTo(from, fromLen, tftpError(kErrUnknownTid, "Unknown transfer ID"));
      continue;
    }
    if (serverPort_ == 0) {
      serverPort_ = fromPort;
      reinterpret_cast<sockaddr_in*>(&server_)->sin_port = htons(uint16_t(fromPort));
    }
    touch();
    handle(buf, unsigned(n));
  }
}

void TftpTask::handle(const char* buf, unsigned len) {
  TftpPacket p;
  if (!parseTftpPacket(buf, len, &p)) {
    fail(kErrIllegal, "invalid packet from server");
    return;
  }
  if (status == S_CONNECTING) status = S_DOWNLOADING;
  switch (p.opcode) {
    case TFTP_DATA: {
      gotReply_ = true;
      unsigned n = p.block, e = expected_ & 0xffff;
      unsigned ahead = (n - e) & 0xffff;  // 0: expected, 1..32767: future, else past
      if (n == ((e + 0xffff) & 0xffff)) {
        sendToServer(tftpAck(n));
      } else if (ahead == 0) {
        if (p.dataLen > blockSize_) {
          fail(kErrIllegal, "invalid data packet: longer than the block size");
          return;
        }
        bool last = p.dataLen < blockSize_;
        deliver(p.data, p.dataLen, last);
        if (ended() && status != S_FINISHED) return;
        if (status != S_DOWNLOADING && status != S_FINISHED) return;
        expected_ = (e + 1) & 0xffff;
        lastAck_ = tftpAck(n);
        sendToServer(lastAck_);
        retry_.start(100);
        if (last) finish();
      } else if (ahead < 0x8000) {
        fail(kErrIllegal, "invalid data sequence: data from future");
      }
      return;
    }
    case TFTP_OACK: {
      gotReply_ = true;
      unsigned size = 0;
      bool valid = false;
      if (tftpBlockSizeOption(p, &size, &valid)) {
        if (!valid) {
          fail(kErrOption, "invalid blksize option from server");
          return;
        }
        blockSize_ = size;
        cout << "blocksize: " << size << endl;
      }
      lastAck_ = tftpAck((expected_ + 0xffff) & 0xffff);
      sendToServer(lastAck_);
      retry_.start(100);
      return;
    }
    case TFTP_ERROR:
      failed("peer sent error packet");
      return;
    default:
      return;
  }
}

void TftpTask::deliver(const char* data, unsigned len, bool last) {
  if (!spec.ascii) {
    write(data, len);
    return;
  }
  string out;
  decoder_.decode(data, len, out);
  if (last) decoder_.flush(out);
  write(out.data(), out.size());
}

// While held, the socket is not read: the server, lock-stepped on our ACKs,
// has at most one block waiting in it, and its resends are read later as
// duplicates.
void TftpTask::pauseInput() {
  if (fd_ >= 0) zl::getRunner()->changeSocket(fd_, 0);
}

void TftpTask::resumeInput() {
  if (fd_ >= 0) zl::getRunner()->changeSocket(fd_, zl::ThinRunner::READ);
}

}  // namespace fetch
