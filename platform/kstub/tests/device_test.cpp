// The device seam: the real device first, else the stand-in process, and a
// stand-in that ends or sends bad frames.
#include "platform/kstub/device.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kstub/device_loop.h"
#include "platform/kstub/device_wire.h"

namespace {

const char* kLoop = "/dev/omb-kstub-loop0";
const char* kFake = "/dev/omb-kstub-fake0";

bool readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kstub-dev-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("OMB_KSTUB_DEV", (std::string(kLoop) + ", " + kFake).c_str(), 1);
  }
  void TearDown() override {
    stopLoop();
    if (fake_.joinable()) fake_.join();
    unsetenv("OMB_KSTUB_DEV");
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Starts the loopback stand-in and waits until it takes connections.
  void startLoop() {
    std::string prog = std::string(OMB_BUILD_DIR) + "/bin/kstub_devloop";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(prog.c_str(), prog.c_str(), kLoop, (char*)nullptr);
      _exit(127);
    }
    std::string sock = kstub::deviceSocketPath(kLoop).c_str();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
      bool up = ::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0;
      ::close(fd);
      if (up) return;
      int status;
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "kstub_devloop ended";
      usleep(20000);
    }
    FAIL() << "kstub_devloop does not listen at " << sock;
  }
  void stopLoop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // A hand-made stand-in on kFake's socket: answers the open with a data
  // stream unless `noStream`, then hands every later request frame to
  // `onRequest` with the connection.
  void startFake(std::function<void(int&, const kstub::DeviceFrameHead&)> onRequest, bool noStream = false) {
    std::string sock = kstub::deviceSocketPath(kFake).c_str();
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + sock + "')\"").c_str()), 0);
    int ls = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(ls, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(ls, 4), 0);
    fake_ = std::thread([ls, onRequest, noStream] {
      int c = ::accept(ls, nullptr, nullptr);
      ::close(ls);
      if (c < 0) return;
      std::vector<unsigned char> buf(kstub::DEVICE_MAX_FRAME);
      int pair[2] = {-1, -1};
      for (;;) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n < ssize_t(sizeof(kstub::DeviceFrameHead))) break;
        kstub::DeviceFrameHead h;
        memcpy(&h, buf.data(), sizeof(h));
        if (h.type == kstub::DEV_OPEN) {
          kstub::DeviceFrameHead r = {};
          r.type = h.type;
          r.seq = h.seq;
          struct iovec iov = {&r, sizeof(r)};
          struct msghdr m = {};
          m.msg_iov = &iov;
          m.msg_iovlen = 1;
          char control[CMSG_SPACE(sizeof(int))] = {};
          if (!noStream) {
            socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            struct cmsghdr* cm = CMSG_FIRSTHDR(&m);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(cm), &pair[1], sizeof(int));
          }
          sendmsg(c, &m, MSG_NOSIGNAL);
          if (pair[1] >= 0) ::close(pair[1]);
          continue;
        }
        onRequest(c, h);
        if (c < 0) break;
      }
      if (pair[0] >= 0) ::close(pair[0]);
      ::close(c);
    });
  }

  std::string root_;
  pid_t pid_ = -1;
  std::thread fake_;
};

// Sends one frame: a head answering `req` changed by `edit`, then `bytes`.
void sendAnswer(int c, const kstub::DeviceFrameHead& req, const std::vector<unsigned char>& bytes,
                std::function<void(kstub::DeviceFrameHead&)> edit = nullptr) {
  kstub::DeviceFrameHead r = {};
  r.type = req.type;
  r.seq = req.seq;
  if (edit) edit(r);
  std::vector<unsigned char> f(sizeof(r));
  memcpy(f.data(), &r, sizeof(r));
  f.insert(f.end(), bytes.begin(), bytes.end());
  ASSERT_GE(send(c, f.data(), f.size(), MSG_NOSIGNAL), 0) << strerror(errno);
}

