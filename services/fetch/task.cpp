/*
 * Holds what the fetch tasks share: the output, the space and memory limits, the inactivity timer
 * and the single end of a task. A protocol class calls openOutput(), passes data to write() or
 * moveFromSocket(), and ends with finish() or failed(). Both lead to done(), which runs the
 * subclass's cleanup(), closes the output, removes an incomplete part file and sends a waiting
 * reply. If a stream's reader is slow, the rest is queued and the input paused until
 * onStreamWritable() has drained the queue.
 */
#include "services/fetch/task.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/devmode.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/fetch/log.h"
#include "services/fetch/part_file.h"
#include "services/fetch/text.h"

namespace fetch {

static const zl::string_id kContent(24);

Get::Get(zl::Handler* owner, TaskSpec&& s) : spec(static_cast<TaskSpec&&>(s)), owner_(owner) {
  lastActivity_ = zl::getJiffies();
  activity_.setCallback([this] { onActivityTimer(); });
  activity_.start(100);
}

Get::~Get() {
  if (!ended()) done();
  activity_.stop();
  release_.stop();
  if (outFd_ >= 0) ::close(outFd_);
  // A stream that was opened as the output is closed by done(), which then sets streamFd to -1.
  // What is left here is a descriptor that never became the output.
  if (spec.streamFd >= 0 && spec.streamFd != outFd_) ::close(spec.streamFd);
  for (int fd : movePipe_)
    if (fd >= 0) ::close(fd);
}

void Get::touch() { lastActivity_ = zl::getJiffies(); }

void Get::onActivityTimer() {
  if (ended()) return;
  // touch() only notes the time and the timer rearms itself here, so silence may be noticed up to
  // one timer period after the limit.
  if (zl::getJiffies() - lastActivity_ < kActivityTicks) {
    activity_.start(100);
    return;
  }
  if (streamPos_ < streamPending_.size()) {
    // The network waits for the stream's reader, not the other way round.
    cout << "couldn't write to stream: reader stalled" << endl;
    failed("internal error");
    return;
  }
  failed(timeoutText());
}

string Get::describe(bool detailed) const {
  string dest;
  static const char kArea[] = "/flash/rw/pckg/";
  string area = zl::rootPath(kArea);
  // The closing slash keeps a sibling directory whose name merely begins with "pckg" from
  // matching. A file in the area is shown relative to it, other paths just as "[internal]".
  if (area.empty() || area.back() != '/') area += "/";
  if (spec.cmd == CMD_START_STREAM)
    dest = "[file descriptor]";
  else if (spec.inMemory)
    dest = "RAM";
  else if (spec.localPath.size() > area.size() && memcmp(spec.localPath.data(), area.data(), area.size()) == 0)
    dest = spec.localPath.substr(area.size());
  else if (spec.localPath == "/dev/null")
    dest = "<nothing>";
  else
    dest = "[internal]";

  string server;
  if (!spec.uri.host.empty())
    server = spec.uri.host;
  else if (spec.hasAddr)
    server = spec.addr.str(true);
  string addr;
  if (detailed) {
    addr = spec.uri.scheme + "://";
    if (!spec.uri.user.empty()) {
      addr += spec.uri.user;
      if (spec.uri.hasPassword) addr += ":***";
      addr += "@";
    }
    addr += server;
    if (spec.uri.port) addr += ":" + to_string(unsigned(spec.uri.port));
    addr += spec.uri.path;
    if (spec.hasAddr) addr += " (" + spec.addr.str(true) + ")";
  } else {
    addr = server;
  }
  if (spec.download) return detailed ? "Download from " + addr + " to " + dest : "Download from " + addr;
  return detailed ? "Upload from " + dest + " to " + addr : "Upload to " + addr;
}

void Get::failed(const string& text, const string& logText) {
  // The first failure wins; a later one, or one after the end, must not replace its text or log
  // twice.
  if (ended() || !errorString.empty()) return;
  errorString = text;
  status = S_FAILED;
  if (spec.cmd == CMD_START) {
    const string& t = logText.empty() ? text : logText;
    logInfo() << describe(false) << " FAILED: " << t << endl;
    logDebug() << describe(true) << " FAILED: " << t << endl;
  }
  done();
}

void Get::finish() {
  if (ended()) return;
  if (streamPos_ < streamPending_.size()) {
    // The end comes once the reader took the rest.
    finishWhenFlushed_ = true;
    return;
  }
  // The data is flushed before the rename, so that a crash does not leave the target's name on a
  // file with missing data. This has to precede done(), which closes the descriptor and unlinks a
  // part file whose task is not finished.
  if (outputOpen_ && partFile_) {
    // The finished download replaces the target in one step.
    if (::fsync(outFd_) != 0 || !commitPartFile(outFd_, spec.localDir.get(), partName_, spec.localName)) {
      cout << "rename " << spec.localPath << ": " << strerror(errno) << endl;
      partName_.clear();  // gone with the failed rename
      failed("internal error");
      return;
    }
    partFile_ = false;
    partName_.clear();
  }
  if (spec.cmd == CMD_START) {
    string note = truncated_ ? " (truncated at " + to_string(bytes) + " bytes)" : string();
    logInfo() << describe(false) << " FINISHED" << note << endl;
    logDebug() << describe(true) << " FINISHED" << note << endl;
  }
  status = S_FINISHED;
  done();
}

void Get::done() {
  // The flag is set before the call, so cleanup() does not run again if it leads back here.
  if (!cleanedUp_) {
    cleanedUp_ = true;
    cleanup();
  }
  activity_.stop();
  // Uses outFd_, so it has to come before the close.
  stopStreamWatch();
  if (outputOpen_) {
    if (outFd_ >= 0) ::close(outFd_);
    if (outFd_ == spec.streamFd) spec.streamFd = -1;
    outFd_ = -1;
    outputOpen_ = false;
    if (partFile_ && status != S_FINISHED) {
      cout << "unlinking incomplete file: " << spec.localPath << endl;
      if (!partName_.empty()) ::unlinkat(spec.localDir.get(), partName_.c_str(), 0);
    }
    partFile_ = false;
    partName_.clear();
  }
  // A task that is ended in mid-transfer without finish() counts as failed.
  if (status != S_FINISHED) status = S_FAILED;
  if (answerWhenDone_ && !answered_) {
    answered_ = true;
    zl::message reply;
    if (status == S_FAILED)
      reply = zl::failedMsg(errorString);
    else
      reply.set(kContent, content);
    owner_->replyMessage(spec.request, reply);
    // The zero timer puts onRelease_ off until the current calls have returned: write() and
    // toStream(), for example, still look at members after a failure.
    release_.setCallback([this] {
      if (onRelease_) onRelease_(this);
    });
    release_.start(0);
  }
}

// Repeated calls return true at once. The status moves on only after a successful open, and
// write() drops data until it is S_DOWNLOADING. Output to memory needs no descriptor, so outFd_
// stays as it is.
bool Get::openOutput() {
  if (outputOpen_) return true;
  if (ended()) return false;
  if (spec.cmd == CMD_START_STREAM) {
    outFd_ = spec.streamFd;
    // Writes never wait: a full stream pauses the input instead.
    int fl = ::fcntl(outFd_, F_GETFL);
    if (fl >= 0) ::fcntl(outFd_, F_SETFL, fl | O_NONBLOCK);
  } else if (!spec.inMemory) {
    const string& path = spec.localPath;
    int fd = -1;
    if (!spec.download && spec.sourceFd.valid()) {
      // release() hands the descriptor over to outFd_, which done() closes.
      fd = spec.sourceFd.release();
    } else if (!spec.download) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } else if (spec.localDir.valid()) {
      // A temporary file in the directory checked at the start.
      fd = openPartFile(spec.localDir.get(), &partName_);
      partFile_ = fd >= 0;
    } else if (spec.cmd == CMD_START_RAW) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
      // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link; the raw
      // command above follows one.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    if (fd < 0) {
      // Saved because the printing may change errno before the second use.
      int e = errno;
      cout << "open " << path << ": " << strerror(e) << endl;
      failed(string("cannot open file: ") + strerror(e));
      return false;
    }
    outFd_ = fd;
    if (spec.download && spec.cmd != CMD_START_RAW && path != "/dev/null") {
      struct statfs sf;
      if (::fstatfs(fd, &sf) == 0) spaceLimit = limitFromStatfs(sf.f_bfree, sf.f_bsize);
    }
  }
  outputOpen_ = true;
  beganAt = zl::getUptime();
  status = spec.download ? S_DOWNLOADING : S_UPLOADING;
  return true;
}

