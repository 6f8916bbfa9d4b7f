/*
 * Sends a log line out as a notice and, for actions that ask for it, keeps it in a ring of eight
 * slots. Each accepted line costs one unit of budget_; at zero, further lines are dropped until
 * refill() gives units back. The ring is read from disk on first use, so deliver() and
 * ringMessage() call readRing() before touching it. deliver() arms saveTimer_, whose callback
 * writes the ring. At the end flush() must run before stopTimers(), which forgets a pending save.
 */
#include "services/logservice/echo_target.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/logservice/actions.h"
#include "services/logservice/service.h"

namespace logsvc {

static_assert(sizeof(uint32_t) * 2 + EchoState::TEXT_BYTES == EchoState::SLOT_BYTES, "echo slot layout");

namespace {
const char* kRingFile = "/zelu/store/echosave";
}

uint32_t localSeconds(uint32_t utc) {
  time_t t = time_t(utc);
  struct tm tm;
  localtime_r(&t, &tm);
  return uint32_t(int64_t(utc) + tm.tm_gmtoff);
}

EchoState::EchoState() {
  memset(ring_, 0, sizeof(ring_));
  refillTimer_.setCallback([this]() { refill(); });
  saveTimer_.setCallback([this]() { saveRing(); });
}

EchoState::~EchoState() { stopTimers(); }

void EchoState::stopTimers() {
  refillTimer_.stop();
  saveTimer_.stop();
}

void EchoState::readRing() {
  if (ringRead_) return;
  // Set before the read, so the file is read once even when it is missing; a second read could
  // overwrite slots filled since.
  ringRead_ = true;
  vector<unsigned char> bytes = zl::readFile(zl::rootPath(kRingFile));
  if (bytes.size() != sizeof(ring_)) return;  // missing or damaged: start empty
  for (unsigned i = 0; i < SLOTS; ++i) {
    const unsigned char* p = bytes.data() + i * SLOT_BYTES;
    memcpy(&ring_[i].seq, p, 4);
    memcpy(ring_[i].text, p + 4, TEXT_BYTES);
    memcpy(&ring_[i].time, p + 4 + TEXT_BYTES, 4);
    // Numbering goes on from the newest saved line, so the next one replaces the oldest slot.
    if (ring_[i].seq > lastSeq_) lastSeq_ = ring_[i].seq;
  }
}

void EchoState::saveRing() {
  unsigned char bytes[sizeof(ring_)];
  for (unsigned i = 0; i < SLOTS; ++i) {
    unsigned char* p = bytes + i * SLOT_BYTES;
    memcpy(p, &ring_[i].seq, 4);
    memcpy(p + 4, ring_[i].text, TEXT_BYTES);
    memcpy(p + 4 + TEXT_BYTES, &ring_[i].time, 4);
  }
  // Written beside the file and renamed over it, so a crash keeps either
  // the old ring or the new one.
  string path = zl::rootPath(kRingFile);
  zl::ensureParentDirs(path.c_str());
  string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    cout << "echo: could not save " << path.c_str() << ": " << strerror(errno) << endl;
    return;
  }
  // fsync comes before the rename; otherwise the new name could reach the disk ahead of the data.
  bool ok = ::write(fd, bytes, sizeof(bytes)) == ssize_t(sizeof(bytes)) && fsync(fd) == 0;
  ::close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    cout << "echo: could not save " << path.c_str() << ": " << strerror(errno) << endl;
    unlink(tmp.c_str());
  }
}

void EchoState::flush() {
  if (saveTimer_.armed()) {
    saveTimer_.stop();
    saveRing();
  }
}

void EchoState::refill() {
  if (budget_ < BUDGET) ++budget_;
  if (budget_ < BUDGET) refillTimer_.start(10);
}

void EchoState::deliver(const Action* a, const TopicList& topics, string_view line) {
  if (budget_ == 0) return;
  cout << "echo: " << line << endl;
  uint32_t now = localSeconds(uint32_t(::time(nullptr)));
  string text = topicNames(topics);
  text += ' ';
  text += line;
  zl::Looper* loop = service().loop;
  if (loop) {
    zl::message n;
    n.set(SYS_CMD, uint32_t(NOTICE_CMD));
    n.set(zl::string_id(2), a->actionName);
    n.set(zl::u32_id(1), now);
    n.set(zl::string_id(3), text);
    loop->sendNotify(n);
  }
  if (a->echoRemember) {
    readRing();
    // An armed timer is left alone, so a steady flow of lines is written once per 30 s and cannot
    // put the save off.
    if (!saveTimer_.armed()) saveTimer_.start(3000);
    Slot& s = ring_[(lastSeq_ + 1) & (SLOTS - 1)];
    s.seq = ++lastSeq_;
    memset(s.text, 0, TEXT_BYTES);
    // A text of 248 bytes or more fills the slot with no closing zero, which is why ringMessage()
    // also stops at TEXT_BYTES.
    memcpy(s.text, text.data(), text.size() < TEXT_BYTES ? text.size() : TEXT_BYTES);
    s.time = now;
  }
  // Refilling begins when the budget runs out, not before, and then goes on until it is back at
  // 100. A line that uses up a single refilled unit finds the timer still armed.
  if (--budget_ == 0) {
    cout << "echo rate limit reached" << endl;
    if (!refillTimer_.armed()) refillTimer_.start(10);
  }
}

zl::message EchoState::ringMessage() {
  readRing();
  zl::message m;
  vector<uint32_t>& seqs = m.ref(zl::u32_array_id(1));
  for (unsigned i = 0; i < SLOTS; ++i) seqs.push_back(ring_[i].seq);
  vector<uint32_t>& times = m.ref(zl::u32_array_id(3));
  for (unsigned i = 0; i < SLOTS; ++i) times.push_back(ring_[i].time);
  vector<string>& texts = m.ref(zl::string_array_id(2));
  for (unsigned i = 0; i < SLOTS; ++i) {
    unsigned n = 0;
    while (n < TEXT_BYTES && ring_[i].text[n]) ++n;
    texts.push_back(string(ring_[i].text, n));
  }
  return m;
}

}  // namespace logsvc
