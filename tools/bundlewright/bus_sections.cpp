// The sections made from bus exchanges: the system log, the profiler and
// live trace, and the wireless driver's dump and log.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "tools/bundlewright/maker.h"
#include "tools/bundlewright/program_source.h"
#include "tools/bundlewright/reply_format.h"

namespace bw {

namespace {

constexpr unsigned kProfilerCmd = 0xfe0011;
constexpr unsigned kMaxDumpPages = 100000;
// Total taken by one wireless log: 64 << 20 is 67108864 bytes.
constexpr size_t kMaxLogBytes = 64u << 20;

zl::message to(std::initializer_list<unsigned> path) {
  zl::message m;
  for (unsigned p : path) m.append(SYS_TO, p);
  return m;
}

}  // namespace

// The same command goes out before the start and again after five seconds, and only then is the
// temporary file read back. The replies are not looked at, so a request that fails still leads to
// copying whatever the file holds.
void Maker::profileSection() {
  string tmpl = zl::rootPath("/ram/tmpXXXXXX");
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return;
  // The name goes at once; the open descriptor keeps the file alive, and its space is freed with
  // the last descriptor.
  unlink(tmpl.c_str());
  looper_->exchangeCmd(to({49}), kProfilerCmd, 6000);
  zl::message start = to({49});
  start.set(SYS_FD, unsigned(fd));
  looper_->exchangeCmd(start, CMD_START, 6000);
  usleep(5000000);
  looper_->exchangeCmd(to({49}), kProfilerCmd, 6000);
  // copyFd reads from the current offset, so the descriptor has to be at the start first.
  lseek(fd, 0, SEEK_SET);
  copyFd(fd);
  close(fd);
}

void Maker::livetraceSection() {
  static const char* const args[] = {"-t", "1000", "-o", "-x", "8", nullptr};
  string path = zl::rootPath("/bin/vintrel");
  ProgramSource p;
  // The program starts before the request goes out, so it can already be running when the request
  // is handled. Its output waits in the pipe until collect, and its deadline counts from here.
  bool started = p.start(path.c_str(), args);
  looper_->exchangeCmd(to({1}), 4, 6000);
  if (started) p.collect(*this);
}

void Maker::logSection() {
  char head[64];
  snprintf(head, sizeof head, "%-20s %s", "TIME", "MESSAGE");
  line(head);
  TopicNames topics;
  zl::FullReget names(looper_);
  zl::message base = to({3, 3});
  base.set(SYS_CMD, CMD_GETALL);
  // All topics are read before the first entry, since formatLogLine needs the complete table.
  names.setBase(base);
  while (!names.isEmpty()) topics.add(names.pop());
  zl::FullReget entries(looper_);
  // Assigning a new message drops the old path and command, so SYS_CMD is set again below.
  base = to({3, 4});
  base.set(SYS_CMD, CMD_GETALL);
  entries.setBase(base);
  while (!entries.isEmpty()) line(formatLogLine(entries.pop(), topics));
}

void Maker::wirelessDump() {
  zl::message req = to({88, 0});
  CookieSet seen;
  for (unsigned page = 0; page < kMaxDumpPages; ++page) {
    zl::message reply = looper_->exchangeCmd(req, 1, 6000);
    if (zl::isError(reply)) {
      line("error: " + zl::getError(reply));
      return;
    }
    const vector<zl::message>* list = reply.find(STD_LIST);
    if (list)
      for (const zl::message& o : *list) line(o.get(zl::string_id(1)));
    // The page's lines are written before the cookie is checked, so the last page is not lost.
    if (!reply.has(STD_COOKIE)) return;
    unsigned cookie = reply.get(STD_COOKIE, 0u);
    if (!seen.insert(cookie)) return;  // a lister that goes round in circles
    req.set(STD_COOKIE, cookie);
  }
}

void Maker::wirelessLog() {
  zl::message req = to({88, 0});
  size_t total = 0;
  while (total < kMaxLogBytes) {
    zl::message reply = looper_->exchangeCmd(req, 2, 6000);
    if (zl::isError(reply)) return;
    const vector<unsigned char>* raw = reply.find(zl::raw_id(1));
    if (!raw || raw->empty()) return;
    size_t n = raw->size();
    // The loop condition keeps total below the limit, so the subtraction cannot wrap. With 1000
    // bytes left and a reply of 4096, 1000 are written and the loop ends.
    if (n > kMaxLogBytes - total) n = kMaxLogBytes - total;
    bytes(raw->data(), n);
    total += n;
  }
}

}  // namespace bw
