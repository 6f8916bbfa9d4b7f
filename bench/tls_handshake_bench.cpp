// Full TLS 1.2 handshakes per wall-clock second of three servers on the same
// certificate and key, with the same clients: the TLS engine in a plain
// socket loop (one connection at a time), the kestrad program (sockets handed
// to it over the bus, see tls_handshake_kestrad.cpp) and `openssl s_server`.
// ECDHE-RSA-2048 and ECDHE-ECDSA-P256, both with AES-128-GCM, TLS 1.2 only,
// groups X25519:P-256, no tickets and no session reuse.
//
// Each run gives the server, pinned to one CPU, a fixed number of
// connections; the clients (1 or several processes, pinned to the other
// CPUs) split them among themselves, each a new connection with a full
// handshake (libssl). The rate is the number of handshakes over the
// wall-clock time from the start of the clients until the server has served
// them all: the engine loop and s_server exit after the last one, kestrad
// has answered the last start. The servers alternate run by run; the median
// is shown, with the server's CPU time per handshake.
//
// Then ECDSA P-256 signatures per second of the engine's signing (a SHA-256
// digest, the handshake's path) against `openssl speed ecdsap256`, both on
// the server CPU. Not part of the test suite; run by hand:
//   build/bin/bench_tls_handshake [handshakes per run] [runs] [clients,...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "bench/tls_handshake_bench.h"
#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/rng.h"
#include "services/kestrad/include/qtls/handshake_msgs.h"

namespace hsbench {

std::string readAll(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPUs: the server gets the last allowed one, the clients the others.
cpu_set_t gServerCpus, gClientCpus;

void splitCpus() {
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&gServerCpus);
  gClientCpus = all;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &gServerCpus);
      if (CPU_COUNT(&all) > 1) CPU_CLR(c, &gClientCpus);
      break;
    }
  }
}

void pin(const cpu_set_t& set) { sched_setaffinity(0, sizeof set, &set); }

int listenLoopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 128) != 0 || getsockname(s, (sockaddr*)&a, &len) != 0) {
    perror("listen");
    exit(1);
  }
  *port = ntohs(a.sin_port);
  return s;
}

// True once a socket listens on the loopback port (for s_server, which
// binds it itself; a probe connection would count as one of its accepts).
// s_server listens on a dual-stack IPv6 socket.
bool listening(int port) {
  char want[32];
  snprintf(want, sizeof want, ":%04X ", port);
  bool found = false;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = fopen(file, "r");
    if (!f) continue;
    char line[512];
    while (!found && fgets(line, sizeof line, f)) found = strstr(line, want) && strstr(line, " 0A ");
    fclose(f);
  }
  return found;
}

// The engine as a server: one connection at a time, fed straight from the
// socket the way the relay drives it; exits after `count` connections with
// status 0 when every one of them completed its handshake.
[[noreturn]] void engineServer(int s, int ready, const std::string& dir, const std::string& name, const char* ciphers,
                               int count) {
  auto conf = std::make_shared<qtls::TlsConfig>();
  qtls::parseCipherList(string(ciphers), conf->cipherSuites);
  conf->certChain = qcrypt::readCertChain(string(readAll(dir + "/" + name + ".crt").c_str()));
  conf->privKey = std::shared_ptr<qcrypt::PrivateKey>(
      qcrypt::readPrivateKey(string(readAll(dir + "/" + name + ".key").c_str()), string()).release());
  qtls::fixedDhGroup(conf->dhPrime, conf->dhGenerator);
  if (conf->certChain.empty() || !conf->privKey) _exit(2);
  if (write(ready, "r", 1) != 1) _exit(2);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = accept(s, nullptr, nullptr);
    if (fd < 0) _exit(2);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    qtls::TlsServerConnection c(
        conf, qtls::PeerCheck(),
        [fd](const uint8_t* p, size_t n) {
          while (n) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return;
            p += w;
            n -= size_t(w);
          }
        },
        [](const uint8_t*, size_t) {});
    uint8_t buf[16384];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      c.feed(buf, size_t(n));
      if (c.closed) break;
    }
    if (!c.established) ++failed;
    close(fd);
  }
  _exit(failed ? 1 : 0);
}

