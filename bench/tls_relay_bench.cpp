// Bulk throughput through the TLS relay against stunnel doing the same relay.
//
// Both set-ups carry the same bytes: plain in -> TLS client relay -> TLS
// over loopback TCP -> TLS server relay -> plain out, with
// ECDHE-RSA-AES128-GCM-SHA256 at TLS 1.2 and an RSA-2048 certificate. For
// kestrad both relays are sessions of the one kestrad process (a client and
// a server session on the two ends of a TCP pair, the certificate from a
// stand-in certificate manager); for stunnel they are its client and server
// services in one stunnel4 process. Run build/bin/bench_tls_relay by hand
// (needs openssl and stunnel4); the optional argument is the MiB to send.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

// Measures MiB/s for four set-ups one after another, and a result of 0 means the run failed. main
// makes a throwaway certificate, and each bench function then wires its relays until it holds one
// plain descriptor to write and one to read, which transfer times. benchKestrad has to run before
// benchServerRelay with useKestrad set, because it starts kestrad and its certificate manager and
// leaves both running until main kills them. The stunnel processes last for one measurement each.
// This cipher goes into the kestrad requests and the stunnel configurations alike.
const char* kCipher = "ECDHE-RSA-AES128-GCM-SHA256";

// fmt is a finished shell command, not a format: it is pasted in as text, so a % in it has no
// effect. It runs inside dir with its output dropped, and only exit status 0 counts as success.
bool run(const char* fmt, const char* dir) {
  char cmd[2048];
  snprintf(cmd, sizeof cmd, "(cd %s && %s) >/dev/null 2>&1", dir, fmt);
  return system(cmd) == 0;
}

