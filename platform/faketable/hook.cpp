/*
 * Runs a shell command for one request and gives its exit status. The argument and environment
 * lists are complete before the fork, so the child only sets up its descriptors and executes the
 * shell. The parent then polls for its end and kills it when the time is up.
 */
#include "platform/faketable/hook.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace faketable {

namespace {

// Environment entries are made before the fork: the child only calls
// async-signal-safe functions.
void addEnv(vector<string>& env, const zl::field& f) {
  char name[32];
  snprintf(name, sizeof name, "F%u=", f.number());
  if (const string* s = f.as<zl::TYPE_STRING>()) {
    // An environment entry ends at its first NUL, so such a string is left out rather than passed
    // on cut short.
    if (!memchr(s->data(), 0, s->size())) env.push_back(string(name) + *s);
  } else if (const uint32_t* v = f.as<zl::TYPE_U32>()) {
    char num[16];
    snprintf(num, sizeof num, "%u", *v);
    env.push_back(string(name) + num);
  }
}

}  // namespace

int runHook(const string& command, const zl::message& req) {
  vector<string> env;
  for (const zl::field& f : req) addEnv(env, f);
  // Holds pointers into env and environ; env must not change once they are taken.
  vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  for (string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null > 0) dup2(null, 0);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    // An ignored signal would stay ignored across execve.
    signal(SIGPIPE, SIG_DFL);
    execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int st = 0;
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are compared, so the limit takes effect between 30 and 31 s. The waitpid after
    // the kill collects the child.
    if (now.tv_sec - start.tv_sec > 30) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    usleep(2000);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace faketable
