// quorrel_fake_script: stands in for the script service [48] (run with
// ZL_SERVICE=48). It answers the install request (command 1) and records the
// removal notice (command 0xfe001a), writing one line per event to
// /ram/quorrel-fake48.log under the runtime root:
//   install <bundle> <text length> <entry names, comma-separated>
//   entry <bundle> <name>=<value>          (text as is, numbers in decimal)
//   text <bundle> <text, \n written as \\n>
//   removed <bundle>
// and every install request as received (flattened) to
// /ram/quorrel-fake48/<n>.msg, n counting from 1.
// The file /ram/quorrel-fake48.mode scripts the answers: "fail" answers
// with ERR_FAILED "refused by test", "stall" never answers; anything else
// (or no file) answers at once with success. With FAKE48_QUIET=1 in the
// environment (benchmarks) every install is answered at once with success
// and nothing is recorded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"

namespace {

const zl::message_array_id kEntries(0x450);
const zl::string_id kText(0x65);

void appendLine(const string& line) {
  string path = zl::rootPath("/ram/quorrel-fake48.log");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  string l = line + "\n";
  ssize_t n = write(fd, l.data(), l.size());
  (void)n;
  close(fd);
}

string mode() {
  string path = zl::rootPath("/ram/quorrel-fake48.mode");
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return string();
  char buf[32] = {0};
  if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
  fclose(f);
  string m(buf);
  while (!m.empty() && (m[m.size() - 1] == '\n' || m[m.size() - 1] == ' ')) m.resize(m.size() - 1);
  return m;
}

string num(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "%u", v);
  return string(b);
}

string entryValue(const zl::message& e) {
  if (const string* t = e.find(zl::string_id(4))) return *t;
  if (const IPAddr6* a = e.find(zl::addr6_id(7))) return a->str(false);
  if (const uint32_t* n = e.find(zl::u32_id(3))) {
    if (e.get(zl::u32_id(2), 0u) == 4) {
      char b[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, n, b, sizeof b);
      return string(b);
    }
    return num(*n);
  }
  return string();
}

class Loop : public zl::Looper {
 public:
  Loop() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {
    const char* q = getenv("FAKE48_QUIET");
    quiet_ = q && *q == '1';
  }

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == 0xfe001a) {
      appendLine("removed " + req.get(STD_NAME));
      return noReply();
    }
    if (cmd != 1) return zl::Looper::cmdUnknown(req, cmd);
    if (quiet_) return zl::message();
    string bundle = req.get(SYS_BUNDLE);
    string text = req.get(kText);
    saveRequest(req);
    string names;
    vector<zl::message> entries = req.get(kEntries);
    for (const zl::message& e : entries) {
      if (!names.empty()) names += ",";
      names += e.get(zl::string_id(1));
    }
    appendLine("install " + bundle + " " + num(unsigned(text.size())) + " " + names);
    for (const zl::message& e : entries)
      appendLine("entry " + bundle + " " + e.get(zl::string_id(1)) + "=" + entryValue(e));
    string shown;
    for (unsigned i = 0; i < text.size(); ++i)
      if (text[i] == '\n') shown += "\\n";
      else shown.push_back(text[i]);
    appendLine("text " + bundle + " " + shown);
    string m = mode();
    if (m == "stall") return noReply();
    if (m == "fail") return zl::errorMsg(ERR_FAILED, "refused by test");
    return zl::message();
  }

 private:
  void saveRequest(const zl::message& req) {
    string dir = zl::rootPath("/ram/quorrel-fake48");
    mkdir(dir.c_str(), 0755);
    string path = dir + "/" + num(++count_) + ".msg";
    vector<unsigned char> flat = req.flatten();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, flat.data(), flat.size());
    (void)n;
    close(fd);
  }
  unsigned count_ = 0;
  bool quiet_ = false;
};

}  // namespace

int main() {
  zl::Looper* loop = new Loop;
  loop->run();
  delete loop;
  return 0;
}
