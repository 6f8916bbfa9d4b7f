// The device seam: the real device, else its stand-in over a local socket.
#include "platform/kstub/device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/kstub/device_wire.h"
#include "platform/qmsg/root.h"

namespace kstub {

namespace {

bool isSeparator(char c) { return c == ' ' || c == ',' || c == '\n' || c == '\t'; }

// The monotonic clock keeps a change of the wall clock from stretching or cutting the deadline in
// awaitAnswer.
int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The size field of an ioctl request number (_IOC_SIZE).
size_t encodedSize(unsigned long request) { return (request >> _IOC_SIZESHIFT) & _IOC_SIZEMASK; }

}  // namespace

// Looks for path as a whole entry of the OMB_KSTUB_DEV list, read anew on each call. With "/dev/a,
// /dev/b" set, /dev/b matches but /dev does not, as length and bytes must both agree. A path that
// is null or not absolute is never listed.
bool deviceListed(const char* path) {
  const char* env = getenv("OMB_KSTUB_DEV");
  if (!env || !path || path[0] != '/') return false;
  size_t want = strlen(path);
  const char* p = env;
  while (*p) {
    while (*p && isSeparator(*p)) ++p;
    const char* start = p;
    while (*p && !isSeparator(*p)) ++p;
    if (size_t(p - start) == want && !memcmp(start, path, want)) return true;
  }
  return false;
}

string deviceSocketPath(const char* path) { return zl::rootPath(string("/ram/kstub") + path); }

int Device::open(const char* path, int flags) {
  close();
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd >= 0) {
    fd_ = fd;
    return 0;
  }
  int realErr = errno;
  if ((realErr == ENOENT || realErr == ENXIO || realErr == ENODEV) && deviceListed(path) &&
      openStandIn(path, flags) == 0)
    return 0;
  if (errno == ECONNREFUSED || errno == ENOENT) errno = realErr;
  return -1;
}

// Connects the control socket, sends DEV_OPEN over it and takes the data descriptor that comes
// with the answer. On success fd_ carries reads and ctl_ carries the other calls; each failure
// path closes what was opened and restores errno after the close, which could overwrite it.
int Device::openStandIn(const char* path, int flags) {
  string sock = deviceSocketPath(path);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The terminator must fit as well, so a path that exactly fills sun_path is refused.
  if (sock.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  int ctl = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (ctl < 0) return -1;
  if (::connect(ctl, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
    int e = errno;
    ::close(ctl);
    errno = e;
    return -1;
  }
  // exchange talks through ctl_ and refuses while broken_ is set, so both are put in place before
  // the first request.
  ctl_ = ctl;
  broken_ = false;
  int data = -1;
  size_t got = 0;
  int r = exchange(DEV_OPEN, uint64_t(unsigned(flags)), 0, 0, path, strlen(path), nullptr, 0, &got, &data);
  if (r < 0 || data < 0) {
    // An answer that reports success but brings no descriptor counts as EIO, since there would be
    // nothing to read from.
    int e = r < 0 ? errno : EIO;
    if (data >= 0) ::close(data);
    ::close(ctl_);
    ctl_ = -1;
    errno = e;
    return -1;
  }
  fd_ = data;
  if (setNonBlocking((flags & O_NONBLOCK) != 0) < 0) {
    int e = errno;
    close();
    errno = e;
    return -1;
  }
  return 0;
}

void Device::close() {
  if (fd_ >= 0) ::close(fd_);
  if (ctl_ >= 0) ::close(ctl_);
  fd_ = ctl_ = -1;
  broken_ = false;
}

void Device::fail() {
  broken_ = true;
  errno = EIO;
}

int Device::setNonBlocking(bool on) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl < 0) return -1;
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return ::fcntl(fd_, F_SETFL, fl) < 0 ? -1 : 0;
}

ssize_t Device::read(void* buf, size_t len) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // A real device has no control socket, so the call goes straight to the kernel.
  if (ctl_ < 0) return ::read(fd_, buf, len);
  if (broken_) {
    errno = EIO;
    return -1;
  }
  // A zero-length recv may return 0, which the code below would take for the end of the stream.
  if (len == 0) return 0;
  ssize_t n = ::recv(fd_, buf, len, 0);
  if (n > 0) return n;
  // These errors pass; the stream is still usable, so the device is not marked broken.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  // The stand-in closed its end of the stream, or the stream broke: it ended.
  fail();
  return -1;
}

ssize_t Device::write(const void* buf, size_t len) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (ctl_ < 0) return ::write(fd_, buf, len);
  if (len > DEVICE_MAX_BYTES) len = DEVICE_MAX_BYTES;  // a short write, as a driver may make
  size_t got = 0;
  return exchange(DEV_WRITE, 0, 0, 0, buf, len, nullptr, 0, &got, nullptr);
}

int Device::ioctl(unsigned long request, void* buf, size_t len) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (ctl_ < 0) return ::ioctl(fd_, request, buf);
  if (len > DEVICE_MAX_BYTES || (len && !buf)) {
    errno = EINVAL;
    return -1;
  }
  size_t got = 0;
  return exchange(DEV_IOCTL, request, 0, DEV_ARG_BUFFER, buf, len, buf, len, &got, nullptr);
}

