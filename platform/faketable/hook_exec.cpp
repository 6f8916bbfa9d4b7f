/*
 * Runs a program without a shell, feeds it the request as a line of JSON and reads its reply from
 * a pipe. The parent writes the whole request, collects output until it ends or the deadline
 * passes, then waits for the child and judges its exit status before parsing. Failures are
 * returned as error messages, so the result is a message in every case.
 */
#include "platform/faketable/hook_exec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/faketable/fields.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace faketable {

namespace {

uint64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace

zl::message runHook(const vector<string>& argv, const zl::message& request) {
  if (argv.empty()) return zl::errorMsg(ERR_FAILED, "hook without a program");
  string input = messageToJson(request);
  input += "\n";
  int in[2], out[2];
  // With O_CLOEXEC the original pipe ends close at execv; the copies dup2 makes on 0 and 1 do not
  // carry the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0) return zl::errorMsg(ERR_FAILED, "hook: pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return zl::errorMsg(ERR_FAILED, "hook: pipe");
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    vector<char*> av;
    for (const string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  // The parent must give up its copy of the output's write end, or the read below would never see
  // the end of the output.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return zl::errorMsg(ERR_FAILED, "hook: fork");
  }
  // The input is small (one request): written whole before reading.
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += size_t(n);
  }
  // Gives the program its end of input.
  close(in[1]);
  string output;
  uint64_t deadline = nowMs() + 5000;
  bool timedOut = false;
  for (;;) {
    uint64_t now = nowMs();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    pollfd p = {out[0], POLLIN, 0};
    // Waits no longer than the time left; after a timeout the loop comes round and the deadline
    // test ends it.
    int r = poll(&p, 1, int(deadline - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Beyond 1 MiB the output is still read but dropped, so the program does not block on a full
    // pipe.
    if (output.size() < 1024 * 1024) output.append(buf, unsigned(n));
  }
  close(out[0]);
  // The kill must come before the wait, which would otherwise block on the running program.
  if (timedOut) kill(pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return zl::errorMsg(ERR_TIMEOUT, "hook timed out");
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    string line;
    for (char c : output) {
      if (c == '\n') break;
      line.push_back(c);
    }
    return zl::errorMsg(ERR_FAILED, line.empty() ? string("hook failed") : line);
  }
  zl::message reply;
  string error;
  if (!textToMessage(output, &reply, &error)) return zl::errorMsg(ERR_FAILED, "hook: " + error);
  return reply;
}

}  // namespace faketable
