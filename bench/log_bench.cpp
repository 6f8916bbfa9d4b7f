// Lines per second into the logging service against rsyslog, in one run:
//   1. logservice, 8 writer processes on /ram/logsocket, into a memory action;
//   2. the same into a disk action;
//   3. rsyslogd, 8 `logger` processes on a /dev/log-style socket, into a file.
// Every case waits until all lines arrived and reports lost lines. Run by
// hand: build/bin/bench_log [lines per writer] (default 25000). rsyslogd and
// logger must be installed; logservice is taken from this program's directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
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

#include "core/function.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

const int kWriters = 8;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string exeDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p = buf;
  return p.substr(0, p.rfind('/'));
}

std::string lineText(int w, int i) {
  char buf[128];
  snprintf(buf, sizeof buf, "bench writer %d line %07d lorem ipsum dolor sit amet", w, i);
  return buf;
}

void sh(const std::string& cmd) {
  if (system(cmd.c_str()) != 0) fprintf(stderr, "bench: failed: %s\n", cmd.c_str());
}

// Counts '\n' in every file of `dir` whose name starts with `prefix`.
long countLines(const std::string& dir, const std::string& prefix) {
  long n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY);
    if (fd < 0) continue;
    char buf[65536];
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;)
      for (ssize_t i = 0; i < r; ++i) n += buf[i] == '\n';
    close(fd);
  }
  closedir(d);
  return n;
}

// One log-socket writer: subscribe [topic] as id 1, then one record per line,
// blocking writes so that nothing is dropped on this side.
void socketWriter(const std::string& path, unsigned topic, int w, int lines) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) _exit(2);
  std::vector<unsigned char> out;
  auto put16 = [&](unsigned v) {
    out.push_back((unsigned char)v);
    out.push_back((unsigned char)(v >> 8));
  };
  put16(10);
  put16(0);
  put16(0);
  put16(1);
  put16(topic);
  for (int i = 0; i < lines; ++i) {
    std::string t = lineText(w, i);
    put16(unsigned(4 + t.size()));
    put16(1);
    out.insert(out.end(), t.begin(), t.end());
    if (out.size() > 16384 || i == lines - 1) {
      // Several records per write, as a busy log stream's buffer sends them.
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = write(fd, out.data() + off, out.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(3);
        off += size_t(n);
      }
      out.clear();
    }
  }
  close(fd);
  _exit(0);
}

struct Result {
  double seconds = 0;
  long arrived = 0;
};

class LogserviceRun {
 public:
  explicit LogserviceRun(const std::string& root) : root_(root) {}

