// The kestrad program as the TLS server of bench_tls_handshake, the way the
// router uses it: the bench accepts each TCP connection and hands the socket
// to kestrad over the bus (command 1, server side, certificate 5 from the
// stand-in certificate manager); kestrad answers once the handshake is done,
// with the plain side, which the bench closes at once. A handshake counts
// when that answer arrives; kestrad runs pinned to the server CPU, the
// certificate manager and the bench's own loop on the client CPUs.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "bench/tls_handover.h"
#include "bench/tls_handshake_bench.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace hsbench {

namespace {

pid_t gKestrad = -1, gFakecm = -1;
std::string gRoot;

pid_t spawn(const std::string& bin, const std::vector<std::string>& env, const cpu_set_t& cpus) {
  pid_t p = fork();
  if (p == 0) {
    pin(cpus);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    int dn = open("/dev/null", O_RDWR);
    dup2(dn, 0);
    dup2(dn, 1);
    dup2(dn, 2);
    execl(bin.c_str(), bin.c_str(), (char*)nullptr);
    _exit(127);
  }
  return p;
}

std::string binDir() {
  char bin[1024];
  ssize_t n = readlink("/proc/self/exe", bin, sizeof bin - 1);
  bin[n > 0 ? n : 0] = 0;
  std::string s(bin);
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

// User and system time of a process in microseconds.
double cpuOf(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');
  unsigned long ut = 0, st = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
  return double(ut + st) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// Serves `total` connections on a new port through kestrad; returns the
// handshakes that completed and sets the elapsed time from the start of the
// clients.
int serve(const Case& c, int clients, int total, double& elapsed) {
  int port;
  int ls = listenLoopback(&port);
  fcntl(ls, F_SETFL, fcntl(ls, F_GETFL) | O_NONBLOCK);
  zl::Looper loop;
  int done = 0, failed = 0;
  loop.runner().addSocket(ls, zl::ThinRunner::READ, [&](int, unsigned) {
    for (;;) {
      int fd = accept(ls, nullptr, nullptr);
      if (fd < 0) return;
      hsbench::handOver(loop, fd, c.ciphers, 5u, done, failed);
    }
  });
  std::vector<pid_t> pids(static_cast<size_t>(clients));
  double start = now();
  startClients(port, c.ciphers, clients, total, pids.data());
  double deadline = start + 600;
  while (done + failed < total && now() < deadline) loop.runner().runOnce(100);
  elapsed = now() - start;
  loop.runner().removeSocket(ls);
  close(ls);
  bool ok = reapClients(pids.data(), clients);
  return ok ? done : 0;
}

}  // namespace

bool startKestrad(const std::string& dir, const Case& c) {
  gRoot = dir + "/root";
  std::string cm = dir + "/cm";
  run("mkdir -p " + gRoot + "/var/cm/hash_sha1 " + cm + " && cp " + dir + "/" + c.name + ".der " + cm +
      "/5.crt && cp " + dir + "/" + c.name + ".keyder " + cm + "/5.key");
  setenv("OMBRELIX_ROOT", gRoot.c_str(), 1);
  setenv("ZL_NOLEAVE", "1", 1);
  setenv("ZL_SERVICE", "301", 1);
  std::string bin = binDir();
  gFakecm = spawn(bin + "/kestrad_fakecm", {"OMBRELIX_ROOT=" + gRoot, "FAKECM_DIR=" + cm, "ZL_SERVICE=19", "ZL_NOLEAVE=1"},
                  gClientCpus);
  gKestrad = spawn(bin + "/kestrad", {"OMBRELIX_ROOT=" + gRoot, "ZL_SERVICE=12", "ZL_NOLEAVE=1"}, gServerCpus);
  std::string sock = gRoot + "/ram/zlbus/12";
  for (int i = 0; i < 300 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
  usleep(100000);
  // One handshake first, so that the shared context (certificate and key
  // from the certificate manager) is made before anything is timed.
  double elapsed;
  return access(sock.c_str(), F_OK) == 0 && serve(c, 1, 1, elapsed) == 1;
}

Run kestradRun(const Case& c, int clients, int total) {
  Run r;
  double cpu0 = cpuOf(gKestrad), elapsed = 0;
  int done = serve(c, clients, total, elapsed);
  double cpu = cpuOf(gKestrad) - cpu0;
  if (done != total || elapsed <= 0) return r;
  r.rate = total / elapsed;
  r.cpu = cpu / total;
  return r;
}

void stopKestrad() {
  for (pid_t* p : {&gKestrad, &gFakecm}) {
    if (*p > 0) {
      kill(*p, SIGKILL);
      waitpid(*p, nullptr, 0);
    }
    *p = -1;
  }
  if (!gRoot.empty()) run("rm -rf " + gRoot);
}

}  // namespace hsbench