uint64_t Get::limitFromStatfs(uint64_t freeBlocks, uint64_t blockSize) {
  // 250 free blocks of 4096 bytes are 1024000 bytes and give 512000; 100 blocks are 409600 and,
  // being under the reserve, give a tenth, 40960. On "smips" the full amount counts.
  uint64_t limit = freeBlocks * blockSize;
  // Room is kept for the system, except on the small machines.
  if (zl::getPackageArch() != "smips") limit = limit > 512000 ? limit - 512000 : limit / 10;
  return limit;
}

// All bits set means no limit. That is also the answer when the file system cannot be queried,
// which leaves a full disk to be reported by the write itself.
uint64_t Get::currentSpaceLimit() const {
  if (!spec.download || spec.cmd == CMD_START_RAW || spec.cmd == CMD_START_STREAM || spec.inMemory ||
      spec.localPath == "/dev/null")
    return ~uint64_t(0);
  struct statfs sf;
  if (spec.localDir.valid()) {
    if (::fstatfs(spec.localDir.get(), &sf) != 0) return ~uint64_t(0);
    return limitFromStatfs(sf.f_bfree, sf.f_bsize);
  }
  // "/a/b.bin" gives "/a"; a slash at index 0, as in "/b.bin", gives "/".
  int slash = rfindChar(spec.localPath, '/');
  string dir = slash > 0 ? spec.localPath.substr(0, unsigned(slash)) : string("/");
  if (::statfs(dir.c_str(), &sf) != 0) return ~uint64_t(0);
  return limitFromStatfs(sf.f_bfree, sf.f_bsize);
}

