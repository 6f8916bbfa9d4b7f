// Bus benchmark, run by hand: build/bin/bench_bus [round trips]
//
// 1. Request/reply round trips per second between two processes through the
//    bus library (waiting exchanges, and posts chained from the loop),
//    against a raw Unix-socket ping-pong of the same request and reply frame
//    sizes with a forked child, measured in the same run in alternating
//    slices.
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
// The subscribers wait on this pipe (end of file = go) until the round
// trips are measured, so that they cost nothing meanwhile.
int gGo[2] = {-1, -1};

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

// The raw peer: a forked child that answers each request frame with a reply
// frame, over a connected Unix stream socket, like the bus echo service.
struct RawPeer {
  int fd = -1;
  pid_t pid = -1;
  unsigned req = 0, rep = 0;
  std::vector<char> buf;

  bool start(unsigned reqBytes, unsigned repBytes) {
    req = reqBytes;
    rep = repBytes;
    buf.assign(req > rep ? req : rep, 'x');
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(gGo[1]);
      close(sv[0]);
      while (readFull(sv[1], buf.data(), req))
        if (write(sv[1], buf.data(), rep) != ssize_t(rep)) break;
      _exit(0);
    }
    close(sv[1]);
    fd = sv[0];
    return pid > 0;
  }
  // Round trips done.
  unsigned run(unsigned rounds) {
    for (unsigned i = 0; i < rounds; ++i) {
      if (write(fd, buf.data(), req) != ssize_t(req)) return i;
      if (!readFull(fd, buf.data(), rep)) return i;
    }
    return rounds;
  }
  void stop() {
    shutdown(fd, SHUT_RDWR);  // later children hold copies of fd
    close(fd);
    waitpid(pid, nullptr, 0);
  }
};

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
  close(gGo[1]);
  if (role != 0) {
    char b;
    while (read(gGo[0], &b, 1) > 0) {
    }
  }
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

// Frame size of a message as the bus sends it: length word + flattened body.
unsigned frameOf(const zl::message& m) {
  std::vector<unsigned char> b(m.max_length());
  int n = m.flatten(b.data(), unsigned(b.size()));
  return 4 + unsigned(n < 0 ? 0 : n);
}

vector<uint32_t> pathOf(unsigned a, unsigned b = 0) {
  vector<uint32_t> p;
  p.push_back(a);
  if (b) p.push_back(b);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = argc > 1 ? unsigned(atoi(argv[1])) : 50000;
  char tmpl[] = "/tmp/qmsg-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  setenv("OMBRELIX_ROOT", tmpl, 1);
  setenv("ZL_NOLEAVE", "1", 1);

  // The frames of one round trip as the bus sends them (system keys
  // included): the request from [kPub] (the looper exchanges) and the reply
  // of [kEcho, 1]. Posts come from [kPub, 1], one word more.
  zl::message request = pingRequest();
  request.set(SYS_FROM, pathOf(kPub));
  request.set(SYS_POLICY, 0xffffffffu);
  request.set(SYS_REQID, 1u);
  zl::message reply;
  reply.set(F1, 12345u);
  reply.set(SYS_TO, pathOf(kPub));
  reply.set(SYS_FROM, pathOf(kEcho, 1));
  reply.set(SYS_REQID, 1u);
  reply.set(zl::bool_id(0xff0004), true);  // the loop's reply mark
  reply.set(SYS_POLICY, 0xffffffffu);
  unsigned reqFrame = frameOf(request), repFrame = frameOf(reply);

  // Both peers are forked children of this process, each on one connected
  // Unix stream socket; the subscribers wait until the round trips are done.
  // Every child is forked before this process makes its own loop.
  if (pipe(gGo) != 0) return 1;
  RawPeer raw;
  if (!raw.start(reqFrame, repFrame)) return 1;
  std::vector<pid_t> kids;
  kids.push_back(spawn(kEcho, 0, root));
  for (unsigned i = 0; i < kSubs; ++i) kids.push_back(spawn(kSubBase + i, 1, root));

  setenv("ZL_SERVICE", std::to_string(kPub).c_str(), 1);
  zl::Looper loop;
  Pub pub;
  loop.addHandler(1, &pub);
  waitForSocket(root, kEcho);
  zl::message warm = loop.exchangeMessage(pingRequest(), 2000);
  raw.run(100);

  // The three kinds run in turns, slice by slice, so that the load of a
  // shared machine falls on all of them alike.
  const unsigned kSlices = 10;
  unsigned slice = rounds / kSlices ? rounds / kSlices : 1;
  double rawTime = 0, exTime = 0, postTime = 0;
  unsigned rawDone = 0, okEx = 0, okPost = 0;
  function<void(const zl::message&)> next;
  unsigned sent = 0, target = 0;
  next = [&](const zl::message& r) {
    if (r.get(F1, 0u) == 12345u) ++okPost;
    if (++sent < target) pub.postMessage(pingRequest(), 2000, next);
  };
  for (unsigned done = 0; done < rounds; done += slice) {
    unsigned n = rounds - done < slice ? rounds - done : slice;
    double t0 = now();
    rawDone += raw.run(n);
    rawTime += now() - t0;

    t0 = now();
    for (unsigned i = 0; i < n; ++i)
      if (loop.exchangeMessage(pingRequest(), 2000).get(F1, 0u) == 12345u) ++okEx;
    exTime += now() - t0;

    // Posts, each reply posting the next one from the loop.
    target += n;
    t0 = now();
    pub.postMessage(pingRequest(), 2000, next);
    double end = now() + 120;
    while (sent < target && now() < end) loop.runner().runOnce(100);
    postTime += now() - t0;
  }
  raw.stop();
  double rawRate = rawDone / rawTime, exRate = okEx / exTime, postRate = okPost / postTime;

  // Fan-out.
  close(gGo[1]);
  double end = now() + 30;
  while (pub.subscriptions().size() < kSubs && now() < end) loop.runner().runOnce(10);
  unsigned subs = unsigned(pub.subscriptions().size());
  double t0 = now();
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

  printf("frames: request %u bytes, reply %u bytes; %u round trips each, in %u turns\n", reqFrame,
         repFrame, rounds, kSlices);
  printf("raw unix-socket ping-pong:     %10.0f round trips/s\n", rawRate);
  printf("bus exchangeMessage:           %10.0f round trips/s (%.0f%% of raw)\n", exRate,
         100 * exRate / rawRate);
  printf("bus postMessage chain:         %10.0f round trips/s (%.0f%% of raw)\n", postRate,
         100 * postRate / rawRate);
  printf("fan-out: %u subscribers x %u notices: %u finished in %.3f s = %.0f notices delivered/s\n",
         subs, kNotices, pub.done, fanTime, pub.done * double(kNotices) / fanTime);

  for (pid_t p : kids) kill(p, SIGKILL);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  std::string rm = "rm -rf '" + root + "'";
  if (system(rm.c_str()) != 0) return 1;
  (void)warm;
  return 0;
}
