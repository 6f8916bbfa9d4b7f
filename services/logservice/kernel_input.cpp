// Reading the kernel log channel and routing its lines.
#include "services/logservice/kernel_input.h"

#include <errno.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/kstub/kchan.h"
#include "platform/qmsg/runner.h"

namespace logsvc {
namespace {

// Distinct topic lists whose target lists are kept; a kernel sends few.
constexpr unsigned CACHE_MAX = 64;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Order counts: the same topics in another order make a separate cache entry.
bool sameTopics(const TopicList& a, const TopicList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

KernelInput::~KernelInput() { close(); }

LogChannel::OpenResult KernelInput::open() {
  kstub::Opened o = kstub::openChannel(kstub::KERNEL_LOG);
  if (o.status == kstub::Opened::FAILED) {
    cout << "KERNEL " << o.step << ": " << strerror(o.err) << endl;
    return FAILED;
  }
  if (o.status == kstub::Opened::ABSENT) {
    cout << "KERNEL: warning: this kernel has no kernel-log channel and no stand-in is set up; "
            "running without the kernel log" << endl;
    return ABSENT;
  }
  fd_ = o.fd;
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned) { onReadable(); });
  hook_ = addRebuildHook([this]() { recompute(); });
  return OPENED;
}

void KernelInput::close() {
  if (hook_) removeRebuildHook(hook_);
  hook_ = 0;
  if (fd_ >= 0) kstub::closeChannel(fd_);
  fd_ = -1;
  // Without the hook the target pointers would go stale at the next rebuild, so they are dropped.
  cache_.clear();
}

void KernelInput::onReadable() {
  unsigned char buf[kstub::KERNEL_LOG_MAX];
  ssize_t n = kstub::recvKernel(fd_, buf, sizeof buf);
  if (n < 0) {
    cout << "kernel recv: " << strerror(errno) << endl;
    return;
  }
  if (n > 0) datagram(buf, unsigned(n));
}

void KernelInput::datagram(const unsigned char* data, unsigned len) {
  unsigned pos = 0;
  // pos never passes len, as n is checked against what is left, so the unsigned subtraction cannot
  // wrap. In 100 bytes, a first text of 10 moves pos to 54; the 46 left hold a header and 2 bytes
  // of text.
  while (len - pos >= 44) {
    const unsigned char* rec = data + pos;
    unsigned n;
    // Copied, as a text of odd length leaves the next record unaligned.
    memcpy(&n, rec + 40, 4);
    if (n > len - pos - 44) return;  // cut short: not a complete record
    TopicList topics;
    for (unsigned i = 0; i < 10; ++i) {
      uint32_t t;
      memcpy(&t, rec + 4 * i, 4);
      if (t == 0) break;
      topics.push_back(t);
    }
    string text(reinterpret_cast<const char*>(rec + 44), n);
    cout << "kernel log2: " << text << endl;
    line(topics, text);
    pos += 44 + n;
  }
}

// Text after the eight digits is kept as it stands: "*0000000a: up" gives index 10 and ": up",
// which goes out as "ether1: up" if index 10 has that name. A star line with fewer or other digits
// is delivered unchanged.
void KernelInput::line(const TopicList& topics, const string& text) {
  if (text.size() > 0 && text[0] == '*') {
    if (!tableStarted_ && ifn_) {
      tableStarted_ = true;  // the kernel log never stops the table
      ifn_->start();
    }
    unsigned index = 0;
    bool digits = text.size() >= 9;
    for (unsigned i = 1; digits && i < 9; ++i) {
      int d = hexDigit(text[i]);
      if (d < 0)
        digits = false;
      else
        index = index << 4 | unsigned(d);
    }
    if (digits && ifn_) {
      string rest(text.data() + 9, text.size() - 9);
      string name;
      if (ifn_->name(index, name)) {
        name += rest;
        deliver(targetsOf(topics), topics, name);
      } else {
        // The table routes the line itself later, so the target cache is not used here.
        ifn_->queueLine(index, topics, rest);
      }
      return;
    }
  }
  deliver(targetsOf(topics), topics, text);
}

// The reference holds until the next call, which may move or erase entries. At 64 entries the one
// added first goes, however often it is used.
const TargetList& KernelInput::targetsOf(const TopicList& topics) {
  for (const Cached& c : cache_)
    if (sameTopics(c.topics, topics)) return c.targets;
  if (cache_.size() >= CACHE_MAX) cache_.erase(cache_.begin());
  cache_.push_back(Cached{topics, targetList(topics)});
  return cache_.back().targets;
}

void KernelInput::recompute() {
  for (Cached& c : cache_) c.targets = targetList(c.topics);
}

// The handler must be an IfNames, as makeInterfaceNames() returns; the cast does not check.
LogChannel* makeKernelInput(zl::Handler* ifn) { return new KernelInput(static_cast<IfNames*>(ifn)); }

}  // namespace logsvc