void Get::toStream(const char* p, unsigned n) {
  if (n == 0) return;
  // Data may go straight to the reader only while the queue is empty; otherwise it is appended,
  // which keeps the order. If the reader takes 60 of 100 bytes, the other 40 are queued.
  if (streamPos_ >= streamPending_.size()) {
    streamPending_.clear();
    streamPos_ = 0;
    // Nothing waits: straight to the reader as far as it takes it.
    while (n > 0) {
      ssize_t w = ::write(outFd_, p, n);
      if (w > 0) {
        p += w;
        n -= unsigned(w);
        touch();
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break;
      cout << "couldn't write to stream: " << strerror(errno) << endl;
      failed("internal error");
      return;
    }
    if (n == 0) return;
  }
  streamPending_.append(p, n);
  // The watch and the pause start together with the first queued bytes; later calls only add to
  // the queue.
  if (!streamWatched_) {
    streamWatched_ = true;
    zl::getRunner()->addSocket(outFd_, zl::ThinRunner::WRITE, [this](int, unsigned) { onStreamWritable(); });
    pauseInput();
  }
}

void Get::onStreamWritable() {
  while (streamPos_ < streamPending_.size()) {
    ssize_t w = ::write(outFd_, streamPending_.data() + streamPos_, streamPending_.size() - streamPos_);
    if (w > 0) {
      streamPos_ += unsigned(w);
      touch();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return;
    cout << "couldn't write to stream: " << strerror(errno) << endl;
    failed("internal error");
    return;
  }
  // The queue is emptied before finish() is called, since finish() would put the end off again if
  // bytes were still waiting. The input resumes only if no end is due.
  streamPending_.clear();
  streamPos_ = 0;
  stopStreamWatch();
  if (finishWhenFlushed_) {
    finishWhenFlushed_ = false;
    finish();
    return;
  }
  if (!ended()) resumeInput();
}

void Get::stopStreamWatch() {
  if (!streamWatched_) return;
  streamWatched_ = false;
  zl::getRunner()->removeSocket(outFd_);
}

// Streams and memory are left out because their data has to pass through write(), which applies
// memLimit and queues what a reader does not take.
bool Get::canMoveFromSocket() const {
  return spec.download && spec.cmd != CMD_START_STREAM && !spec.inMemory && outputOpen_ && outFd_ >= 0;
}

// Moves data from socket to file through a pipe, without copying it into a buffer here. Returns
// the bytes moved, 0 when the socket has ended, and -1 both for no data yet and for a failure, so
// the caller has to look at the status to tell these apart.
long Get::moveFromSocket(int sock, uint64_t max) {
  if (status != S_DOWNLOADING) return -1;
  if (movePipe_[0] < 0) {
    if (::pipe2(movePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      cout << "pipe: " << strerror(errno) << endl;
      failed("internal error");
      return -1;
    }
    ::fcntl(movePipe_[1], F_SETPIPE_SZ, 1 << 20);
  }
  // One byte over the space limit is enough to know the file does not fit.
  uint64_t room = spaceLimit - bytes;
  size_t want = 1 << 20;
  if (max < want) want = size_t(max);
  // With a limit of 1000 and bytes at 990, room is 10 and 11 are asked for; getting all 11 proves
  // the file too large. The first test matters because without a limit room + 1 can wrap to 0.
  if (spaceLimit != ~uint64_t(0) && room + 1 < want) want = size_t(room + 1);
  ssize_t n = ::splice(sock, nullptr, movePipe_[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return -1;
    int e = errno;
    cout << "recv: " << strerror(e) << endl;
    failed(strerror(e));
    return -1;
  }
  if (n == 0) return 0;
  if (uint64_t(n) > room) {
    failed("cannot download: file too large, no space left on disk");
    return -1;
  }
  // The pipe is emptied before returning, so the next call starts with an empty one. bytes grows
  // only by what reached the file.
  ssize_t left = n;
  while (left > 0) {
    ssize_t w = ::splice(movePipe_[0], nullptr, outFd_, nullptr, size_t(left), SPLICE_F_MOVE);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      cout << "write to file: " << strerror(w < 0 ? errno : ENOSPC) << endl;
      failed("internal error");
      return -1;
    }
    left -= w;
    bytes += uint64_t(w);
  }
  return long(n);
}

void Get::write(const char* data, unsigned len) {
  // Data that arrives after the end, or before the output is open, is dropped.
  if (status != S_DOWNLOADING) return;
  if (spec.cmd == CMD_START_STREAM || spec.inMemory) {
    // With memLimit 128, bytes 100 and len 50, 28 bytes are taken and the task finishes as
    // truncated. Reaching the limit is a success, and data of exactly that length is marked
    // truncated too.
    uint64_t room = spec.memLimit > bytes ? spec.memLimit - bytes : 0;
    unsigned n = room < len ? unsigned(room) : len;
    if (spec.cmd == CMD_START_STREAM) {
      if (spec.streamSize && !sizeWritten_) {
        sizeWritten_ = true;
        // The 8 size bytes precede the data and do not count towards memLimit; total has to be set
        // by then.
        uint64_t t = total;
        toStream(reinterpret_cast<const char*>(&t), sizeof t);
        if (ended()) return;
      }
      toStream(data, n);
      if (ended()) return;
    } else {
      content.append(data, n);
    }
    bytes += n;
    if (bytes == spec.memLimit) {
      truncated_ = true;
      finish();
    }
    return;
  }
  // Tested for the whole block, so a block that crosses the limit is not written in part.
  if (bytes + len > spaceLimit) {
    failed("cannot download: file too large, no space left on disk");
    return;
  }
  while (len > 0) {
    // A write may take less than asked; the loop goes on with the rest and counts each part as it
    // lands.
    ssize_t w = ::write(outFd_, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      cout << "write to file: " << strerror(w < 0 ? errno : ENOSPC) << endl;
      failed("internal error");
      return;
    }
    data += w;
    len -= unsigned(w);
    bytes += uint64_t(w);
  }
}

}  // namespace fetch