// argv and env must both end with a null pointer. The env entries are laid over the inherited
// environment, so a child's ZL_SERVICE replaces the one the bench set for itself. Returns the pid
// for the caller to kill and reap; a failed exec shows only as exit status 127.
pid_t spawn(const char* const* argv, const char* const* env) {
  pid_t p = fork();
  if (p == 0) {
    for (const char* const* e = env; *e; ++e) putenv(strdup(*e));
    int dn = open("/dev/null", O_WRONLY);
    dup2(dn, 1);
    dup2(dn, 2);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  return p;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The port stays 0 in the address, so the kernel picks a free one and getsockname reads it back
// for the caller.
int listener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, (sockaddr*)&a, sizeof a);
  listen(fd, 4);
  getsockname(fd, (sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Retries up to 200 times, 20 ms apart (about 4 s), because a stunnel just started may not be
// listening yet. Each try takes a new socket, since one whose connect failed can't be relied on
// for another. Returns -1 when every try fails.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    if (connect(fd, (sockaddr*)&a, sizeof a) == 0) return fd;
    close(fd);
    usleep(20000);
    fd = socket(AF_INET, SOCK_STREAM, 0);
  }
  close(fd);
  return -1;
}

// Writes `total` bytes into `in` and reads them from `out`; MiB/s.
double transfer(int in, int out, size_t total) {
  // One thread feeds and drains the relay, so neither end may block: a write waiting for buffer
  // space would stop the reads that free that space.
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
  static char buf[1 << 16];
  memset(buf, 'x', sizeof buf);
  size_t sent = 0, got = 0;
  double t0 = now();
  while (got < total) {
    // Once everything is sent, the input asks for no events; a socket that stays writable would
    // otherwise wake poll at once on every turn.
    pollfd p[2] = {{in, short(sent < total ? POLLOUT : 0), 0}, {out, POLLIN, 0}};
    // Ten seconds without progress at either end, or a poll error, gives up with a rate of 0.
    if (poll(p, 2, 10000) <= 0) {
      fprintf(stderr, "stalled at %zu of %zu\n", got, total);
      return 0;
    }
    if (p[0].revents & POLLOUT) {
      size_t n = total - sent < sizeof buf ? total - sent : sizeof buf;
      ssize_t w = write(in, buf, n);
      if (w > 0) sent += size_t(w);
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char rb[1 << 16];
      ssize_t r = read(out, rb, sizeof rb);
      if (r > 0) got += size_t(r);
      // End of stream before total bytes leaves got short, which makes the result 0. A negative
      // read falls through to the next poll.
      if (r == 0) break;
    }
  }
  // The clock stops when the last byte has come out, so the data still inside the relay is part of
  // the time.
  double dt = now() - t0;
  return got == total ? double(total) / (1 << 20) / dt : 0;
}

pid_t gKestrad = -1, gFakecm = -1;

// Starts the certificate manager and kestrad, joins two kestrad sessions by a TCP pair and times
// the bytes through both. The two processes outlive the call.
double benchKestrad(const char* dir, const char* bin, size_t total) {
  char root[512], cm[600], sock[600];
  snprintf(root, sizeof root, "%s/root", dir);
  snprintf(cm, sizeof cm, "%s/cm", dir);
  // The DER certificate and key are stored under the number 5, which the server-side requests send
  // in zl::u32_id(2).
  run("mkdir -p root/var/cm/hash_sha1 cm && cp srv.der cm/5.crt && cp srv.keyder cm/5.key", dir);
  setenv("OMBRELIX_ROOT", root, 1);
  setenv("ZL_NOLEAVE", "1", 1);
  setenv("ZL_SERVICE", "301", 1);
  char envRoot[600], envCm[700];
  snprintf(envRoot, sizeof envRoot, "OMBRELIX_ROOT=%s", root);
  snprintf(envCm, sizeof envCm, "FAKECM_DIR=%s", cm);
  char fakecm[1200], kestrad[1200];
  snprintf(fakecm, sizeof fakecm, "%s/kestrad_fakecm", bin);
  snprintf(kestrad, sizeof kestrad, "%s/kestrad", bin);
  const char* cmArgv[] = {fakecm, nullptr};
  const char* cmEnv[] = {envRoot, envCm, "ZL_SERVICE=19", "ZL_NOLEAVE=1", nullptr};
  const char* kArgv[] = {kestrad, nullptr};
  const char* kEnv[] = {envRoot, "ZL_SERVICE=12", "ZL_NOLEAVE=1", nullptr};
  pid_t pc = spawn(cmArgv, cmEnv);
  pid_t pk = spawn(kArgv, kEnv);
  snprintf(sock, sizeof sock, "%s/ram/zlbus/12", root);
  // Waits up to 3 s (300 times 10 ms) for kestrad's bus socket to appear.
  for (int i = 0; i < 300 && access(sock, F_OK) != 0; ++i) usleep(10000);
  usleep(100000);

  double mbs = 0;
  {
    zl::Looper loop;
    int lp;
    int ls = listener(&lp);
    // Connecting before accept works in one thread because the kernel completes the connection
    // from the listen queue.
    int c = connectTo(lp);
    int s = accept(ls, nullptr, nullptr);
    close(ls);
    int plain[2] = {-1, -1};
    int replies = 0;
    // Request 0 is the server side on s, request 1 the client side on c. Both must be posted
    // before waiting: the handshake needs the two sessions, so waiting for the first answer alone
    // would get nowhere.
    for (int i = 0; i < 2; ++i) {
      zl::message m;
      m.set(SYS_TO, vector<unsigned>({12}));
      m.set(SYS_CMD, 1u);
      m.set(SYS_FD, uint32_t(i == 0 ? s : c));
      m.set(zl::string_id(3), kCipher);
      if (i == 0) {
        m.set(zl::bool_id(1), true);
        m.set(zl::u32_id(2), 5u);
      }
      loop.postMessage(m, 10000, [&plain, &replies, i](const zl::message& r) {
        if (!zl::isError(r)) plain[i] = int(r.get(SYS_FD));
        else fprintf(stderr, "start: %s\n", zl::getError(r).c_str());
        ++replies;
      });
    }
    double end = now() + 15;
    while (replies < 2 && now() < end) loop.runner().runOnce(10);
    close(c);
    close(s);
    // Writes to the client session's plain side and reads from the server session's, so each byte
    // is encrypted once and decrypted once.
    if (plain[0] >= 0 && plain[1] >= 0) mbs = transfer(plain[1], plain[0], total);
    close(plain[0]);
    close(plain[1]);
  }
  gKestrad = pk;
  gFakecm = pc;
  return mbs;
}

// Returns the pid of the new stunnel4, or -1 if its configuration can't be written.
pid_t startStunnel(const char* dir, const char* conf) {
  char path[600];
  snprintf(path, sizeof path, "%s/stunnel-%d.conf", dir, int(now() * 1000) % 100000);
  FILE* f = fopen(path, "w");
  if (!f) return -1;
  fputs(conf, f);
  fclose(f);
  const char* argv[] = {"stunnel4", path, nullptr};
  const char* env[] = {nullptr};
  return spawn(argv, env);
}

// One relay under test, the server side: bench -> stunnel client relay ->
// TLS -> (kestrad or stunnel) server relay -> bench.
double benchServerRelay(const char* dir, const char* bin, size_t total, bool useKestrad) {
  int pIn, pTls, pOut;
  int lsTls = listener(&pTls);
  int lsOut = listener(&pOut);
  int tmp = listener(&pIn);
  // The listener served only to find a free port; it is closed so that stunnel can bind that port
  // itself.
  close(tmp);
  char conf[4096];
  // Foreground mode keeps stunnel from detaching, so the pid from spawn is the process to kill
  // later. n marks where the [srv] section is appended.
  int n = snprintf(conf, sizeof conf,
                   "foreground = yes\npid =\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
                   "[cli]\nclient = yes\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\nciphers = %s\n"
                   "sslVersion = TLSv1.2\n",
                   pIn, pTls, kCipher);
  // With stunnel as the server, its [srv] service must bind pTls, so the bench lets go of it. With
  // kestrad the bench keeps listening and accepts the TLS connection itself.
  if (!useKestrad) {
    close(lsTls);
    snprintf(conf + n, sizeof conf - size_t(n),
             "[srv]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s/srv.pem\nkey = %s/srv.key\n"
             "ciphers = %s\nsslVersion = TLSv1.2\n",
             pTls, pOut, dir, dir, kCipher);
  }
  pid_t st = startStunnel(dir, conf);
  int in = connectTo(pIn);
  double mbs = 0;
  if (useKestrad) {
    int tls = accept(lsTls, nullptr, nullptr);
    close(lsTls);
    zl::Looper loop;
    zl::message m;
    m.set(SYS_TO, vector<unsigned>({12}));
    m.set(SYS_FD, uint32_t(tls));
    m.set(zl::bool_id(1), true);
    m.set(zl::u32_id(2), 5u);
    m.set(zl::string_id(3), kCipher);
    // A single blocking exchange is enough here, as the other end of the handshake is in the
    // stunnel process.
    zl::message r = loop.exchangeCmd(m, 1, 10000);
    close(tls);
    if (zl::isError(r)) fprintf(stderr, "start: %s\n", zl::getError(r).c_str());
    else {
      int plain = int(r.get(SYS_FD));
      mbs = transfer(in, plain, total);
      close(plain);
    }
  } else {
    int out = accept(lsOut, nullptr, nullptr);
    if (out >= 0) mbs = transfer(in, out, total);
    close(out);
  }
  close(in);
  close(lsOut);
  kill(st, SIGKILL);
  waitpid(st, nullptr, 0);
  return mbs;
}

// Runs both relays in one stunnel4: the bench connects to pIn, [cli] connects to pTls, and [srv]
// connects back to lsOut.
double benchStunnel(const char* dir, size_t total) {
  int pIn, pTls, pOut;
  int lsOut = listener(&pOut);
  int tmp = listener(&pIn);
  close(tmp);
  tmp = listener(&pTls);
  close(tmp);
  char conf[4096];
  snprintf(conf, sizeof conf,
           "foreground = yes\npid =\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
           "[srv]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s/srv.pem\nkey = %s/srv.key\n"
           "ciphers = %s\nsslVersion = TLSv1.2\n"
           "[cli]\nclient = yes\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\nciphers = %s\nsslVersion = TLSv1.2\n",
           pTls, pOut, dir, dir, kCipher, pIn, pTls, kCipher);
  char path[600];
  snprintf(path, sizeof path, "%s/stunnel.conf", dir);
  FILE* f = fopen(path, "w");
  if (!f) return 0;
  fputs(conf, f);
  fclose(f);
  const char* argv[] = {"stunnel4", path, nullptr};
  const char* env[] = {nullptr};
  pid_t p = spawn(argv, env);
  int in = connectTo(pIn);
  double mbs = 0;
  // Without a connection to pIn nothing would ever reach lsOut, and the accept would block for
  // good.
  if (in >= 0) {
    int out = accept(lsOut, nullptr, nullptr);
    if (out >= 0) mbs = transfer(in, out, total);
    close(out);
    close(in);
  }
  close(lsOut);
  kill(p, SIGKILL);
  waitpid(p, nullptr, 0);
  return mbs;
}

}  // namespace

