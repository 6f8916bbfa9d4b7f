// Lines per second into the logging service against rsyslog, each side with
// 8 writer processes and a file as destination, counted in the file:
//   per line:  programs' zl::lstream (one record per line), flat out and
//              paced at the service's sustained rate, against `logger`
//              (one datagram per line) on rsyslog's imuxsock socket;
//   batched:   writers that put many records in each blocking write on
//              /ram/logsocket, against the same on rsyslog's stream input
//              (imptcp on a local stream socket);
//   crash:     lstream writers at 100000 lines/s while the service is
//              killed (-9) and started again.
// The paced rate is 3/4 of the flat-out lstream case's. Run by hand:
//   build/bin/bench_log [lines per writer] (default 50000)
// rsyslogd and logger must be installed; logservice is taken from this
// program's directory. rsyslog runs on private sockets and configuration.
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
#include "platform/qmsg/lstream.h"

namespace {

const int kWriters = 8;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string exePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "bench_log";
  buf[n] = 0;
  return buf;
}

std::string lineText(int w, int i) {
  char buf[128];
  snprintf(buf, sizeof buf, "bench writer %d line %07d lorem ipsum dolor sit amet", w, i);
  return buf;
}

void sh(const std::string& cmd) {
  if (system(cmd.c_str()) != 0) fprintf(stderr, "bench: failed: %s\n", cmd.c_str());
}

// Lines of the file that a writer wrote: the notices "N log lines dropped"
// of the log streams are left out.
long countFileLines(const std::string& path) {
  static const char kNotice[] = " log lines dropped\n";
  const unsigned noticeLen = sizeof kNotice - 1;
  long n = 0;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::string data;
  char buf[65536];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) data.append(buf, size_t(r));
  close(fd);
  for (size_t i = 0; i < data.size(); ++i)
    if (data[i] == '\n') n += !(i + 1 >= noticeLen && data.compare(i + 1 - noticeLen, noticeLen, kNotice) == 0);
  return n;
}

// The same over "<name>.0.txt" and the files it was rotated to.
long countLines(const std::string& file0) {
  const size_t suffix = strlen("0.txt");
  if (file0.size() < suffix || file0.compare(file0.size() - suffix, suffix, "0.txt") != 0)
    return countFileLines(file0);
  std::string stem = file0.substr(0, file0.size() - suffix);
  long n = 0;
  for (int i = 0;; ++i) {
    std::string p = stem + std::to_string(i) + ".txt";
    if (access(p.c_str(), F_OK) != 0) break;
    n += countFileLines(p);
  }
  return n;
}

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  for (int i = 0; i < 1000; ++i) {  // a listen queue of 1 refuses some at first
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    usleep(1000);
  }
  _exit(2);
}

void writeAll(int fd, const std::string& out) {
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = write(fd, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    off += size_t(n);
  }
}

// A batched log-socket writer: subscribe [topic] as id 1, then records of
// one line each, many per blocking write.
void recordWriter(const std::string& path, unsigned topic, int w, int lines) {
  int fd = connectUnix(path);
  std::string out;
  auto put16 = [&](unsigned v) {
    out += char(v & 0xff);
    out += char(v >> 8);
  };
  put16(10), put16(0), put16(0), put16(1), put16(topic);
  for (int i = 0; i < lines; ++i) {
    std::string t = lineText(w, i);
    put16(unsigned(4 + t.size()));
    put16(1);
    out += t;
    if (out.size() > 16384 || i == lines - 1) writeAll(fd, out), out.clear();
  }
  _exit(0);
}

// A batched writer on rsyslog's stream input: line-feed framed syslog lines.
void syslogStreamWriter(const std::string& path, int w, int lines) {
  int fd = connectUnix(path);
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "<14>Dec 26 12:00:00 bench: " + lineText(w, i) + "\n";
    if (out.size() > 16384 || i == lines - 1) writeAll(fd, out), out.clear();
  }
  _exit(0);
}

// A program writing through zl::lstream (run as `bench_log --writer w lines
// topic rate`): rate lines per second from the loop's 10 ms timer, or flat
// out without the loop when rate is 0. The stream's end sends what is queued.
int lstreamWriter(int w, int lines, unsigned topic, double rate) {
  zl::Looper loop;
  unsigned topics[] = {topic, 0};
  zl::lstream log(topics);
  if (rate <= 0) {
    for (int i = 0; i < lines; ++i) log << lineText(w, i).c_str() << endl;
    return 0;
  }
  int sent = 0;
  double t0 = now();
  zl::Timer tick;
  tick.setCallback([&] {
    double due = (now() - t0) * rate + 1;
    while (sent < lines && sent < due) log << lineText(w, sent++).c_str() << endl;
    if (sent < lines)
      tick.start(1);
    else
      loop.leave();
  });
  tick.start(1);
  loop.run();
  return 0;
}

struct Result {
  double seconds = 0;
  long arrived = 0;
};

