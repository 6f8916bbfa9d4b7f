// kestrad: the TLS service at bus service 12.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/kestrad/kestrad2.h"

namespace {

// Standard output with room for many trace lines: lines ended with "\n"
// wait for an endl, a full buffer or the loop going to sleep, so a busy
// relay does not pay one write(2) per few records.
class TraceBuf : public streambuf {
 public:
  explicit TraceBuf(int fd) : mFd(fd) { setp(mBuf, mBuf + sizeof(mBuf) - 1); }
  ~TraceBuf() override { sync(); }
  int sync() override { return flushOut() ? 0 : -1; }
  int overflow(int c) override {
    if (c == -1) return -1;
    *pnext_++ = static_cast<char>(c);
    if (flushOut()) return c;
    --pnext_;
    return -1;
  }

 private:
  bool flushOut() {
    size_t n = size_t(pnext_ - pbeg_), done = 0;
    while (done < n) {
      ssize_t w = ::write(mFd, pbeg_ + done, n - done);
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
      memmove(pbeg_, pbeg_ + done, n - done);
      pnext_ -= done;
    }
    return false;
  }

  int mFd;
  char mBuf[32768];
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  cout.flush();
  cout.rdbuf(new TraceBuf(1));
  kestrad::Relay* relay = new kestrad::Relay();
  relay->runner().addBeforeSleep([]() { cout.flush(); });
  relay->setupLeave(100);
  relay->run();
  cout << "EXIT" << endl;
  delete relay;
  return 0;
}
