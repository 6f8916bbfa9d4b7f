// Time to record one sample for N interfaces (default 10000): one sampling
// period of graphing's interface table against the stand-in of the network
// service [20,0], the test clock moving the period on. Prints one line per
// period: the time from the period's first request to the network service
// until the last interface's sample is recorded (and from the step of the
// test clock, which the programs look at every 20 ms). The store
// is flushed daily during the periods; at the end the interval goes back to
// 300 s, which flushes at once, and the time until the store file holding
// every interface is written is printed too. Each period line also gives the
// CPU time graphing and the stand-in spent in it (from /proc/<pid>/schedstat),
// which a loaded machine disturbs less than the wall time.
// CPU_A (default 0) is graphing's CPU, CPU_B (default 1) the stand-in's.
//   bench_graph_update BUILD_DIR [N] [PERIODS]
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/faketable/service.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/testclock.h"

namespace {

std::string root, clockFile;
int64_t monoMs = 0, wallSec = 0;

double nowSec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

pid_t spawn(const std::string& prog, const char* service, const char* cpu, const std::string& log,
            const char* arg1 = nullptr, const char* arg2 = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    if (service) setenv("ZL_SERVICE", service, 1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execlp("taskset", "taskset", "-c", cpu, prog.c_str(), arg1, arg2, (char*)nullptr);
    _exit(127);
  }
  return pid;
}

zl::message ask(zl::Handler& client, unsigned service, unsigned handler, uint32_t cmd, zl::message m) {
  m.set(SYS_TO, vector<uint32_t>{service, handler});
  m.set(SYS_CMD, cmd);
  return client.exchangeMessage(m, 60000);
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Get-all and counter requests the stand-in of [20,0] has counted so far
// (the fixture's rules "lists" and "counters").
unsigned netRequests(zl::Handler& client) {
  unsigned sum = 0;
  for (const char* rule : {"lists", "counters"}) {
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{20});
    m.set(SYS_CMD, uint32_t(faketable::CMD_FT_STATE));
    m.set(zl::string_id(1), rule);
    sum += client.exchangeMessage(m, 60000).get(zl::u32_id(2), 0u);
  }
  return sum;
}

// Nanoseconds the process has run on a CPU so far (0 when unknown).
unsigned long long cpuNs(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  if (fscanf(f, "%llu", &ns) != 1) ns = 0;
  fclose(f);
  return ns;
}

struct timespec mtimeOf(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return timespec{0, 0};
  return st.st_mtim;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s BUILD_DIR [N] [PERIODS]\n", argv[0]);
    return 2;
  }
  std::string bin = std::string(argv[1]) + "/bin/";
  unsigned n = argc > 2 ? unsigned(atoi(argv[2])) : 10000;
  unsigned periods = argc > 3 ? unsigned(atoi(argv[3])) : 5;
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/graph-bench-XXXXXX";
  if (!mkdtemp(&tmpl[0])) return 1;
  root = tmpl;
  clockFile = root + "/testclock";
  zl::setTestClock(clockFile.c_str(), 0, 0);
  setenv("OMBRELIX_ROOT", root.c_str(), 1);
  setenv("ZL_NOLEAVE", "1", 1);
  setenv("ZL_TEST_CLOCK", clockFile.c_str(), 1);

  // The stand-in of the network service: N interfaces "ether<id>" whose
  // byte counters grow at the test clock, read at the second graphing's
  // counter request names.
  std::string fixture = root + "/fake20.json";
  {
    FILE* f = fopen(fixture.c_str(), "w");
    if (!f) return 1;
    fprintf(f,
            "{\"tables\": [{\"handler\": 0, \"record\": {}, \"grow_at\": \"u32:102\", \"objects\": "
            "[{\"str:0x10006\": \"ether{n}\", \"u32:0x10003\": 1, \"repeat\": %u, "
            "\"grow\": {\"u64:0x100fc\": 100, \"u64:0x100fd\": 50}}]}, {\"handler\": 9, \"record\": {}}],\n"
            " \"rules\": [{\"name\": \"lists\", \"path\": [20, 0], \"cmd\": \"getall\"},"
            " {\"name\": \"counters\", \"path\": [20, 0], \"cmd\": \"getobj\"}]}\n",
            n);
    fclose(f);
  }
  const char* cpuA = getenv("CPU_A");
  const char* cpuB = getenv("CPU_B");
  if (!cpuA || !*cpuA) cpuA = "0";
  if (!cpuB || !*cpuB) cpuB = "1";
  pid_t fake = spawn(bin + "faketable", "20", cpuB, root + "/fake.log", "--fixture", fixture.c_str());
  while (!exists(root + "/ram/zlbus/20")) usleep(1000);
  unsetenv("ZL_SERVICE");
  pid_t graphing = spawn(bin + "graphing", nullptr, cpuA, root + "/graphing.log");
  while (!exists(root + "/ram/zlbus/164")) usleep(1000);

