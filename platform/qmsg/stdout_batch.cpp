/*
 * Gathers cout's output in one buffer and writes it to descriptor 1 when the loop is about to
 * sleep, or earlier when the buffer fills.
 */
#include "platform/qmsg/stdout_batch.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "core/streambuf.h"
#include "platform/qmsg/runner.h"

namespace zl {
namespace {

class BatchBuf : public streambuf {
 public:
  // The last byte stays outside the put area, so overflow() can store its character before
  // flushing.
  explicit BatchBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof(buf_) - 1); }
  ~BatchBuf() override { sync(); }
  int sync() override { return flushOut() ? 0 : -1; }
  int overflow(int c) override {
    if (c == -1) return -1;
    *pnext_++ = static_cast<char>(c);
    if (flushOut()) return c;
    // Takes the character back, since -1 tells the caller it was not accepted.
    --pnext_;
    return -1;
  }

 private:
  bool flushOut() {
    size_t n = size_t(pnext_ - pbeg_), done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, pbeg_ + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += size_t(w);
    }
    if (done == n) {
      pnext_ = pbeg_;
      return true;
    }
    // Keep what did not go out, so nothing is written twice.
    if (done) {
      // With 10 bytes pending and 4 written, the remaining 6 move to the front.
      memmove(pbeg_, pbeg_ + done, n - done);
      pnext_ -= done;
    }
    return false;
  }

  int fd_;
  char buf_[32768];
};

}  // namespace

void batchStdout(ThinRunner& runner) {
  // Empties the old buffer first, so earlier output keeps its place.
  cout.flush();
  cout.rdbuf(new BatchBuf(1));
  runner.addBeforeSleep([]() { cout.flush(); });
}

}  // namespace zl
