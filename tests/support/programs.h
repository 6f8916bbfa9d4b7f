// Finding the programs under test and reading what they print, shared by the
// services' end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// A program of this build (OMB_BUILD_DIR is set for every test target).
inline std::string bin(const std::string& name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }

// The value after "<key> = " on its line of zcon's output ("" when absent).
inline std::string zconField(const std::string& out, const std::string& key) {
  std::string tag = key + " = ";
  size_t at = 0;
  for (;;) {
    at = out.find(tag, at);
    if (at == std::string::npos) return "";
    if (at == 0 || out[at - 1] == '\n' || out[at - 1] == ' ') break;
    ++at;
  }
  at += tag.size();
  size_t end = out.find('\n', at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline std::string toHex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The bytes of a hex string (an odd last digit is ignored).
inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Kills a child started by the test and reaps it; pid becomes -1.
inline void kill9(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Starts argv in a child (argv[0] looked up on PATH when it has no '/'),
// with the "NAME=value" entries of `env` added to its environment, standard
// input from /dev/null and its output to `log` (appended, or the file
// truncated first when append is false). With holder > 0 the child first
// joins the network namespace of that process. The child's pid, -1 when
// fork failed; the child exits 126 when it could not join the namespace and
// 127 when the program could not be run.
inline pid_t spawnWithEnv(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& log, bool append = true, pid_t holder = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    if (holder > 0) {
      int fd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      close(fd);
    }
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    int out = open(log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    dup2(out, 1);
    dup2(out, 2);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

}  // namespace testsupport