  int rc = 0;
  {
    setenv("ZL_SERVICE", "4000", 1);
    zl::Looper loop;
    zl::Handler client;
    loop.addHandler(1, &client);
    zl::message daily;
    daily.set(zl::u32_id(1), 3u);
    ask(client, 164, 10, CMD_SET, daily);
    zl::message rule;  // every interface, stored, every client
    ask(client, 164, 3, CMD_ADDOBJ, rule);
    // The first period primes the counters of every interface: one request
    // per interface, or only the list pages; it is over once no request
    // came for 300 ms.
    {
      unsigned seen = 0;
      while ((seen = netRequests(client)) < (n + 99) / 100) usleep(2000);
      for (;;) {
        usleep(300000);
        unsigned now = netRequests(client);
        if (now == seen) break;
        seen = now;
      }
    }
    std::string lastName = "ether" + std::to_string(n);
    std::string store = root + "/zelu/store/graphing/store/ifaces";
    for (unsigned p = 1; p <= periods; ++p) {
      // Requests the stand-in has counted so far (get-all pages and counter
      // requests).
      unsigned asked = netRequests(client);
      monoMs += 300000;
      wallSec += 300;
      unsigned long long g0 = cpuNs(graphing), f0 = cpuNs(fake);
      double t0 = nowSec();
      zl::setTestClock(clockFile.c_str(), monoMs, wallSec);
      zl::message q;
      q.set(zl::string_id(212), lastName.c_str());
      q.set(zl::u32_id(213), 1u);
      // Graphing finds the interface by name, a walk over all of them: it is
      // asked only once the stand-in has seen this period's counter requests
      // (which it counts cheaply), so that looking does not load graphing.
      // The test clock is looked at every 20 ms: the period begins when its
      // first request reaches the stand-in.
      // A period of one counter request per interface ends with the n-th;
      // one whose list pages carry the counters ends when the requests stop
      // (none for 3 ms).
      double t1 = 0, moved = 0;
      unsigned last = asked;
      while (nowSec() - t0 < 5) {
        unsigned seen = netRequests(client);
        double now = nowSec();
        if (seen > asked && t1 == 0) t1 = now;
        if (seen >= asked + n) break;
        if (seen != last) {
          last = seen;
          moved = now;
        } else if (t1 != 0 && now - moved > 0.003) {
          break;
        }
        usleep(t1 == 0 ? 100 : 1000);
      }
      for (;;) {
        zl::message r = ask(client, 164, 4, 5, q);
        if (r.get(zl::u32_id(2211), 0u) >= p) break;
        usleep(1000);
      }
      double end = nowSec();
      printf("period %u: %u samples recorded in %.3f s from the first request, %.3f s from the clock step "
             "(cpu: graphing %.1f ms, [20,0] %.1f ms)\n",
             p, n, end - t1, end - t0, (cpuNs(graphing) - g0) / 1e6, (cpuNs(fake) - f0) / 1e6);
    }
    timespec before = mtimeOf(store);
    zl::message often;
    often.set(zl::u32_id(1), 1u);
    double t0 = nowSec();
    ask(client, 164, 10, CMD_SET, often);
    for (;;) {
      timespec now = mtimeOf(store);
      if (now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec) break;
      usleep(500);
    }
    printf("store flush of %u interfaces: %.3f s\n", n, nowSec() - t0);
    struct stat st;
    if (stat(store.c_str(), &st) == 0) printf("store file: %lld bytes\n", (long long)st.st_size);
    loop.removeHandler(1);
  }
  kill(graphing, SIGTERM);
  kill(fake, SIGTERM);
  waitpid(graphing, nullptr, 0);
  waitpid(fake, nullptr, 0);
  std::string rm = "rm -rf " + root;
  if (system(rm.c_str()) != 0) rc = 1;
  return rc;
}