int Device::ioctl(unsigned long request, void* buf) { return ioctl(request, buf, encodedSize(request)); }

// For requests whose argument is the number itself, not a pointer. It travels in the head's arg
// field, without DEV_ARG_BUFFER and with no bytes after the head.
int Device::ioctlValue(unsigned long request, unsigned long value) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (ctl_ < 0) return ::ioctl(fd_, request, value);
  size_t got = 0;
  return exchange(DEV_IOCTL, request, value, 0, nullptr, 0, nullptr, 0, &got, nullptr);
}

// Head and data leave in one sendmsg because the socket keeps message boundaries: one send is one
// frame. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool Device::sendFrame(const void* head, const void* data, size_t len) {
  struct iovec iov[2] = {{const_cast<void*>(head), sizeof(DeviceFrameHead)}, {const_cast<void*>(data), len}};
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = len ? 2 : 1;
  if (::sendmsg(ctl_, &msg, MSG_NOSIGNAL) < 0) {
    fail();
    return false;
  }
  return true;
}

// Waits until a frame matches type and seq and passes accept, then returns its length and leaves
// it in frame_, where it stays until the next wait. Other frames are dropped without extending the
// deadline. A late answer to a request that timed out carries an older seq, so it cannot be taken
// for the current one.
ssize_t Device::awaitAnswer(uint32_t type, uint32_t seq, bool (*accept)(const unsigned char*, size_t, void*),
                            void* ctx, int* passedFd) {
  // One byte more than the largest frame shows a longer one (MSG_TRUNC).
  if (frame_.size() < DEVICE_MAX_FRAME + 1) frame_.resize(DEVICE_MAX_FRAME + 1);
  unsigned char* frame = frame_.data();
  int64_t deadline = nowMs() + timeoutMs_;
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd p = {ctl_, POLLIN, 0};
    int pr = ::poll(&p, 1, int(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Goes back to the deadline check, which reports ETIMEDOUT once no time is left.
    if (pr == 0) continue;
    union {
      struct cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
    } control;
    struct iovec riov = {frame, DEVICE_MAX_FRAME + 1};
    struct msghdr rmsg = {};
    rmsg.msg_iov = &riov;
    rmsg.msg_iovlen = 1;
    rmsg.msg_control = control.buf;
    rmsg.msg_controllen = sizeof(control.buf);
    ssize_t n = ::recvmsg(ctl_, &rmsg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      fail();  // the stand-in ended
      return -1;
    }
    int fd = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&rmsg); c; c = CMSG_NXTHDR(&rmsg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // The payload length divided by the size of an int gives the number of descriptors, as one
        // message can carry several.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* p = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
          int passed;
          memcpy(&passed, p + i * sizeof(int), sizeof(int));
          // The first descriptor is kept if the caller wants one; the rest are closed at once,
          // since received descriptors belong to this process and would leak.
          if (fd < 0 && passedFd) fd = passed;
          else ::close(passed);
        }
      }
    }
    bool good = !(rmsg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && size_t(n) >= sizeof(DeviceFrameHead);
    if (good) {
      DeviceFrameHead answer;
      memcpy(&answer, frame, sizeof(answer));
      good = answer.type == type && answer.seq == seq && accept(frame, size_t(n), ctx);
    }
    if (!good) {
      if (fd >= 0) ::close(fd);
      continue;  // dropped
    }
    if (passedFd) *passedFd = fd;
    return n;
  }
}

namespace {

// A single call's answer: no more bytes back than the caller's buffer
// holds, and an error with its number.
struct SingleLimit {
  size_t outLen;
};

// An error without a number is refused because exchange would otherwise return -1 with errno set
// to 0. The length check is what lets exchange copy the bytes without a check of its own.
bool acceptSingle(const unsigned char* frame, size_t n, void* ctx) {
  DeviceFrameHead answer;
  memcpy(&answer, frame, sizeof(answer));
  return n - sizeof(answer) <= static_cast<SingleLimit*>(ctx)->outLen && (answer.result >= 0 || answer.err != 0);
}

// The calls one batch frame carried.
struct BatchSpan {
  const Device::Call* calls;
  size_t count;
};

// A batch answer: one answer per call in order, each with no more bytes
// than its call sent (none when it asked for none), filling the frame
// exactly.
bool acceptBatch(const unsigned char* frame, size_t n, void* ctx) {
  const BatchSpan& span = *static_cast<BatchSpan*>(ctx);
  DeviceFrameHead head;
  memcpy(&head, frame, sizeof(head));
  if (head.result < 0 || size_t(head.result) != span.count) return false;
  size_t at = sizeof(head);
  for (size_t i = 0; i < span.count; ++i) {
    // at never passes n, so this subtraction cannot wrap; each step checks the room left before
    // moving on.
    if (n - at < sizeof(DeviceBatchAnswer)) return false;
    DeviceBatchAnswer a;
    memcpy(&a, frame + at, sizeof(a));
    at += sizeof(a);
    const Device::Call& c = span.calls[i];
    size_t most = c.readBack ? c.len : 0;
    if (a.len > most || (a.result < 0 && a.err == 0)) return false;
    size_t padded = deviceBatchPadded(a.len);
    if (n - at < padded) return false;
    at += padded;
  }
  return at == n;
}

// The room a call takes in a batch frame.
size_t batchRoom(const Device::Call& c) { return sizeof(DeviceBatchCall) + deviceBatchPadded(uint32_t(c.len)); }

}  // namespace