// Starts the writers (fork + `body`), runs `meanwhile`, waits for the
// writers, then for the lines in `file`: all of them, or none more for 2 s.
// The time runs to the last line.
Result measure(const std::string& file, long total, const function<void(int)>& body,
               const function<void()>& meanwhile = function<void()>()) {
  Result res;
  double t0 = now();
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t p = fork();
    if (p == 0) {
      body(w);
      _exit(0);
    }
    kids.push_back(p);
  }
  if (meanwhile) meanwhile();
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  double last = now();
  for (int i = 0; i < 6000; ++i) {  // 60 s at most
    long n = countLines(file);
    if (n != res.arrived) res.arrived = n, last = now();
    if (n >= total || now() - last > 2) break;
    usleep(5000);
  }
  res.seconds = last - t0;
  return res;
}

class LogserviceRun {
 public:
  explicit LogserviceRun(const std::string& root) : root_(root) {}

  bool start() {
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("OMB_KSTUB");
    pid_ = fork();
    if (pid_ == 0) execService();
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

  // kill -9 and a new start at once; the milliseconds until its log socket
  // listens again.
  double crashAndRestart() {
    double t0 = now();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    unlink(socket().c_str());
    unlink((root_ + "/ram/zlbus/3").c_str());
    pid_ = fork();
    if (pid_ == 0) execService();
    for (int i = 0; i < 5000 && access(socket().c_str(), F_OK) != 0; ++i) usleep(200);
    return (now() - t0) * 1000;
  }

  void execService() {
    int fd = open((root_ + "/logservice.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("ZL_SERVICE", "3", 1);
    std::string exe = exePath();
    std::string bin = exe.substr(0, exe.rfind('/')) + "/logservice";
    execl(bin.c_str(), "logservice", (char*)nullptr);
    _exit(127);
  }

  zl::message ask(unsigned handler, unsigned cmd, zl::message m) {
    m.set(SYS_TO, vector<uint32_t>{3, handler});
    m.set(SYS_CMD, uint32_t(cmd));
    return loop_->exchangeMessage(m, 10000);
  }

  // A disk action `name` (files of `lines` lines, `files` of them) and a
  // rule sending `topic` to it; the path of file 0.
  std::string route(unsigned topic, const char* name, unsigned lines, unsigned files = 2) {
    zl::message a;
    a.set(zl::string_id(1), name);
    a.set(zl::u32_id(2), 1u);
    a.set(zl::u32_id(3), lines);
    a.set(zl::u32_id(5), lines);
    a.set(zl::string_id(16), name);
    a.set(zl::u32_id(17), files);
    zl::message r = ask(1, CMD_ADDOBJ, a);
    if (zl::isError(r)) {
      fprintf(stderr, "bench: action: %s\n", zl::getError(r).c_str());
      return "";
    }
    zl::message rule;
    rule.set(zl::u32_array_id(1), vector<uint32_t>{topic});
    rule.set(zl::u32_id(4), r.get(STD_ID, 0u));
    r = ask(2, CMD_ADDOBJ, rule);
    if (zl::isError(r)) {
      fprintf(stderr, "bench: rule: %s\n", zl::getError(r).c_str());
      return "";
    }
    return root_ + "/flash/rw/disk/" + name + ".0.txt";
  }

  std::string socket() const { return root_ + "/ram/logsocket"; }

 private:
  std::string root_;
  pid_t pid_ = -1;
  zl::Looper* loop_ = nullptr;
};

pid_t startRsyslog(const std::string& dir) {
  std::string conf = dir + "/rsyslog.conf";
  FILE* f = fopen(conf.c_str(), "w");
  fprintf(f,
          "global(workDirectory=\"%s\")\n"
          "main_queue(queue.size=\"1000000\")\n"
          "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
          "input(type=\"imuxsock\" Socket=\"%s/devlog\" RateLimit.Interval=\"0\")\n"
          "module(load=\"imptcp\")\n"
          "input(type=\"imptcp\" Path=\"%s/stream\" Ruleset=\"stream\")\n"
          "ruleset(name=\"stream\" queue.type=\"LinkedList\" queue.size=\"1000000\") {\n"
          "  action(type=\"omfile\" file=\"%s/stream.out\")\n"
          "}\n"
          "*.* action(type=\"omfile\" file=\"%s/dgram.out\")\n",
          dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  fclose(f);
  pid_t rs = fork();
  if (rs == 0) {
    int fd = open((dir + "/rsyslogd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", (dir + "/rsyslogd.pid").c_str(), (char*)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500 && (access((dir + "/devlog").c_str(), F_OK) || access((dir + "/stream").c_str(), F_OK));
       ++i)
    usleep(10000);
  return rs;
}

void report(const char* name, const Result& r, long total) {
  printf("%-50s %9.0f lines/s  (%ld of %ld lines in %.2f s, %ld lost)\n", name, r.arrived / r.seconds, r.arrived,
         total, r.seconds, total - r.arrived);
}

double rate(const Result& r) { return r.arrived / r.seconds; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "--writer") == 0)
    return lstreamWriter(atoi(argv[2]), atoi(argv[3]), unsigned(atoi(argv[4])), atof(argv[5]));
  int perWriter = argc > 1 ? atoi(argv[1]) : 50000;
  long total = long(kWriters) * perWriter;
  char tmpl[] = "/tmp/log-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  sh("mkdir -p " + root + "/zelu/etc " + root + "/flash/rw/disk " + root + "/rsyslog");
  sh("cp " OMB_SOURCE_DIR "/services/logservice/lognames " + root + "/zelu/etc/lognames");
  printf("%d writers x %d lines (%ld lines per case), destination a file\n", kWriters, perWriter, total);

  std::string exe = exePath();
  auto lstreamCase = [&](unsigned topic, double perSecond) {
    return [&, topic, perSecond](int w) {
      std::string args[] = {std::to_string(w), std::to_string(perWriter), std::to_string(topic),
                            std::to_string(perSecond / kWriters)};
      execl(exe.c_str(), "bench_log", "--writer", args[0].c_str(), args[1].c_str(), args[2].c_str(),
            args[3].c_str(), (char*)nullptr);
    };
  };
  // A kill -9 and a restart of the service in the middle of a run of
  // writers at 100000 lines/s, on a root of its own: a restart reads the
  // files back, so they are kept small (5000 lines each, rotated).
  sh("mkdir -p " + root + "/crash/zelu/etc " + root + "/crash/flash/rw/disk");
  sh("cp " OMB_SOURCE_DIR "/services/logservice/lognames " + root + "/crash/zelu/etc/lognames");
  double crashRate = 100000, away = 0;
  Result lsCrash;
  {
    LogserviceRun lc(root + "/crash");
    lc.start();
    std::string file = lc.route(14, "crash", 5000, unsigned(total / 5000 + 2));
    if (file.empty()) {
      lc.stop();
      return 1;
    }
    lsCrash = measure(file, total, lstreamCase(14, crashRate), [&] {
      usleep(useconds_t(total / crashRate / 2 * 1e6));
      away = lc.crashAndRestart();
    });
    lc.stop();
  }

  std::string rdir = root + "/rsyslog";
  pid_t rs = startRsyslog(rdir);
  std::vector<std::string> inputs;
  for (int w = 0; w < kWriters; ++w) {
    std::string in = rdir + "/lines." + std::to_string(w);
    FILE* lf = fopen(in.c_str(), "w");
    for (int i = 0; i < perWriter; ++i) fprintf(lf, "%s\n", lineText(w, i).c_str());
    fclose(lf);
    inputs.push_back(in);
  }
  std::string devlog = rdir + "/devlog";
  Result rsLine = measure(rdir + "/dgram.out", total, [&](int w) {
    execlp("logger", "logger", "-u", devlog.c_str(), "-f", inputs[w].c_str(), (char*)nullptr);
  });
  Result rsBatch = measure(rdir + "/stream.out", total,
                           [&](int w) { syslogStreamWriter(rdir + "/stream", w, perWriter); });
  kill(rs, SIGTERM);
  waitpid(rs, nullptr, 0);

  LogserviceRun ls(root);
  ls.start();
  // Files of 50000 lines, as many as a case needs; the memory buffer of a
  // disk action holds a file's worth.
  unsigned files = unsigned(total / 50000 + 2);
  std::string fBatch = ls.route(11, "batched", 50000, files), fPaced = ls.route(12, "paced", 50000, files),
              fFlat = ls.route(13, "flat", 50000, files);
  if (fBatch.empty() || fPaced.empty() || fFlat.empty()) {
    ls.stop();
    return 1;
  }
  Result lsBatch = measure(fBatch, total, [&](int w) { recordWriter(ls.socket(), 11, w, perWriter); });
  // The rate the service keeps up with when lstream writers flood it; then
  // writers paced at three quarters of it, as the rate of a shared machine
  // varies from run to run by more than the queues take up.
  Result lsFlat = measure(fFlat, total, lstreamCase(13, 0));
  double sustained = rate(lsFlat) * 0.75;
  Result lsPaced = measure(fPaced, total, lstreamCase(12, sustained));
  ls.stop();

  printf("per line:\n");
  report("  rsyslog: logger, datagram per line -> file", rsLine, total);
  char name[96];
  snprintf(name, sizeof name, "  logservice: lstream at %.0f lines/s -> file", sustained);
  report(name, lsPaced, total);
  report("  logservice: lstream flat out -> file", lsFlat, total);
  snprintf(name, sizeof name, "  lstream at %.0f lines/s, kill -9, away %.0f ms", crashRate, away);
  report(name, lsCrash, total);
  printf("batched:\n");
  report("  rsyslog: stream input (imptcp) -> file", rsBatch, total);
  report("  logservice: log socket -> file", lsBatch, total);
  printf("ratios (logservice / rsyslog): per line %.2f (paced), %.2f (flat out); batched %.2f\n",
         rate(lsPaced) / rate(rsLine), rate(lsFlat) / rate(rsLine), rate(lsBatch) / rate(rsBatch));
  sh("rm -rf " + root);
  return 0;
}
