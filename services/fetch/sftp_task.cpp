/*
 * Moves a file between the local output and the SSH service through a pipe, one end of which goes
 * to the service with the request. After start(), pipe events drive readSome() or writeSome(), and
 * the service's answer arrives in onReply(). A download ends by byte count in readSome(), an
 * upload by a good reply once allSent() holds. When the pipe has nothing more to tell, armLate()
 * gives the reply some time before the task fails.
 */
#include "services/fetch/sftp_task.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "services/fetch/text.h"

namespace fetch {

static const unsigned kSshService = 8, kSshCmdTransfer = 8;
static const zl::addr6_id kServer(1);
static const zl::addr6_id kSource(2);
static const zl::string_id kPath(4);
static const zl::string_id kUser(5);
static const zl::u32_id kPort(7);
static const zl::u32_id kLinkLocal(8);
static const zl::u32_id kVrf(9);
static const zl::string_id kPassword(10);
static const zl::bool_id kDownload(12);
static const unsigned kChunk = 16384;

SftpTask::SftpTask(zl::Handler* owner, TaskSpec&& s) : Get(owner, static_cast<TaskSpec&&>(s)) {
  late_.setCallback([this] {
    if (!ended()) failed(lateText_);
  });
}

// A virtual call made from ~Get() no longer reaches this class's cleanup(), so the ending has to
// happen here, while pipe_, post_ and late_ still exist.
SftpTask::~SftpTask() { endBeforeDestroy(); }

void SftpTask::cleanup() {
  late_.stop();
  if (pipe_ >= 0) {
    zl::getRunner()->removeSocket(pipe_);
    ::close(pipe_);
    pipe_ = -1;
  }
  // 0xffffffff means no outstanding post; onReply() restores it first, so an answered post is not
  // cancelled.
  if (post_ != 0xffffffffu) owner()->cancelPost(post_);
  post_ = 0xffffffffu;
}

void SftpTask::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    cout << "pipe: " << strerror(errno) << endl;
    failed("internal error");
    return;
  }
  // For a download the service gets the write end, fds[1], and the task keeps fds[0]. The local
  // copy of the given end must be closed after posting: a write end still open here would keep
  // read() from returning 0 when the service hangs up.
  int given = spec.download ? fds[1] : fds[0];
  pipe_ = spec.download ? fds[0] : fds[1];
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{kSshService});
  req.set(SYS_CMD, kSshCmdTransfer);
  req.set(SYS_USER, spec.request.get(SYS_USER, string()));
  req.set(SYS_FD, unsigned(given));
  req.set(kServer, spec.addr);
  req.set(kPort, unsigned(spec.uri.port ? spec.uri.port : 22));
  if (spec.hasSrc) req.set(kSource, spec.src);
  if (spec.linkLocalId) req.set(kLinkLocal, spec.linkLocalId);
  req.set(kDownload, spec.download);
  req.set(kUser, spec.uri.user.empty() ? string("admin") : spec.uri.user);
  req.set(kPassword, spec.uri.password);
  req.set(kPath, startsWith(spec.uri.path, "/") ? spec.uri.path : "/" + spec.uri.path);
  req.set(kVrf, spec.vrf);
  status = S_CONNECTING;
  zl::getRunner()->addSocket(pipe_, spec.download ? zl::ThinRunner::READ : zl::ThinRunner::WRITE,
                             [this](int, unsigned ev) { onPipe(ev); });
  post_ = owner()->postMessage(req, zl::Handler::NO_TIMEOUT, [this](const zl::message& r) { onReply(r); });
  // The bus sends its own copy of the descriptor.
  ::close(given);
}

// Stops the pipe's events, which would otherwise keep firing on a hung-up or writable pipe. An
// error reply that comes before the timer fails the task with the service's own text instead.
void SftpTask::armLate(const char* text) {
  lateText_ = text;
  zl::getRunner()->removeSocket(pipe_);
  late_.start(500);
}

void SftpTask::onPipe(unsigned events) {
  touch();
  if (ended()) return;
  // The write end of a pipe reports POLLERR when its last reader is gone, so an upload stops here.
  // A hang-up in a download goes on to readSome(), where read() returns 0.
  if (events & POLLERR) {
    failed("Connection error");
    return;
  }
  if (spec.download)
    readSome();
  else
    writeSome();
}