int Device::exchange(uint32_t type, uint64_t value, uint64_t arg, uint16_t flags, const void* data,
                     size_t len, void* out, size_t outLen, size_t* outGot, int* passedFd) {
  if (broken_) {
    errno = EIO;
    return -1;
  }
  DeviceFrameHead head = {};
  head.type = type;
  head.seq = ++seq_;
  head.value = value;
  head.arg = arg;
  head.flags = flags;
  if (!sendFrame(&head, data, len)) return -1;
  SingleLimit limit = {outLen};
  ssize_t n = awaitAnswer(type, head.seq, acceptSingle, &limit, type == DEV_OPEN ? passedFd : nullptr);
  if (n < 0) return -1;
  DeviceFrameHead answer;
  memcpy(&answer, frame_.data(), sizeof(answer));
  size_t bytes = size_t(n) - sizeof(answer);
  // Bytes are copied before the result is looked at, so a failing call can still hand data back.
  if (bytes) memcpy(out, frame_.data() + sizeof(answer), bytes);
  *outGot = bytes;
  if (answer.result < 0) {
    errno = answer.err;
    return -1;
  }
  return answer.result;
}

// Runs the calls in order and returns how many were answered; a call that failed by itself still
// counts and shows it in result and err. Bad arguments in one call refuse the whole batch before
// anything is sent.
ssize_t Device::ioctlBatch(Call* calls, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    // Since each call fits in a frame alone, the packing loop below takes at least one per round
    // and cannot stall.
    if ((calls[i].len && !calls[i].buf) || calls[i].len > DEVICE_MAX_BYTES ||
        batchRoom(calls[i]) > DEVICE_MAX_BYTES) {
      errno = EINVAL;
      return -1;
    }
  }
  if (ctl_ < 0) {
    for (size_t i = 0; i < n; ++i) {
      Call& c = calls[i];
      c.result = ::ioctl(fd_, c.request, c.buf);
      c.err = c.result < 0 ? errno : 0;
    }
    return ssize_t(n);
  }
  size_t done = 0;
  while (done < n) {
    if (broken_) {
      errno = EIO;
      break;
    }
    // As many calls as fit in one frame.
    size_t count = 0, room = 0;
    while (done + count < n && room + batchRoom(calls[done + count]) <= DEVICE_MAX_BYTES)
      room += batchRoom(calls[done + count++]);
    if (batch_.size() < room) batch_.resize(room);
    unsigned char* at = batch_.data();
    for (size_t i = 0; i < count; ++i) {
      const Call& c = calls[done + i];
      DeviceBatchCall bc = {};
      bc.request = c.request;
      bc.len = uint32_t(c.len);
      // DEV_NO_READBACK matches the rule in acceptBatch that such a call gets no bytes in return.
      bc.flags = uint16_t(c.readBack ? DEV_ARG_BUFFER : DEV_ARG_BUFFER | DEV_NO_READBACK);
      memcpy(at, &bc, sizeof(bc));
      at += sizeof(bc);
      if (c.len) memcpy(at, c.buf, c.len);
      uint32_t padded = deviceBatchPadded(uint32_t(c.len));
      // batch_ is reused between frames, so the padding would otherwise carry bytes of earlier
      // calls.
      memset(at + c.len, 0, padded - c.len);
      at += padded;
    }
    DeviceFrameHead head = {};
    head.type = DEV_BATCH;
    head.seq = ++seq_;
    head.value = count;
    if (!sendFrame(&head, batch_.data(), room)) break;
    BatchSpan span = {calls + done, count};
    if (awaitAnswer(DEV_BATCH, head.seq, acceptBatch, &span, nullptr) < 0) break;
    // acceptBatch has already checked every length in this frame, so the walk needs no bounds
    // checks.
    const unsigned char* p = frame_.data() + sizeof(DeviceFrameHead);
    for (size_t i = 0; i < count; ++i) {
      Call& c = calls[done + i];
      DeviceBatchAnswer a;
      memcpy(&a, p, sizeof(a));
      p += sizeof(a);
      if (a.len) memcpy(c.buf, p, a.len);
      p += deviceBatchPadded(a.len);
      c.result = a.result < 0 ? -1 : a.result;
      c.err = a.result < 0 ? a.err : 0;
    }
    done += count;
  }
  // Calls from the failed frame on are marked with the error that stopped the loop, while earlier
  // frames keep their results. With 5 calls and a second frame that fails after 3 were answered,
  // the return is 3 and the last two hold -1.
  if (done < n) {
    int e = errno ? errno : EIO;
    for (size_t i = done; i < n; ++i) {
      calls[i].result = -1;
      calls[i].err = e;
    }
    errno = e;
  }
  return ssize_t(done);
}

}  // namespace kstub