int main(int argc, char** argv) {
  // A relay that closes early then makes write fail instead of killing the bench.
  signal(SIGPIPE, SIG_IGN);
  size_t mib = argc > 1 ? size_t(atoi(argv[1])) : 512;
  char dir[] = "/tmp/bench-tls-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  // The steps are chained, each using files of the one before. The PEM files serve stunnel, the
  // DER copies kestrad's certificate manager.
  if (!run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA && "
           "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost && "
           "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 && "
           "openssl x509 -in srv.pem -outform DER -out srv.der && "
           "openssl rsa -in srv.key -traditional -outform DER -out srv.keyder",
           dir)) {
    fprintf(stderr, "openssl failed\n");
    return 1;
  }
  char bin[1024];
  ssize_t n = readlink("/proc/self/exe", bin, sizeof bin - 1);
  // readlink adds no terminator. Cutting at the last slash leaves the directory where the kestrad
  // programs are looked for.
  bin[n > 0 ? n : 0] = 0;
  if (char* slash = strrchr(bin, '/')) *slash = 0;
  size_t total = mib << 20;
  double k = benchKestrad(dir, bin, total);
  double s = benchStunnel(dir, total);
  double ks = benchServerRelay(dir, bin, total, true);
  double ss = benchServerRelay(dir, bin, total, false);
  kill(gKestrad, SIGKILL);
  kill(gFakecm, SIGKILL);
  waitpid(gKestrad, nullptr, 0);
  waitpid(gFakecm, nullptr, 0);
  printf("bulk relay, %zu MiB, %s, TLS 1.2\n", mib, kCipher);
  printf("client relay + server relay (both by the one program under test):\n");
  printf("  kestrad  %8.1f MiB/s (one process, one thread, both relays)\n", k);
  printf("  stunnel4 %8.1f MiB/s (one process, its threads)\n", s);
  if (s > 0) printf("  ratio kestrad/stunnel %.2f\n", k / s);
  printf("server relay only (stunnel4 as the client relay in front of both):\n");
  printf("  kestrad  %8.1f MiB/s\n", ks);
  printf("  stunnel4 %8.1f MiB/s\n", ss);
  if (ss > 0) printf("  ratio kestrad/stunnel %.2f\n", ks / ss);
  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  if (system(cmd) != 0) return 1;
  return 0;
}