void SftpTask::readSome() {
  if (!sizeKnown_) {
    uint64_t size = 0;
    ssize_t n = ::read(pipe_, &size, sizeof size);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n == 0) {
      cout << "hup" << endl;
      armLate("Unexpected disconnect");
      return;
    }
    if (n != ssize_t(sizeof size)) {
      cout << "file size read" << endl;
      failed("internal error");
      return;
    }
    sizeKnown_ = true;
    total = size;
    // The space that is free now, before anything is written.
    if (size > currentSpaceLimit()) {
      failed("cannot download: file too large, no space left on disk");
      return;
    }
    if (!openOutput()) return;
    if (size == 0) finish();
    return;
  }
  char buf[kChunk];
  ssize_t n = ::read(pipe_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    failed(strerror(errno));
    return;
  }
  if (n == 0) {
    failed("More data were expected (fetched " + to_string(bytes) + "/" + to_string(total) + " bytes)");
    return;
  }
  // Bytes beyond the announced size are dropped: with total 10 and bytes 8, a read of 5 passes on
  // 2. write() may end the task itself, hence the ended() test.
  uint64_t room = total - bytes;
  write(buf, uint64_t(n) < room ? unsigned(n) : unsigned(room));
  if (!ended() && bytes >= total) finish();
}

void SftpTask::writeSome() {
  if (!sizeSent_) {
    if (!openOutput()) return;
    struct stat st;
    if (::fstat(outputFd(), &st) != 0) {
      failed("internal error");
      return;
    }
    total = uint64_t(st.st_size);
    // The size uses the same buffer as the data, so a short write of it resumes in the same way;
    // pendingIsSize_ keeps its 8 bytes out of the count in bytes.
    pending_.assign(reinterpret_cast<const char*>(&total), sizeof total);
    pendingPos_ = 0;
    pendingIsSize_ = true;
    sizeSent_ = true;
  }
  if (pendingPos_ >= pending_.size()) {
    char buf[kChunk];
    // No more than the size announced, should the file grow meanwhile.
    uint64_t left = total - bytes;
    ssize_t n = ::read(outputFd(), buf, left < sizeof buf ? size_t(left) : sizeof buf);
    if (n < 0) {
      failed(strerror(errno));
      return;
    }
    // The file became shorter than announced. bytes stays below total, so even a good reply leads
    // to the failure in onReply().
    if (n == 0) {
      cout << "eof" << endl;
      eof_ = true;
      armLate("Unexpected timeout");
      return;
    }
    pending_.assign(buf, unsigned(n));
    pendingPos_ = 0;
    pendingIsSize_ = false;
  }
  ssize_t w = ::write(pipe_, pending_.data() + pendingPos_, pending_.size() - pendingPos_);
  if (w < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    failed(strerror(errno));
    return;
  }
  pendingPos_ += unsigned(w);
  if (!pendingIsSize_) bytes += uint64_t(w);
  if (allSent()) {
    // Everything is in the pipe: the service's reply ends the task.
    cout << "eof" << endl;
    eof_ = true;
    armLate("Unexpected timeout");
  }
}

bool SftpTask::allSent() const {
  return sizeSent_ && pendingPos_ >= pending_.size() && bytes >= total;
}

void SftpTask::onReply(const zl::message& r) {
  post_ = 0xffffffffu;
  if (ended()) return;
  if (zl::isError(r)) {
    failed(zl::getErrno(r) == ERR_NOPATH ? string("enable security package") : zl::getError(r));
    return;
  }
  // A good reply does not end a download, as data may still be in the pipe.
  if (spec.download) return;
  if (allSent()) {
    finish();
    return;
  }
  failed("Internal error, couldn't finish upload (" + to_string(bytes) + "/" + to_string(total) + " bytes)");
}

void SftpTask::pauseInput() {
  if (pipe_ >= 0 && spec.download) zl::getRunner()->changeSocket(pipe_, 0);
}

void SftpTask::resumeInput() {
  if (pipe_ >= 0 && spec.download) zl::getRunner()->changeSocket(pipe_, zl::ThinRunner::READ);
}

}  // namespace fetch
