// GET through webfront with curl from a client address of the test's
// network namespace (an address on its loopback device): status, headers
// and body of the answer.
#pragma once

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "services/graphing/tests/gif_check.h"
#include "tests/support/files.h"

namespace graphtest {

struct HttpReply {
  int status = 0;
  std::string headers, body;
  // The value of a header ("" when absent); the name in lower case.
  std::string header(const std::string& name) const {
    std::string lower = headers;
    for (char& c : lower) c = char(tolower(c));
    std::string key = "\n" + name + ":";
    size_t p = lower.find(key);
    if (p == std::string::npos) return "";
    size_t b = p + key.size(), e = headers.find('\r', b);
    while (b < e && headers[b] == ' ') ++b;
    return headers.substr(b, e - b);
  }
};

// `dir` holds curl's output files; webfront listens on port 80.
inline HttpReply httpGet(const std::string& dir, const std::string& path, const char* client) {
  std::string host = strchr(client, ':') ? "[::1]" : "127.0.0.1";
  mkdir(dir.c_str(), 0755);
  // A failed request leaves no answer of an earlier one behind.
  unlink((dir + "/h").c_str());
  unlink((dir + "/b").c_str());
  std::string out;
  gifcheck::run("curl -s -g --max-time 20 --interface " + std::string(client) + " -D " + dir + "/h -o " + dir +
                    "/b -w '%{http_code}' 'http://" + host + path + "'",
                &out, nullptr);
  HttpReply r;
  r.status = atoi(out.c_str());
  r.headers = "\n" + testsupport::readText(dir + "/h");
  r.body = testsupport::readText(dir + "/b");
  return r;
}

}  // namespace graphtest
