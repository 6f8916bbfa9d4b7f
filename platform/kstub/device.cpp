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

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The size field of an ioctl request number (_IOC_SIZE).
size_t encodedSize(unsigned long request) { return (request >> _IOC_SIZESHIFT) & _IOC_SIZEMASK; }

}  // namespace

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

int Device::openStandIn(const char* path, int flags) {
  string sock = deviceSocketPath(path);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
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
  ctl_ = ctl;
  broken_ = false;
  int data = -1;
  size_t got = 0;
  int r = exchange(DEV_OPEN, uint64_t(unsigned(flags)), 0, 0, path, strlen(path), nullptr, 0, &got, &data);
  if (r < 0 || data < 0) {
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
  if (ctl_ < 0) return ::read(fd_, buf, len);
  if (broken_) {
    errno = EIO;
    return -1;
  }
  if (len == 0) return 0;
  ssize_t n = ::recv(fd_, buf, len, 0);
  if (n > 0) return n;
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

int Device::ioctlValue(unsigned long request, unsigned long value) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (ctl_ < 0) return ::ioctl(fd_, request, value);
  size_t got = 0;
  return exchange(DEV_IOCTL, request, value, 0, nullptr, 0, nullptr, 0, &got, nullptr);
}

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
  struct iovec iov[2] = {{&head, sizeof(head)}, {const_cast<void*>(data), len}};
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = len ? 2 : 1;
  if (::sendmsg(ctl_, &msg, MSG_NOSIGNAL) < 0) {
    fail();
    return -1;
  }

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
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* p = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
          int passed;
          memcpy(&passed, p + i * sizeof(int), sizeof(int));
          if (fd < 0 && passedFd && type == DEV_OPEN) fd = passed;
          else ::close(passed);
        }
      }
    }
    DeviceFrameHead answer;
    size_t bytes = size_t(n) - sizeof(answer);
    bool good = !(rmsg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && size_t(n) >= sizeof(answer);
    if (good) {
      memcpy(&answer, frame, sizeof(answer));
      good = answer.type == type && answer.seq == head.seq && bytes <= outLen &&
             (answer.result >= 0 || answer.err != 0);
    }
    if (!good) {
      if (fd >= 0) ::close(fd);
      continue;  // dropped
    }
    if (bytes) memcpy(out, frame + sizeof(answer), bytes);
    *outGot = bytes;
    if (passedFd) *passedFd = fd;
    if (answer.result < 0) {
      errno = answer.err;
      return -1;
    }
    return answer.result;
  }
}

}  // namespace kstub