TEST_F(DeviceTest, CallsGoThroughTheStandIn) {
  startLoop();
  kstub::Device d;
  ASSERT_EQ(d.open(kLoop, O_RDWR), 0) << strerror(errno);
  EXPECT_TRUE(d.standIn());

  // Nothing to read yet: not readable, and a non-blocking read says so.
  EXPECT_FALSE(readable(d.pollFd(), 0));
  ASSERT_EQ(d.setNonBlocking(true), 0);
  char buf[64];
  EXPECT_EQ(d.read(buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EAGAIN);

  // A write comes back on the read side and makes the descriptor readable.
  ASSERT_EQ(d.write("hello", 5), 5);
  ASSERT_TRUE(readable(d.pollFd(), 20000));
  ASSERT_EQ(d.read(buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_FALSE(readable(d.pollFd(), 0));

  // The ioctl argument forms: the request's own size, a larger buffer than
  // the request encodes, an output buffer, a value.
  unsigned char sixteen[16];
  for (int i = 0; i < 16; ++i) sixteen[i] = (unsigned char)i;
  EXPECT_EQ(d.ioctl(kstub::LOOP_REVERSE, sixteen), 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sixteen[i], 15 - i);
  std::vector<unsigned char> frame(61440);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = (unsigned char)(i * 7);
  std::vector<unsigned char> reversed(frame.rbegin(), frame.rend());
  EXPECT_EQ(d.ioctl(kstub::LOOP_REVERSE, frame.data(), frame.size()), 61440);
  EXPECT_EQ(frame, reversed);
  uint32_t count = 0;
  EXPECT_EQ(d.ioctl(kstub::LOOP_COUNT, &count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(d.ioctlValue(kstub::LOOP_NEXT, 41), 42);
  EXPECT_EQ(d.ioctlValue(_IO('L', 99), 0), -1);
  EXPECT_EQ(errno, ENOTTY);

  // A second opening has its own stream and counts.
  kstub::Device other;
  ASSERT_EQ(other.open(kLoop, O_RDONLY), 0);
  EXPECT_EQ(other.ioctl(kstub::LOOP_COUNT, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(other.write("x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(d.write("again", 5), 5);
  ASSERT_TRUE(readable(d.pollFd(), 20000));
  EXPECT_FALSE(readable(other.pollFd(), 0));
}

TEST_F(DeviceTest, TheRealDeviceComesFirst) {
  struct Case {
    const char* path;
    bool listed;
  };
  for (Case c : {Case{"/dev/null", false}, Case{"/dev/null", true}}) {
    setenv("OMB_KSTUB_DEV", c.listed ? "/dev/null" : kLoop, 1);
    kstub::Device d;
    ASSERT_EQ(d.open(c.path, O_RDWR), 0) << c.listed;
    EXPECT_FALSE(d.standIn());
    EXPECT_EQ(d.write("abc", 3), 3);
    char b[4];
    EXPECT_EQ(d.read(b, sizeof(b)), 0);
    EXPECT_EQ(d.ioctlValue(kstub::LOOP_NEXT, 1), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_TRUE(readable(d.pollFd(), 0));
  }
  // An absent device: not listed, or listed with no stand-in listening.
  for (bool listed : {false, true}) {
    setenv("OMB_KSTUB_DEV", listed ? kLoop : "", 1);
    kstub::Device d;
    EXPECT_EQ(d.open(kLoop, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT) << listed;
    EXPECT_FALSE(d.isOpen());
  }
}

TEST_F(DeviceTest, AStandInThatEndsFailsTheCallInProgress) {
  startLoop();
  kstub::Device d;
  ASSERT_EQ(d.open(kLoop, O_RDWR), 0);
  // A blocking read waits on the stand-in; ending it ends the read.
  pid_t pid = pid_;
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGKILL);
  });
  char b[8];
  EXPECT_EQ(d.read(b, sizeof(b)), -1);
  EXPECT_EQ(errno, EIO);
  killer.join();
  stopLoop();
  // Every later call fails the same way, and the descriptor stays readable
  // so that a loop waiting on it learns of the end.
  EXPECT_TRUE(readable(d.pollFd(), 0));
  EXPECT_EQ(d.write("x", 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(d.ioctlValue(kstub::LOOP_NEXT, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(d.read(b, sizeof(b)), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(DeviceTest, AStandInThatEndsDuringAnIoctl) {
  // The stand-in takes the request and ends without an answer.
  startFake([](int& c, const kstub::DeviceFrameHead&) {
    ::close(c);
    c = -1;
  });
  kstub::Device d;
  ASSERT_EQ(d.open(kFake, O_RDWR), 0);
  auto start = std::chrono::steady_clock::now();
  unsigned char b[16] = {};
  EXPECT_EQ(d.ioctl(kstub::LOOP_REVERSE, b), -1);
  EXPECT_EQ(errno, EIO);
  // At once, not after the reply time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(d.write("x", 1), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(DeviceTest, BadFramesFromTheStandInAreDropped) {
  // Before the real answer, every kind of bad frame.
  startFake([](int& c, const kstub::DeviceFrameHead& req) {
    std::vector<unsigned char> sixteen(16, 0xee);
    sendAnswer(c, req, std::vector<unsigned char>(kstub::DEVICE_MAX_BYTES + 1, 0xaa));  // too long
    ASSERT_GE(send(c, "short", 5, MSG_NOSIGNAL), 0);                                     // too short
    sendAnswer(c, req, sixteen, [](kstub::DeviceFrameHead& h) { h.type = kstub::DEV_WRITE; });
    sendAnswer(c, req, sixteen, [](kstub::DeviceFrameHead& h) { h.seq += 7; });
    sendAnswer(c, req, std::vector<unsigned char>(17, 0xbb));  // more than the buffer
    sendAnswer(c, req, {}, [](kstub::DeviceFrameHead& h) { h.result = -1; });  // an error without a number
    sendAnswer(c, req, {1, 2, 3}, [](kstub::DeviceFrameHead& h) { h.result = 3; });
  });
  kstub::Device d;
  ASSERT_EQ(d.open(kFake, O_RDWR), 0);
  unsigned char b[16];
  memset(b, 0x55, sizeof(b));
  EXPECT_EQ(d.ioctl(kstub::LOOP_REVERSE, b), 3);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(b[2], 3);
  for (int i = 3; i < 16; ++i) EXPECT_EQ(b[i], 0x55) << i;
}

TEST_F(DeviceTest, AStandInThatNeverAnswersTimesOut) {
  startFake([](int&, const kstub::DeviceFrameHead&) {});
  kstub::Device d;
  ASSERT_EQ(d.open(kFake, O_RDWR), 0);
  d.setReplyTimeout(300);
  EXPECT_EQ(d.ioctlValue(kstub::LOOP_NEXT, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(DeviceTest, AnOpenAnswerWithoutAStreamFailsTheOpen) {
  startFake([](int&, const kstub::DeviceFrameHead&) {}, true);
  kstub::Device d;
  EXPECT_EQ(d.open(kFake, O_RDWR), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(d.isOpen());
}

// Reads from the device until `want` bytes came or 20 s passed.
std::string readAll(kstub::Device& d, size_t want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char b[4096];
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    if (!readable(d.pollFd(), 200)) continue;
    ssize_t n = d.read(b, sizeof(b));
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  return got;
}

kstub::Device::Call call(unsigned long request, void* buf, size_t len, bool readBack = true) {
  kstub::Device::Call c;
  c.request = request;
  c.buf = buf;
  c.len = len;
  c.readBack = readBack;
  return c;
}

TEST_F(DeviceTest, ABatchIsMadeInOrderAndAFailedCallStopsNothing) {
  startLoop();
  kstub::Device d;
  ASSERT_EQ(d.open(kLoop, O_RDWR), 0) << strerror(errno);
  // Appends of 1..N bytes with failing calls among them, some large enough
  // that the batch takes several frames.
  std::vector<std::string> parts;
  std::vector<kstub::Device::Call> calls;
  std::vector<std::vector<unsigned char>> reversed;
  unsigned char tiny[2];
  const size_t kCalls = 120;
  parts.reserve(kCalls);
  reversed.reserve(kCalls);
  for (size_t i = 0; i < kCalls; ++i) {
    if (i == 7) {
      calls.push_back(call(_IO('L', 99), nullptr, 0));  // unknown: ENOTTY
      continue;
    }
    if (i == 60) {
      calls.push_back(call(kstub::LOOP_COUNT, tiny, sizeof(tiny)));  // too small: EFAULT
      continue;
    }
    if (i % 30 == 15) {
      // A large reversal, whose bytes come back.
      reversed.emplace_back(20000 + i);
      for (size_t k = 0; k < reversed.back().size(); ++k) reversed.back()[k] = (unsigned char)(k * 13 + i);
      calls.push_back(call(kstub::LOOP_REVERSE, reversed.back().data(), reversed.back().size()));
      continue;
    }
    parts.push_back(std::string(1 + i % 40, char('a' + i % 26)));
    calls.push_back(call(kstub::LOOP_APPEND, &parts.back()[0], parts.back().size(), false));
  }
  std::vector<std::vector<unsigned char>> originals = reversed;

  ASSERT_EQ(d.ioctlBatch(calls.data(), calls.size()), ssize_t(calls.size()));
  size_t appended = 0, rev = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const kstub::Device::Call& c = calls[i];
    if (i == 7) {
      EXPECT_EQ(c.result, -1);
      EXPECT_EQ(c.err, ENOTTY);
    } else if (i == 60) {
      EXPECT_EQ(c.result, -1);
      EXPECT_EQ(c.err, EFAULT);
    } else if (c.request == kstub::LOOP_REVERSE) {
      EXPECT_EQ(c.result, int(c.len)) << i;
      std::vector<unsigned char> want(originals[rev].rbegin(), originals[rev].rend());
      EXPECT_EQ(reversed[rev], want) << i;
      ++rev;
    } else {
      // Each append's result is the running count: made in the batch's order.
      appended += c.len;
      EXPECT_EQ(c.result, int(appended)) << i;
      EXPECT_EQ(c.err, 0) << i;
    }
  }
  std::string expected;
  for (const std::string& p : parts) expected += p;
  EXPECT_EQ(readAll(d, expected.size()), expected);
  // The single calls go on as before.
  uint32_t count = 0;
  EXPECT_EQ(d.ioctl(kstub::LOOP_COUNT, &count), 0);
  EXPECT_EQ(count, uint32_t(expected.size()));
}

// A batch answer: a result and the bytes back for each call.
struct Answered {
  int32_t result;
  uint16_t err;
  std::vector<unsigned char> back;
};
std::vector<unsigned char> batchAnswer(const std::vector<Answered>& answers, size_t extra = 0) {
  std::vector<unsigned char> out;
  for (const Answered& a : answers) {
    kstub::DeviceBatchAnswer h = {};
    h.result = a.result;
    h.err = a.err;
    h.len = uint32_t(a.back.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&h);
    out.insert(out.end(), p, p + sizeof(h));
    out.insert(out.end(), a.back.begin(), a.back.end());
    out.resize(out.size() + kstub::deviceBatchPadded(h.len) - h.len, 0);
  }
  out.resize(out.size() + extra, 0);
  return out;
}

TEST_F(DeviceTest, AStandInThatEndsMidBatch) {
  // It answers the first frame of the batch and ends on the second.
  auto frames = std::make_shared<int>(0);
  startFake([frames](int& c, const kstub::DeviceFrameHead& req) {
    if (req.type != kstub::DEV_BATCH || ++*frames > 1) {
      ::close(c);
      c = -1;
      return;
    }
    std::vector<Answered> answers;
    for (uint64_t i = 0; i < req.value; ++i) answers.push_back({int32_t(100 + i), 0, {}});
    sendAnswer(c, req, batchAnswer(answers), [&](kstub::DeviceFrameHead& h) { h.result = int32_t(req.value); });
  });
  kstub::Device d;
  ASSERT_EQ(d.open(kFake, O_RDWR), 0);
  // Two of these fill a frame; the third goes in a second one.
  std::vector<std::vector<unsigned char>> bufs(3, std::vector<unsigned char>(30000, 1));
  std::vector<kstub::Device::Call> calls;
  for (auto& b : bufs) calls.push_back(call(kstub::LOOP_REVERSE, b.data(), b.size(), false));
  errno = 0;
  EXPECT_EQ(d.ioctlBatch(calls.data(), calls.size()), 2);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(calls[0].result, 100);
  EXPECT_EQ(calls[1].result, 101);
  EXPECT_EQ(calls[2].result, -1);
  EXPECT_EQ(calls[2].err, EIO);
  // The device stays broken, for single calls and batches alike.
  EXPECT_EQ(d.ioctlValue(kstub::LOOP_NEXT, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(d.ioctlBatch(calls.data(), 1), 0);
  EXPECT_EQ(calls[0].err, EIO);
}

TEST_F(DeviceTest, BadBatchAnswersAreDropped) {
  const std::vector<unsigned char> good16(16, 0x77);
  struct Bad {
    const char* what;
    std::vector<Answered> answers;
    int32_t count;
    size_t extra;
  };
  const std::vector<Bad> bads = {
      {"one answer short", {{16, 0, good16}}, 1, 0},
      {"count unlike the answers", {{16, 0, good16}, {0, 0, {}}}, 3, 0},
      {"more bytes than the call sent", {{16, 0, std::vector<unsigned char>(17, 1)}, {0, 0, {}}}, 2, 0},
      {"bytes for a call that wants none", {{16, 0, good16}, {0, 0, {1, 2, 3, 4}}}, 2, 0},
      {"an error without a number", {{-1, 0, {}}, {0, 0, {}}}, 2, 0},
      {"bytes after the last answer", {{16, 0, good16}, {0, 0, {}}}, 2, 8},
  };
  startFake([bads, good16](int& c, const kstub::DeviceFrameHead& req) {
    for (const Bad& b : bads)
      sendAnswer(c, req, batchAnswer(b.answers, b.extra), [&](kstub::DeviceFrameHead& h) { h.result = b.count; });
    sendAnswer(c, req, batchAnswer({{16, 0, good16}, {-1, EPERM, {}}}), [](kstub::DeviceFrameHead& h) { h.result = 2; });
  });
  kstub::Device d;
  ASSERT_EQ(d.open(kFake, O_RDWR), 0);
  std::vector<unsigned char> buf(16, 0x55);
  unsigned char four[4] = {9, 9, 9, 9};
  std::vector<kstub::Device::Call> calls = {call(kstub::LOOP_REVERSE, buf.data(), buf.size()),
                                            call(kstub::LOOP_APPEND, four, sizeof(four), false)};
  ASSERT_EQ(d.ioctlBatch(calls.data(), calls.size()), 2);
  EXPECT_EQ(calls[0].result, 16);
  EXPECT_EQ(buf, good16);
  EXPECT_EQ(calls[1].result, -1);
  EXPECT_EQ(calls[1].err, EPERM);
  for (unsigned char b : four) EXPECT_EQ(b, 9);
}

TEST_F(DeviceTest, BatchesOnTheRealDeviceAndRefusedBatches) {
  kstub::Device closed;
  kstub::Device::Call none;
  EXPECT_EQ(closed.ioctlBatch(&none, 1), -1);
  EXPECT_EQ(errno, EBADF);

  setenv("OMB_KSTUB_DEV", "", 1);
  kstub::Device d;
  ASSERT_EQ(d.open("/dev/null", O_RDWR), 0);
  unsigned char b[16] = {};
  std::vector<kstub::Device::Call> calls = {call(kstub::LOOP_REVERSE, b, sizeof(b)), call(kstub::LOOP_COUNT, b, 4)};
  ASSERT_EQ(d.ioctlBatch(calls.data(), calls.size()), 2);
  for (const auto& c : calls) {
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err, ENOTTY);
  }
  // A call no frame holds, or a length without a buffer: nothing is made.
  std::vector<unsigned char> huge(kstub::DEVICE_MAX_BYTES);
  struct Refused {
    void* buf;
    size_t len;
  };
  // A length past 4 GiB that wraps to a small one in 32 bits is refused too.
  for (Refused r : {Refused{huge.data(), huge.size()}, Refused{nullptr, 4}, Refused{b, (size_t(1) << 32) + 8}}) {
    std::vector<kstub::Device::Call> two = {call(kstub::LOOP_REVERSE, b, sizeof(b)), call(kstub::LOOP_REVERSE, r.buf, r.len)};
    two[0].result = 77;
    EXPECT_EQ(d.ioctlBatch(two.data(), two.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(two[0].result, 77);
  }
}

}  // namespace
