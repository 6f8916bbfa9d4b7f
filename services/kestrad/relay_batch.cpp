// The output batch of a socket handler: copied bytes and referred runs,
// written with one writev.
#include <errno.h>
#include <string.h>
#include <sys/uio.h>

#include "core/iostream.h"

#include "services/kestrad/relay.h"

namespace kestrad {

namespace {
// Runs shorter than this are copied: a writev entry costs more than that.
constexpr size_t MIN_REFERRED = 512;
// Entries of one writev (well under IOV_MAX).
constexpr size_t WRITE_RUNS = 64;
}  // namespace

void OutputBatch::copy(const uint8_t* p, size_t n) {
  if (n == 0) return;
  qtls::appendBytes(mCopied, p, n);
  if (!mRuns.empty() && mRuns.back().p == nullptr)
    mRuns.back().n += n;
  else
    mRuns.push_back(Run{nullptr, n});
  mBytes += n;
}

void OutputBatch::refer(const uint8_t* p, size_t n) {
  if (n < MIN_REFERRED) {
    copy(p, n);
    return;
  }
  mRuns.push_back(Run{p, n});
  mBytes += n;
}

long OutputBatch::write(int fd) const {
  size_t written = 0, copied = 0;
  for (size_t run = 0; run < mRuns.size();) {
    iovec iov[WRITE_RUNS];
    size_t cnt = 0, want = 0;
    for (; cnt < WRITE_RUNS && run < mRuns.size(); ++cnt, ++run) {
      const Run& r = mRuns[run];
      iov[cnt].iov_base = const_cast<uint8_t*>(r.p ? r.p : mCopied.data() + copied);
      iov[cnt].iov_len = r.n;
      if (!r.p) copied += r.n;
      want += r.n;
    }
    ssize_t w = writev(fd, iov, int(cnt));
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      cout << "write: " << strerror(errno) << endl;
      return -1;
    }
    written += size_t(w);
    if (size_t(w) < want) break;  // the socket is full
  }
  return long(written);
}

void OutputBatch::clear() {
  mRuns.clear();
  mCopied.clear();
  mBytes = 0;
}

void OutputBatch::swap(OutputBatch& o) {
  mRuns.swap(o.mRuns);
  mCopied.swap(o.mCopied);
  size_t b = mBytes;
  mBytes = o.mBytes;
  o.mBytes = b;
}

}  // namespace kestrad
