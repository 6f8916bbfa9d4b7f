// Bus benchmark, run by hand: build/bin/bench_bus [round trips]
//
// 1. Request/reply round trips per second between two processes through the
//    bus library (waiting exchanges, and posts chained from the loop),
//    against a raw Unix-socket ping-pong of the same frame size measured in
//    the same run.
// 2. Notification fan-out: one publisher, 100 subscriber processes.
// Everything lives under a temporary OMBRELIX_ROOT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

const unsigned kPub = 300, kEcho = 301, kSubBase = 400, kSubs = 100, kNotices = 200;
const zl::u32_id F1(1);

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

zl::message pingRequest() {
  zl::message m;
  vector<uint32_t> to;
  to.push_back(kEcho);
  to.push_back(1);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, 10u);
  m.set(F1, 12345u);
  return m;
}

bool readFull(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

double rawPingPong(unsigned frame, unsigned rounds) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  pid_t pid = fork();
  std::vector<char> buf(frame, 'x');
  if (pid == 0) {
    close(sv[0]);
    while (readFull(sv[1], buf.data(), frame))
      if (write(sv[1], buf.data(), frame) != ssize_t(frame)) break;
    _exit(0);
  }
  close(sv[1]);
  double t0 = now();
  for (unsigned i = 0; i < rounds; ++i) {
    if (write(sv[0], buf.data(), frame) != ssize_t(frame)) break;
    if (!readFull(sv[0], buf.data(), frame)) break;
  }
  double rate = rounds / (now() - t0);
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return rate;
}

class Echo : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned) override {
    zl::message r;
    r.set(F1, req.get(F1, 0u));
    return r;
  }
};

class Sub : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message&, unsigned cmd) override {
    if (cmd == 0x77 && ++got == kNotices) {
      zl::message done;
      vector<uint32_t> to;
      to.push_back(kPub);
      to.push_back(1);
      done.set(SYS_TO, to);
      done.set(SYS_CMD, 99u);
      sendMessage(done);
    }
    return zl::message();
  }
  unsigned got = 0;
};

class Pub : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message&, unsigned cmd) override {
    if (cmd == 99) ++done;
    return zl::message();
  }
  unsigned done = 0;
};

void waitForSocket(const std::string& root, unsigned service) {
  std::string p = root + "/ram/zlbus/" + std::to_string(service);
  struct stat st;
  for (int i = 0; i < 2000 && stat(p.c_str(), &st) != 0; ++i) usleep(5000);
}

pid_t spawn(unsigned service, int role, const std::string& root) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("ZL_SERVICE", std::to_string(service).c_str(), 1);
  zl::Looper loop;
  if (role == 0) {
    Echo e;
    loop.addHandler(1, &e);
    loop.run();
  } else {
    waitForSocket(root, kPub);
    Sub s;
    loop.addHandler(1, &s);
    vector<uint32_t> pub;
    pub.push_back(kPub);
    pub.push_back(1);
    s.subscribe(pub, 0x77);
    loop.run();
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = argc > 1 ? unsigned(atoi(argv[1])) : 50000;
  char tmpl[] = "/tmp/qmsg-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  setenv("OMBRELIX_ROOT", tmpl, 1);
  setenv("ZL_NOLEAVE", "1", 1);

  // The frame of one request as the bus sends it (system keys included).
  zl::message sample = pingRequest();
  {
    vector<uint32_t> from;
    from.push_back(kPub);
    sample.set(SYS_FROM, from);
    sample.set(SYS_POLICY, 0xffffffffu);
    sample.set(SYS_REQID, 1u);
  }
  unsigned frame = 4 + sample.max_length();
  double raw = rawPingPong(frame, rounds);

  std::vector<pid_t> kids;
  kids.push_back(spawn(kEcho, 0, root));
  for (unsigned i = 0; i < kSubs; ++i) kids.push_back(spawn(kSubBase + i, 1, root));

  setenv("ZL_SERVICE", std::to_string(kPub).c_str(), 1);
  zl::Looper loop;
  Pub pub;
  loop.addHandler(1, &pub);
  waitForSocket(root, kEcho);

  // Waiting exchanges.
  zl::message warm = loop.exchangeMessage(pingRequest(), 2000);
  double t0 = now();
  unsigned okEx = 0;
  for (unsigned i = 0; i < rounds; ++i)
    if (loop.exchangeMessage(pingRequest(), 2000).get(F1, 0u) == 12345u) ++okEx;
  double exRate = okEx / (now() - t0);

  // Posts, each reply posting the next one from the loop.
  unsigned okPost = 0, sent = 0;
  function<void(const zl::message&)> next;
  next = [&](const zl::message& r) {
    if (r.get(F1, 0u) == 12345u) ++okPost;
    if (++sent < rounds) pub.postMessage(pingRequest(), 2000, next);
  };
  t0 = now();
  pub.postMessage(pingRequest(), 2000, next);
  double end = now() + 120;
  while (sent < rounds && now() < end) loop.runner().runOnce(100);
  double postRate = okPost / (now() - t0);

  // Fan-out.
  end = now() + 30;
  while (pub.subscriptions().size() < kSubs && now() < end) loop.runner().runOnce(10);
  unsigned subs = unsigned(pub.subscriptions().size());
  t0 = now();
  for (unsigned i = 0; i < kNotices; ++i) {
    zl::message n;
    n.set(SYS_CMD, 0x77u);
    n.set(F1, i);
    pub.sendNotify(n);
    loop.runner().runOnce(0);
  }
  end = now() + 60;
  while (pub.done < subs && now() < end) loop.runner().runOnce(10);
  double fanTime = now() - t0;

  printf("frame size: %u bytes, %u round trips\n", frame, rounds);
  printf("raw unix-socket ping-pong:     %10.0f round trips/s\n", raw);
  printf("bus exchangeMessage:           %10.0f round trips/s (%.0f%% of raw)\n", exRate,
         100 * exRate / raw);
  printf("bus postMessage chain:         %10.0f round trips/s (%.0f%% of raw)\n", postRate,
         100 * postRate / raw);
  printf("fan-out: %u subscribers x %u notices: %u finished in %.3f s = %.0f notices delivered/s\n",
         subs, kNotices, pub.done, fanTime, pub.done * double(kNotices) / fanTime);

  for (pid_t p : kids) kill(p, SIGKILL);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  std::string rm = "rm -rf '" + root + "'";
  if (system(rm.c_str()) != 0) return 1;
  (void)warm;
  return 0;
}
