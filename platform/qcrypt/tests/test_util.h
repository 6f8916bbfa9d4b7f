// Helpers shared by the libqcrypt tests: hex conversion and running the
// openssl command in a temporary directory.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/vector.h"

namespace qcrypt_test {

inline vector<unsigned char> unhex(const std::string& h) {
  vector<unsigned char> out;
  std::string digits;
  for (char c : h)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back((unsigned char)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

inline std::string hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const vector<unsigned char>& v) { return hex(v.data(), v.size()); }

inline vector<unsigned char> bytes(const std::string& s) {
  vector<unsigned char> v;
  for (char c : s) v.push_back((unsigned char)c);
  return v;
}

// A temporary directory, removed with its files at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qcrypt_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const vector<unsigned char>& data) const {
    std::ofstream f(file(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  vector<unsigned char> read(const std::string& name) const {
    std::ifstream f(file(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return bytes(s);
  }
  // Runs a shell command inside the directory; returns its exit status.
  int run(const std::string& cmd) const {
    std::string full = "cd '" + path_ + "' && " + cmd + " >/dev/null 2>&1";
    int rc = system(full.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

 private:
  std::string path_;
};

}  // namespace qcrypt_test
