// Kernel log from /dev/kmsg: each record "prio,seq,usec,flags;text\n" (and
// continuation lines) becomes one kernel-log record {topics, n, text}.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/kstub/feeder.h"
#include "platform/kstub/kchan.h"
#include "platform/qmsg/format.h"

namespace kstub {
namespace {

// The level topics of the logging service: 1 info, 2 warning, 3 error,
// 4 critical, 5 debug.
unsigned levelTopic(unsigned level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
      return 4;
    case 3:
      return 3;
    case 4:
      return 2;
    case 7:
      return 5;
    default:
      return 1;
  }
}

void put32(Datagram& d, size_t at, unsigned v) { memcpy(&d[at], &v, 4); }

class KmsgFeeder : public Feeder {
 public:
  KmsgFeeder(int fd, unsigned topic) : Feeder(fd), topic_(topic) {}

  void read(vector<Datagram>& out) override {
    char buf[8192];
    ssize_t n = ::read(fd_, buf, sizeof buf - 1);
    if (n < 0) {
      // EPIPE: older records were overwritten before they were read; the
      // next read goes on with the oldest one left.
      if (errno == EPIPE) warn("kmsg: kernel log records were overwritten before they were read");
      else if (errno != EAGAIN && errno != EINTR) warn(s("kmsg read: %s", strerror(errno)));
      return;
    }
    buf[n] = 0;
    const char* semi = static_cast<const char*>(memchr(buf, ';', size_t(n)));
    if (!semi) return;
    unsigned prio = 0;
    for (const char* p = buf; p < semi && *p >= '0' && *p <= '9'; ++p) prio = prio * 10 + unsigned(*p - '0');
    const char* text = semi + 1;
    const char* end = static_cast<const char*>(memchr(text, '\n', size_t(buf + n - text)));
    if (!end) end = buf + n;
    out.push_back(record(levelTopic(prio & 7), text, unsigned(end - text)));
  }

  Datagram record(unsigned level, const char* text, unsigned len) const {
    const unsigned max = KERNEL_LOG_MAX - 44;
    if (len > max) len = max;
    Datagram d;
    d.resize(44 + len);
    memset(d.data(), 0, 44);
    unsigned i = 0;
    if (topic_) put32(d, 4 * i++, topic_);
    put32(d, 4 * i, level);
    put32(d, 40, len);
    memcpy(d.data() + 44, text, len);
    return d;
  }

 private:
  unsigned topic_;
};

}  // namespace

Feeder* makeKmsgFeeder(unsigned topic) {
  int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    warn(s("/dev/kmsg: %s; the kernel log gets no kernel lines", strerror(errno)));
    return nullptr;
  }
  // Lines from now on: what is already in the buffer was logged before.
  lseek(fd, 0, SEEK_END);
  return new KmsgFeeder(fd, topic);
}

}  // namespace kstub