// One client: `count` full handshakes on new connections, one after the
// other; exit status 0 when all of them completed.
[[noreturn]] void client(int port, const char* ciphers, int count) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, ciphers) != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1)
    _exit(2);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0 && (ssl = SSL_new(ctx)) && SSL_set_fd(ssl, fd) == 1 &&
              SSL_connect(ssl) == 1;
    if (!ok) ++failed;
    SSL_free(ssl);
    close(fd);
  }
  _exit(failed ? 1 : 0);
}

void startClients(int port, const char* ciphers, int clients, int total, pid_t* pids) {
  for (int i = 0; i < clients; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) {
      pin(gClientCpus);
      client(port, ciphers, total / clients);
    }
  }
}

bool reapClients(const pid_t* pids, int clients) {
  bool ok = true;
  for (int i = 0; i < clients; ++i) {
    int st = 0;
    waitpid(pids[i], &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  return ok;
}

}  // namespace hsbench

namespace {

using namespace hsbench;

// The server process is up and listening on port; `clients` processes share
// `total` handshakes; the run ends when the server exits.
Run measure(pid_t server, int port, const char* ciphers, int clients, int total) {
  double start = now();
  std::vector<pid_t> pids(static_cast<size_t>(clients));
  startClients(port, ciphers, clients, total, pids.data());
  int st = 0;
  rusage ru = {};
  wait4(server, &st, 0, &ru);
  double elapsed = now() - start;
  bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  ok = reapClients(pids.data(), clients) && ok;
  Run r;
  if (!ok || elapsed <= 0) return r;
  r.rate = total / elapsed;
  r.cpu = (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) /
          total;
  return r;
}

Run engineRun(const std::string& dir, const Case& c, int clients, int total) {
  int port;
  int s = listenLoopback(&port);
  int ready[2];
  if (pipe(ready) != 0) return Run();
  pid_t pid = fork();
  if (pid == 0) {
    pin(gServerCpus);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(ready[0]);
    engineServer(s, ready[1], dir, c.name, c.ciphers, total);
  }
  close(s);
  close(ready[1]);
  char b;
  bool up = read(ready[0], &b, 1) == 1;
  close(ready[0]);
  if (!up) {
    waitpid(pid, nullptr, 0);
    return Run();
  }
  return measure(pid, port, c.ciphers, clients, total);
}

Run opensslRun(const std::string& dir, const Case& c, int clients, int total) {
  int port;
  close(listenLoopback(&port));  // s_server binds the port itself
  pid_t pid = fork();
  if (pid == 0) {
    pin(gServerCpus);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string p = std::to_string(port), crt = dir + "/" + c.name + ".crt", key = dir + "/" + c.name + ".key",
                n = std::to_string(total);
    execlp("openssl", "openssl", "s_server", "-accept", p.c_str(), "-cert", crt.c_str(), "-key", key.c_str(), "-quiet",
           "-no_ticket", "-tls1_2", "-cipher", c.ciphers, "-naccept", n.c_str(), (char*)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500 && !listening(port); ++i) usleep(10000);
  if (!listening(port)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Run();
  }
  return measure(pid, port, c.ciphers, clients, total);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (min-max)"
std::string spread(const std::vector<double>& v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.0f (%.0f-%.0f)", median(v), *std::min_element(v.begin(), v.end()),
           *std::max_element(v.begin(), v.end()));
  return buf;
}

// Signatures per second of the engine's ECDSA over `seconds`.
double engineSignRate(const std::string& dir, double seconds) {
  auto key = qcrypt::readPrivateKey(string(readAll(dir + "/ec.key").c_str()), string());
  if (!key || key->type() != qcrypt::KEY_EC) return 0;
  const auto& ec = static_cast<const qcrypt::EcPrivateKey&>(*key);
  vector<unsigned char> digest = qcrypt::calcDigest(qcrypt::HASH_SHA256, "bench", 5);
  long count = 0;
  double start = now(), end = start + seconds, t = start;
  while (t < end) {
    for (int i = 0; i < 100; ++i)
      if (qtls::ecdsaSignDigest(ec, digest, qcrypt::getDefaultRng()).empty()) return 0;
    count += 100;
    t = now();
  }
  return double(count) / (t - start);
}

// The sign/s column of `openssl speed ecdsap256`.
double opensslSignRate(int seconds) {
  std::string out = run("openssl speed -seconds " + std::to_string(seconds) + " ecdsap256 2>/dev/null");
  size_t at = out.find("ecdsa (nistp256)");
  if (at == std::string::npos) return 0;
  // "256 bits ecdsa (nistp256)   <sign s>s <verify s>s <sign/s> <verify/s>"
  double rate = 0;
  if (sscanf(out.c_str() + at + 16, "%*s %*s %lf", &rate) != 1) return 0;
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? atoi(argv[1]) : 2000;
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  std::vector<int> clientCounts;
  for (const char* p = argc > 3 ? argv[3] : "1,4"; *p;) {
    clientCounts.push_back(atoi(p));
    while (*p && *p != ',') ++p;
    if (*p) ++p;
  }
  splitCpus();
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/tlshsbench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  run("cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt -subj /CN=bench -days 2"
      " >/dev/null 2>&1 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key"
      " -out ec.crt -subj /CN=bench -days 2 >/dev/null 2>&1");
  run("cd " + dir +
      " && (openssl x509 -in rsa.crt -outform DER -out rsa.der && openssl rsa -in rsa.key -traditional -outform DER"
      " -out rsa.keyder && openssl x509 -in ec.crt -outform DER -out ec.der && openssl ec -in ec.key -outform DER"
      " -out ec.keyder) >/dev/null 2>&1");
  const Case cases[] = {{"ECDHE-RSA-2048 AES-128-GCM", "rsa", "ECDHE-RSA-AES128-GCM-SHA256"},
                        {"ECDHE-ECDSA-P256 AES-128-GCM", "ec", "ECDHE-ECDSA-AES128-GCM-SHA256"}};
  printf("handshakes/s (TLS 1.2, %d per run, wall clock until the server has served them)\n", total);
  printf("engine: the TLS engine in a plain socket loop; kestrad: the program, sockets handed over the bus\n");
  printf("median (min-max) of %d runs; ratios to openssl; cpu: server CPU microseconds per handshake\n", runs);
  printf("%-28s %3s %16s %16s %16s %5s %5s %5s %5s %5s\n", "suite", "cl", "engine", "kestrad", "openssl", "e/o",
         "k/o", "cpu e", "cpu k", "cpu o");
  for (const Case& c : cases) {
    bool kestrad = startKestrad(dir, c);
    if (!kestrad) fprintf(stderr, "kestrad did not start\n");
    for (int clients : clientCounts) {
      if (clients < 1) continue;
      int n = (total + clients - 1) / clients * clients;
      std::vector<double> rate[3], cpu[3];
      for (int i = 0; i < runs; ++i) {
        Run r[3] = {engineRun(dir, c, clients, n), kestrad ? kestradRun(c, clients, n) : Run(),
                    opensslRun(dir, c, clients, n)};
        for (int k = 0; k < 3; ++k) {
          rate[k].push_back(r[k].rate);
          cpu[k].push_back(r[k].cpu);
        }
      }
      double o = median(rate[2]);
      printf("%-28s %3d %16s %16s %16s %5.2f %5.2f %5.0f %5.0f %5.0f\n", c.label, clients, spread(rate[0]).c_str(),
             spread(rate[1]).c_str(), spread(rate[2]).c_str(), o > 0 ? median(rate[0]) / o : 0,
             o > 0 ? median(rate[1]) / o : 0, median(cpu[0]), median(cpu[1]), median(cpu[2]));
      fflush(stdout);
    }
    stopKestrad();
  }
  // Signing on the server CPU, alternating the two.
  pin(gServerCpus);
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(engineSignRate(dir, 3));
    theirs.push_back(opensslSignRate(3));
  }
  double a = median(ours), b = median(theirs);
  printf("\nECDSA P-256 signatures/s: engine %s, openssl speed %s, ratio %.2f\n", spread(ours).c_str(),
         spread(theirs).c_str(), b > 0 ? a / b : 0);
  run("rm -rf " + dir);
  return 0;
}
