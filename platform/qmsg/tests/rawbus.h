// Test helpers for end-to-end bus tests: a service program started under a
// temporary runtime root, and a raw client that speaks the bus frame format
// itself (u32 little-endian length + flattened message, SYS_FD as
// SCM_RIGHTS on the frame's first byte) without the bus library's transport.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"
#include "tests/support/fds.h"

namespace rawbus {

inline long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// One frame's bytes for `m`.
inline std::string frame(const zl::message& m) {
  std::string out(4 + m.max_length(), '\0');
  int n = m.flatten(reinterpret_cast<unsigned char*>(&out[4]), unsigned(out.size() - 4));
  if (n < 0) return std::string();
  for (int i = 0; i < 4; ++i) out[i] = char(uint32_t(n) >> (8 * i));
  out.resize(4 + unsigned(n));
  return out;
}

// The client path of this process (0x10000 + pid): the only sender path
// the bus takes from a client that listens as no service.
inline unsigned ownClientPath() { return 0x10000u + unsigned(getpid()); }

// A request {SYS_TO to, SYS_CMD cmd, SYS_FROM from, SYS_REQID reqId (0 = none)}.
inline zl::message request(std::vector<unsigned> to, unsigned cmd, unsigned from, unsigned reqId) {
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>(to.begin(), to.end()));
  m.set(SYS_CMD, uint32_t(cmd));
  vector<uint32_t> f;
  f.push_back(from);
  m.set(SYS_FROM, f);
  if (reqId) m.set(SYS_REQID, uint32_t(reqId));
  return m;
}

inline int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A client connection speaking frames by hand.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(connectTo(path)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Writes all of `bytes`; `passFd` >= 0 goes with the first byte.
  bool send(const std::string& bytes, int passFd = -1) {
    size_t off = 0;
    while (off < bytes.size()) {
      iovec iov{const_cast<char*>(bytes.data() + off), bytes.size() - off};
      msghdr mh = {};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
      if (off == 0 && passFd >= 0) {
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &passFd, sizeof(int));
      }
      ssize_t w = sendmsg(fd_, &mh, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += size_t(w);
    }
    return true;
  }
  bool send(const zl::message& m, int passFd = -1) { return send(frame(m), passFd); }

  // The next frame within `ms`; false on time-out, end or a broken frame.
  // Descriptors that come along are closed.
  bool receive(zl::message& out, int ms = 3000) {
    long long end = nowMs() + ms;
    for (;;) {
      if (in_.size() >= 4) {
        uint32_t len = uint32_t((unsigned char)in_[0]) | uint32_t((unsigned char)in_[1]) << 8 |
                       uint32_t((unsigned char)in_[2]) << 16 | uint32_t((unsigned char)in_[3]) << 24;
        if (in_.size() >= 4 + size_t(len)) {
          out = zl::message();
          bool good = out.unflatten(reinterpret_cast<const unsigned char*>(in_.data() + 4), len);
          in_.erase(0, 4 + size_t(len));
          return good;
        }
      }
      long long left = end - nowMs();
      if (left <= 0 || !readSome(int(left))) return false;
    }
  }

  // True when the other side closes the connection within `ms`; what comes
  // before the end is dropped.
  bool closedWithin(int ms) {
    long long end = nowMs() + ms;
    for (;;) {
      long long left = end - nowMs();
      if (left <= 0) return false;
      if (!readSome(int(left))) return eof_;
    }
  }

 private:
  bool readSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 16)];
    iovec iov{buf, sizeof buf};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t r = recvmsg(fd_, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); r >= 0 && cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int got;
        memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
        close(got);
      }
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (r <= 0) {
      eof_ = true;  // the end, or a reset
      return false;
    }
    in_.append(buf, size_t(r));
    return true;
  }

  int fd_;
  std::string in_;
  bool eof_ = false;
};

// A bus program (bin/<name> of the build) run as `service` under a fresh
// runtime root. The test process works under the same root.
class Service {
 public:
  Service() {
    char tmpl[] = "/tmp/qmsg-e2e-XXXXXX";
    if (mkdtemp(tmpl)) root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
  }
  ~Service() {
    stop();
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& root() const { return root_; }
  std::string socketOf(unsigned service) const {
    return root_ + "/ram/zlbus/" + std::to_string(service);
  }
  pid_t pid() const { return pid_; }

  // Starts the program and waits for its socket.
  bool start(const char* name, unsigned service) {
    const char* bdir = getenv("OMB_BUILD_DIR");
    std::string prog = std::string(bdir ? bdir : ".") + "/bin/" + name;
    std::string sock = socketOf(service);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setenv("ZL_SERVICE", std::to_string(service).c_str(), 1);
      execl(prog.c_str(), name, (char*)nullptr);
      _exit(127);
    }
    long long end = nowMs() + 5000;
    struct stat st;
    while (stat(sock.c_str(), &st) != 0) {
      if (nowMs() > end) {
        ADD_FAILURE() << name << " did not come up: " << prog;
        return false;
      }
      usleep(5000);
    }
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Open descriptors of the program.
  int fdCount() const { return testsupport::openFds(pid_); }
  // Resident set of the program in KiB.
  long rssKb() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
      if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb;
  }

 private:
  std::string root_;
  pid_t pid_ = -1;
};

}  // namespace rawbus
