// Full TLS 1.2 handshakes per second of the engine as a server against
// `openssl s_server` on the same certificate, with the same client
// (`openssl s_time -new`) in one run: ECDHE-RSA-2048 and ECDHE-ECDSA-P256,
// both with AES-128-GCM. Not part of the test suite; run by hand:
//   build/bin/bench_tls_handshake [seconds per round] [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/qcrypt/pem.h"
#include "services/kestrad/include/qtls/tls-msgs.h"

namespace {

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

// The engine as a server: one connection at a time, fed straight from the
// socket, the way the relay drives it (its log lines go to /dev/null).
[[noreturn]] void engineServer(int s, const std::string& dir, const std::string& name, const char* ciphers) {
  auto conf = std::make_shared<qtls::TlsConfig>();
  qtls::parseCipherList(string(ciphers), conf->cipherSuites);
  conf->certChain = qcrypt::readCertChain(string(readAll(dir + "/" + name + ".crt").c_str()));
  conf->privKey =
      std::shared_ptr<qcrypt::PrivateKey>(qcrypt::readPrivateKey(string(readAll(dir + "/" + name + ".key").c_str()), string()).release());
  qtls::fixedDhGroup(conf->dhPrime, conf->dhGenerator);
  if (conf->certChain.empty() || !conf->privKey) _exit(2);
  for (;;) {
    int fd = accept(s, nullptr, nullptr);
    if (fd < 0) continue;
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
    close(fd);
  }
}

// Connections per second that `openssl s_time -new` reached against port.
double clientRate(int port, const char* ciphers, int seconds) {
  std::string out = run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                        std::to_string(seconds) + " -cipher " + ciphers + " 2>/dev/null");
  // "<n> connections in <t> real seconds"
  size_t at = out.find(" connections in ");
  if (at == std::string::npos) return 0;
  size_t start = out.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  double conns = atof(out.c_str() + start);
  double secs = atof(out.c_str() + at + 16);
  return secs > 0 ? conns / secs : 0;
}

double engineRate(const std::string& dir, const std::string& name, const char* ciphers, int seconds) {
  int port;
  int s = listenLoopback(&port);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    engineServer(s, dir, name, ciphers);
  }
  close(s);
  double r = clientRate(port, ciphers, seconds);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return r;
}

double opensslRate(const std::string& dir, const std::string& name, const char* ciphers, int seconds) {
  int port;
  int s = listenLoopback(&port);
  close(s);  // s_server binds the port itself
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string p = std::to_string(port), crt = dir + "/" + name + ".crt", key = dir + "/" + name + ".key";
    execlp("openssl", "openssl", "s_server", "-accept", p.c_str(), "-cert", crt.c_str(), "-key", key.c_str(), "-quiet",
           "-no_ticket", "-tls1_2", "-cipher", ciphers, (char*)nullptr);
    _exit(127);
  }
  usleep(300000);
  double r = clientRate(port, ciphers, seconds);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 5;
  int rounds = argc > 2 ? atoi(argv[2]) : 2;
  char tmpl[] = "/tmp/tlshsbench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  run("cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt -subj /CN=bench -days 2"
      " >/dev/null 2>&1 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key"
      " -out ec.crt -subj /CN=bench -days 2 >/dev/null 2>&1");
  struct Case {
    const char* label;
    const char* name;
    const char* ciphers;
  } cases[] = {{"ECDHE-RSA-2048 AES-128-GCM", "rsa", "ECDHE-RSA-AES128-GCM-SHA256"},
               {"ECDHE-ECDSA-P256 AES-128-GCM", "ec", "ECDHE-ECDSA-AES128-GCM-SHA256"}};
  printf("%-30s %12s %12s %8s\n", "handshakes/s (TLS 1.2)", "engine", "openssl", "ratio");
  for (const Case& c : cases) {
    double ours = 0, theirs = 0;
    // Alternate the two servers so that machine load hits both alike.
    for (int i = 0; i < rounds; ++i) {
      ours += engineRate(dir, c.name, c.ciphers, seconds);
      theirs += opensslRate(dir, c.name, c.ciphers, seconds);
    }
    printf("%-30s %12.1f %12.1f %8.2f\n", c.label, ours / rounds, theirs / rounds, theirs > 0 ? ours / theirs : 0);
  }
  run("rm -rf " + dir);
  return 0;
}
