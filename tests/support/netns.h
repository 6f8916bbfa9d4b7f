// Network namespaces for the tests of services on fixed ports (DNS 53, SNMP
// 161, ...): the service and its peers each run in a namespace of their own.
//
//   enterOwnNetns()  the test process moves into a fresh namespace with the
//                    loopback up (IPv4 and IPv6).
//   PeerNetns        a second namespace joined to the first by a veth pair:
//                    10.53.0.1 / fd53::1 here, 10.53.0.2 / fd53::2 there;
//                    run() starts a program inside it.
// Every process started here is killed by its owner's destructor.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace netns {

inline bool isRoot() { return geteuid() == 0; }

inline std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

// Runs a command and waits (bounded) for it; true on exit status 0.
inline bool runWait(const std::vector<std::string>& argv, int timeoutMs = 5000) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  if (pid < 0) return false;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

// A started program; killed and reaped on destruction.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& o) : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Process() { stop(); }
  pid_t pid() const { return pid_; }
  void release() { pid_ = -1; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Moves the calling process into a new network namespace with lo up.
inline bool enterOwnNetns() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  std::string ip = findProgram("ip");
  if (ip.empty()) return false;
  return runWait({ip, "link", "set", "lo", "up"});
}

// Starts argv in the namespace of process `holder` (or the current one when
// holder is 0), output to `logPath` (or /dev/null).
inline Process spawnIn(pid_t holder, const std::vector<std::string>& argv, const std::string& logPath = "") {
  pid_t pid = fork();
  if (pid == 0) {
    if (holder > 0) {
      std::string nsPath = "/proc/" + std::to_string(holder) + "/ns/net";
      int fd = open(nsPath.c_str(), O_RDONLY);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      close(fd);
    }
    int out = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    setpgid(0, 0);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return Process(pid);
}

// Starts argv in this namespace as spawnIn does, with ZL_SERVICE set to
// `service` for it (a bus program's own service number), or without
// ZL_SERVICE when service is null. The test process's own ZL_SERVICE is
// unset afterwards.
inline Process spawnAs(const char* service, const std::vector<std::string>& argv, const std::string& logPath = "") {
  if (service)
    setenv("ZL_SERVICE", service, 1);
  else
    unsetenv("ZL_SERVICE");
  Process p = spawnIn(0, argv, logPath);
  unsetenv("ZL_SERVICE");
  return p;
}

// Runs argv in the namespace of `holder` (0 = this one), waits at most
// timeoutMs and returns what it printed; `rc` gets the exit status (-1 when
// it did not end in time).
inline std::string outputIn(pid_t holder, const std::vector<std::string>& argv, int* rc = nullptr,
                            int timeoutMs = 20000) {
  char tmpl[] = "/tmp/netns-out-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  Process p = spawnIn(holder, argv, tmpl);
  int st = -1;
  bool ended = false;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (waitpid(p.pid(), &st, WNOHANG) == p.pid()) {
      p.release();
      ended = true;
      break;
    }
    usleep(10000);
  }
  if (rc) *rc = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::string out;
  if (FILE* f = fopen(tmpl, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  unlink(tmpl);
  return out;
}

// Waits at most ms until the link `name` in the namespace of `holder` (0 =
// this one) runs ("state UP": up, with its carrier seen). A peer that reads a
// link's state once at its start and then waits for netlink to report the
// change wants this first: on a busy machine the report can come late.
inline bool waitLinkRunning(pid_t holder, const std::string& name, int ms = 60000) {
  std::string ip = findProgram("ip");
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (outputIn(holder, {ip, "-o", "link", "show", name}).find("state UP") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(20000);
  }
}

// A network namespace of its own, held by a sleeping child: programs are
// started inside it with spawnIn(holder(), ...).
class Namespace {
 public:
  // Makes the namespace with lo up.
  bool start() {
    std::string ip = findProgram("ip");
    if (ip.empty()) return false;
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // A test that crashes must not leave its namespaces behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    holder_ = Process(pid);
    return ok && in({ip, "link", "set", "lo", "up"});
  }
  // Runs a command inside and waits (bounded); true on exit status 0.
  bool in(const std::vector<std::string>& argv, int timeoutMs = 5000) {
    Process p = spawnIn(holder_.pid(), argv);
    pid_t pid = p.pid();
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        p.release();  // already reaped
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Process run(const std::vector<std::string>& argv, const std::string& logPath = "") {
    return spawnIn(holder_.pid(), argv, logPath);
  }
  pid_t holder() const { return holder_.pid(); }

 private:
  Process holder_;
};

// A second namespace over a veth pair.
class PeerNetns {
 public:
  static constexpr const char* kLocal4 = "10.53.0.1";
  static constexpr const char* kPeer4 = "10.53.0.2";
  static constexpr const char* kLocal6 = "fd53::1";
  static constexpr const char* kPeer6 = "fd53::2";

  bool start() {
    std::string ip = findProgram("ip");
    if (ip.empty() || !ns_.start()) return false;
    std::string p = std::to_string(ns_.holder());
    bool ok = runWait({ip, "link", "add", "dnsv0", "type", "veth", "peer", "name", "dnsv1", "netns", p}) &&
              runWait({ip, "addr", "add", std::string(kLocal4) + "/24", "dev", "dnsv0"}) &&
              runWait({ip, "addr", "add", std::string(kLocal6) + "/64", "dev", "dnsv0", "nodad"}) &&
              runWait({ip, "link", "set", "dnsv0", "up"}) &&
              inPeer({ip, "addr", "add", std::string(kPeer4) + "/24", "dev", "dnsv1"}) &&
              inPeer({ip, "addr", "add", std::string(kPeer6) + "/64", "dev", "dnsv1", "nodad"}) &&
              inPeer({ip, "link", "set", "dnsv1", "up"});
    return ok;
  }
  // Runs a command inside the peer namespace and waits for it.
  bool inPeer(const std::vector<std::string>& argv) { return ns_.in(argv); }
  Process run(const std::vector<std::string>& argv, const std::string& logPath = "") {
    return ns_.run(argv, logPath);
  }
  pid_t holder() const { return ns_.holder(); }

 private:
  Namespace ns_;
};

}  // namespace netns
