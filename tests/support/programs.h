// Finding the programs under test and reading what they print, shared by the
// services' end-to-end tests.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

}  // namespace testsupport