  bool start() {
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("OMB_KSTUB");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open((root_ + "/logservice.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ZL_SERVICE", "3", 1);
      std::string bin = exeDir() + "/logservice";
      execl(bin.c_str(), "logservice", (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      struct stat st;
      if (stat((root_ + "/ram/logsocket").c_str(), &st) == 0 && stat((root_ + "/ram/zlbus/3").c_str(), &st) == 0)
        break;
      usleep(10000);
    }
    loop_ = new zl::Looper();
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  zl::message ask(unsigned handler, unsigned cmd, zl::message m) {
    m.set(SYS_TO, vector<uint32_t>{3, handler});
    m.set(SYS_CMD, uint32_t(cmd));
    return loop_->exchangeMessage(m, 10000);
  }

  // An action of `type` (0 memory, 1 disk) named `name` for `lines` lines and
  // a rule sending topic `topic` to it.
  bool route(unsigned topic, unsigned type, const char* name, unsigned lines) {
    zl::message a;
    a.set(zl::string_id(1), name);
    a.set(zl::u32_id(2), type);
    a.set(zl::u32_id(3), lines);
    a.set(zl::u32_id(5), lines);
    a.set(zl::string_id(16), name);
    a.set(zl::u32_id(17), 2u);
    zl::message r = ask(1, CMD_ADDOBJ, a);
    if (zl::isError(r)) {
      fprintf(stderr, "bench: action: %s\n", zl::getError(r).c_str());
      return false;
    }
    zl::message rule;
    rule.set(zl::u32_array_id(1), vector<uint32_t>{topic});
    rule.set(zl::u32_id(4), r.get(STD_ID, 0u));
    r = ask(2, CMD_ADDOBJ, rule);
    if (zl::isError(r)) {
      fprintf(stderr, "bench: rule: %s\n", zl::getError(r).c_str());
      return false;
    }
    return true;
  }

  // Lines stored in the memory buffer `name` (a whole listing).
  long memoryLines(const char* name) {
    long n = 0;
    zl::message req;
    for (;;) {
      zl::message r = ask(4, CMD_GETALL, req);
      if (zl::isError(r)) break;
      for (const zl::message& l : r.get(STD_LIST)) n += l.get(zl::string_id(2)) == name;
      if (!r.has(STD_COOKIE)) break;
      req.set(STD_COOKIE, r.get(STD_COOKIE, 0u));
    }
    return n;
  }

  Result run(unsigned topic, int perWriter, const function<long()>& arrived) {
    std::string path = root_ + "/ram/logsocket";
    long total = long(kWriters) * perWriter;
    double t0 = now();
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
      pid_t p = fork();
      if (p == 0) socketWriter(path, topic, w, perWriter);
      kids.push_back(p);
    }
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    Result res;
    for (int i = 0; i < 6000; ++i) {  // 60 s at most
      res.arrived = arrived();
      if (res.arrived >= total) break;
      usleep(10000);
    }
    res.seconds = now() - t0;
    return res;
  }

  std::string root_;
  pid_t pid_ = -1;
  zl::Looper* loop_ = nullptr;
};

Result rsyslogRun(const std::string& dir, int perWriter) {
  Result res;
  std::string sock = dir + "/devlog", out = dir + "/rsyslog.out", conf = dir + "/rsyslog.conf";
  FILE* f = fopen(conf.c_str(), "w");
  fprintf(f,
          "global(workDirectory=\"%s\")\n"
          "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
          "input(type=\"imuxsock\" Socket=\"%s\" RateLimit.Interval=\"0\")\n"
          "main_queue(queue.size=\"100000\")\n"
          "*.* action(type=\"omfile\" file=\"%s\")\n",
          dir.c_str(), sock.c_str(), out.c_str());
  fclose(f);
  pid_t rs = fork();
  if (rs == 0) {
    int fd = open((dir + "/rsyslogd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", (dir + "/rsyslogd.pid").c_str(), (char*)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
  // Each logger reads its lines from a file, one datagram per line.
  std::vector<std::string> inputs;
  for (int w = 0; w < kWriters; ++w) {
    std::string in = dir + "/lines." + std::to_string(w);
    FILE* lf = fopen(in.c_str(), "w");
    for (int i = 0; i < perWriter; ++i) fprintf(lf, "%s\n", lineText(w, i).c_str());
    fclose(lf);
    inputs.push_back(in);
  }
  long total = long(kWriters) * perWriter;
  double t0 = now();
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t p = fork();
    if (p == 0) {
      execlp("logger", "logger", "-u", sock.c_str(), "-f", inputs[w].c_str(), (char*)nullptr);
      _exit(127);
    }
    kids.push_back(p);
  }
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  for (int i = 0; i < 6000; ++i) {
    res.arrived = countLines(dir, "rsyslog.out");
    if (res.arrived >= total) break;
    usleep(10000);
  }
  res.seconds = now() - t0;
  kill(rs, SIGTERM);
  waitpid(rs, nullptr, 0);
  return res;
}

void report(const char* name, const Result& r, long total) {
  printf("%-34s %9.0f lines/s  (%ld of %ld lines in %.2f s, %ld lost)\n", name, r.arrived / r.seconds, r.arrived,
         total, r.seconds, total - r.arrived);
}

}  // namespace

int main(int argc, char** argv) {
  int perWriter = argc > 1 ? atoi(argv[1]) : 25000;
  long total = long(kWriters) * perWriter;
  char tmpl[] = "/tmp/log-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  sh("mkdir -p " + root + "/zelu/etc " + root + "/flash/rw/disk");
  sh("cp " OMB_SOURCE_DIR "/services/logservice/lognames " + root + "/zelu/etc/lognames");

  LogserviceRun ls(root);
  ls.start();
  if (!ls.route(6, 0, "benchmem", unsigned(total + 1000)) || !ls.route(7, 1, "benchdisk", unsigned(total + 1000))) {
    ls.stop();
    return 1;
  }
  printf("%d writers x %d lines (%ld lines per case)\n", kWriters, perWriter, total);
  Result mem = ls.run(6, perWriter, [&] { return ls.memoryLines("benchmem"); });
  report("logservice -> memory action", mem, total);
  Result disk = ls.run(7, perWriter, [&] { return countLines(root + "/flash/rw/disk", "benchdisk"); });
  report("logservice -> disk action", disk, total);
  ls.stop();

  std::string rdir = root + "/rsyslog";
  sh("mkdir -p " + rdir);
  Result rs = rsyslogRun(rdir, perWriter);
  report("rsyslog (logger on /dev/log) -> file", rs, total);

  sh("rm -rf " + root);
  return 0;
}
