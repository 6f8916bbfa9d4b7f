/*
 * Drives a UPS over a serial line with a queue of value indexes and four timers. start() leases
 * and opens the port, begin() prepares the line, and afterSettle() fills the queue and starts the
 * 6 s monitor round. onWritable() sends the command at the head, which stays queued until answer()
 * or a third timeout removes it, so a timeout simply leads to a resend. Readings land in u_.values
 * and u_.changed() announces them. Line faults and a stalled queue go through goInvalid(), which
 * closes the line and arms the 5 s retry.
 */
#include "services/ups/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/ups/lease.h"
#include "services/ups/logs.h"
#include "services/ups/policy.h"

namespace ups {

namespace {

// Timers count in hundredths of a second, so the monitor round is 6 s and the retry delay 5 s.
const unsigned TICK_SECOND = 100;
const unsigned MONITOR_TICKS = 600;
const unsigned RETRY_TICKS = 500;

// Indexes for serialEntry(), asked once after the line settles; the second list is asked again in
// later monitor rounds.
const unsigned kStartActions[] = {5, 4, 18, 14, 13};
const unsigned kMonitorActions[] = {3, 8, 9, 10, 17, 19, 12, 11, 6, 23, 21};

string hexText(const string& s) {
  string out;
  char b[4];
  for (unsigned i = 0; i < s.size(); ++i) {
    // The cast stops a signed char from being sign-extended: 0xe9 would otherwise print as
    // ffffffe9 and be cut to "fff" by the four-byte buffer.
    snprintf(b, sizeof b, "%02x", unsigned((unsigned char)s[i]));
    out += b;
  }
  return out;
}

string hexByte(unsigned c) {
  char b[8];
  snprintf(b, sizeof b, "%02x", c & 0xffu);
  return string(b);
}

// 2400 baud 8N1, receiver on, modem lines ignored, hang-up on close, no
// flow control, raw input and output, reads return after one byte.
void setLine(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) < 0) return;
  t.c_iflag = IGNBRK;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
  cfsetispeed(&t, B2400);
  cfsetospeed(&t, B2400);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

SerialLink::SerialLink(Ups& u) : u_(u) {
  for (unsigned i = 0; i < VALUE_COUNT; ++i) {
    supported_[i] = true;
    queued_[i] = false;
  }
  // The callbacks capture this; stop(), which the destructor runs, disarms all four timers.
  settle_.setCallback([this] { afterSettle(); });
  replyTimer_.setCallback([this] { onReplyTimeout(); });
  monitor_.setCallback([this] { monitorTick(); });
  retry_.setCallback([this] { retryTick(); });
}

SerialLink::~SerialLink() { stop(); }

// With retry set, a refused lease counts as success: the UPS is marked invalid and the retry timer
// keeps asking. Without it the caller gets the lease error.
zl::message SerialLink::start(bool retry) {
  stop();
  zl::message r = u_.bus ? acquirePort(*u_.bus, u_.port) : zl::errorMsg(ERR_NOPATH, "");
  if (zl::isError(r)) {
    errorLog() << "cannot acquire port" << endl;
    u_.invalid = true;
    u_.changed();
    if (!retry) return r;
    armRetry();
    return zl::message();
  }
  leased_ = true;
  string path = r.get(zl::string_id(8), string());
  // O_NONBLOCK is what ends the read loops in begin() and onReady(); on a blocking descriptor they
  // would hang once the line is empty. O_NOCTTY keeps the port from becoming the controlling
  // terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    char text[64];
    snprintf(text, sizeof text, "opening serial port failed: 1 %d", errno);
    errorLog() << text << endl;
    releasePort(*u_.bus, u_.port);
    leased_ = false;
    return zl::errorMsg(ERR_FAILED, text);
  }
  u_.portText = path;
  begin(fd);
  return zl::message();
}

void SerialLink::begin(int fd) {
  fd_ = fd;
  // The settings must be saved before setLine() overwrites them, since stop() puts them back.
  haveSaved_ = tcgetattr(fd_, &saved_) == 0;
  setLine(fd_);
  waiting_ = writing_ = false;
  for (unsigned i = 0; i < VALUE_COUNT; ++i) {
    supported_[i] = true;
    queued_[i] = false;
  }
  queue_.clear();
  tries_ = 3;
  lastQueueLen_ = 0;
  reply_.clear();
  u_.invalid = true;
  u_.changed();
  // Drop what the line holds; the first command goes out a second later,
  // while the loop keeps serving.
  unsigned char junk[128];
  while (::read(fd_, junk, sizeof junk) > 0) {
  }
  settle_.start(TICK_SECOND);
}

void SerialLink::afterSettle() {
  // watched_ has to be true before the first queueAction(), because watchWrite() changes the
  // socket's events only for a watched descriptor.
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned ev) { onReady(ev); });
  watched_ = true;
  queueAction(2);
  // Queued ahead of the start actions, so that its answer can prune those still waiting behind it.
  if (u_.askCaps) queueAction(1);
  for (unsigned i : kStartActions) queueAction(i);
  monitorTick();
}

// May be called in any state and repeatedly, as each step checks its own flag or is harmless
// twice. It leaves u_.invalid alone; callers set that themselves.
void SerialLink::stop() {
  if (fd_ >= 0) {
    if (haveSaved_) tcsetattr(fd_, TCSANOW, &saved_);
    // The socket is unregistered before the close, while the number still belongs to this line.
    if (watched_) zl::getRunner()->removeSocket(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  watched_ = false;
  if (leased_ && u_.bus) releasePort(*u_.bus, u_.port);
  leased_ = false;
  retry_.stop();
  monitor_.stop();
  replyTimer_.stop();
  settle_.stop();
  haveSaved_ = false;
  caps_.clear();
  reply_.clear();
  queue_.clear();
  for (unsigned i = 0; i < VALUE_COUNT; ++i) queued_[i] = false;
  waiting_ = writing_ = false;
  if (!u_.values.empty()) {
    u_.values.clear();
    u_.changed();
  }
}

void SerialLink::armRetry() {
  if (!retry_.armed()) retry_.start(RETRY_TICKS);
}

void SerialLink::retryTick() {
  cout << "retry acquire port" << endl;
  if (zl::isError(start(false))) {
    // stop() cancels the retry timer too, so arming has to come after it; goInvalid() keeps the
    // same order.
    stop();
    armRetry();
  }
}

void SerialLink::goInvalid() {
  u_.invalid = true;
  u_.changed();
  stop();
  armRetry();
}

bool SerialLink::inCapabilities(unsigned char command) const {
  for (unsigned i = 0; i < caps_.size(); ++i)
    if ((unsigned char)caps_[i] == command) return true;
  return false;
}

void SerialLink::queueAction(unsigned index) {
  // queued_ allows an index in the queue only once, and supported_ blocks one that was answered
  // "NA" until begin() resets it.
  if (index >= VALUE_COUNT || queued_[index] || !supported_[index]) return;
  unsigned char cmd = serialEntry(index).command;
  // An empty caps_ means no list is known and nothing is filtered.
  if (!caps_.empty() && !inCapabilities(cmd)) {
    cout << "Skipping " << hexByte(cmd) << " because of capabilities: " << hexText(caps_) << endl;
    return;
  }
  queue_.push_back(index);
  queued_[index] = true;
  // Zero suspends the stall check in monitorTick() for one round, so a queue that just changed
  // isn't taken for a stuck one.
  lastQueueLen_ = 0;
  if (!writing_) watchWrite();
}

void SerialLink::watchWrite() {
  writing_ = true;
  if (watched_) zl::getRunner()->changeSocket(fd_, zl::ThinRunner::READ | zl::ThinRunner::WRITE);
}

void SerialLink::watchReadOnly() {
  writing_ = false;
  if (watched_) zl::getRunner()->changeSocket(fd_, zl::ThinRunner::READ);
}

void SerialLink::onReady(unsigned events) {
  if (events & (POLLERR | POLLHUP | POLLNVAL)) {
    goInvalid();
    return;
  }
  if (events & POLLIN) {
    unsigned char buf[127];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      received(buf, size_t(n));
      // received() can end in goInvalid(), which closes the descriptor, so neither the loop nor
      // the write below may go on.
      if (fd_ < 0) return;  // the answer made the UPS invalid
    }
  }
  // A notice may queue an action in mid-exchange and turn write events on; the waiting_ test still
  // holds the next command back until the answer or timeout.
  if ((events & POLLOUT) && writing_ && !waiting_) onWritable();
}

void SerialLink::onWritable() {
  if (queue_.empty()) {
    watchReadOnly();
    return;
  }
  unsigned char cmd = serialEntry(queue_[0]).command;
  cout << "UPS: SERIAL: write " << hexByte(cmd) << endl;
  // These two values are not sent. The entry is dropped and writing_ stays set, so the next write
  // event takes the following one.
  if (cmd == 0 || cmd == 255) {
    queued_[queue_[0]] = false;
    queue_.erase(queue_.begin());
    lastQueueLen_ = 0;
    return;
  }
  ssize_t n = ::write(fd_, &cmd, 1);
  if (n == 1) {
    sent();
    return;
  }
  // A temporary refusal leaves the command at the head for the next write event; other failures
  // give up the line.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  goInvalid();
}

void SerialLink::sent() {
  waiting_ = true;
  watchReadOnly();
  replyTimer_.start(TICK_SECOND);
}

void SerialLink::onReplyTimeout() {
  // tries_ goes 3, 2, 1: the first two timeouts resend the head, the third drops it and restores
  // the count for the next command.
  if (tries_-- == 1) {
    tries_ = 3;
    if (!queue_.empty()) dropHead();
    lastQueueLen_ = 0;
  }
  waiting_ = false;
  watchWrite();
}

void SerialLink::dropHead() {
  queued_[queue_[0]] = false;
  queue_.erase(queue_.begin());
}

void SerialLink::received(const unsigned char* data, size_t len) {
  string bytes;
  for (size_t i = 0; i < len; ++i) {
    cout << "UPS: SERIAL: read " << hexByte(data[i]) << endl;
    // Zero bytes are logged but kept out of the reply text.
    if (data[i]) bytes += char(data[i]);
  }
  if (!waiting_) {
    // Nothing is asked: only a notice counts.
    if (len) notice(data[0]);
    return;
  }
  if (bytes.empty()) return;
  reply_ += bytes;
  unsigned feeds = 0;
  for (unsigned i = 0; i < reply_.size(); ++i) feeds += reply_[i] == '\n';
  // A second line before the first was taken, or a line longer than any
  // answer: the exchange is lost.
  if (feeds > 1 || reply_.size() > REPLY_MAX) {
    goInvalid();
    return;
  }
  // A notice that arrived in front of the answer is taken off first, so "!230.4" CR LF still
  // yields 230.4.
  if (reply_[0] == '!' || reply_[0] == '$') {
    unsigned char c = (unsigned char)reply_[0];
    reply_.erase(0, 1);
    notice(c);
    if (reply_.empty()) return;
  }
  unsigned end = 0;
  while (end + 1 < reply_.size() && !(reply_[end] == '\r' && reply_[end + 1] == '\n')) ++end;
  // For "230.4" CR LF, seven bytes, end stops at 5 and the answer is the first five. A partial
  // line stays in reply_ until more bytes arrive.
  if (end + 1 >= reply_.size()) return;  // no CR LF yet
  if (end + 2 < reply_.size()) notice((unsigned char)reply_[end + 2]);
  answer(string(reply_.data(), end));
}

void SerialLink::answer(const string& text) {
  unsigned head = queue_.empty() ? 0 : queue_[0];
  if (!queue_.empty()) queued_[head] = false;
  zl::message before = u_.values;
  bool failed = false;
  if (text == "NA") {
    // "NA" switches the command off for as long as this line stays open.
    supported_[head] = false;
  } else {
    SerialEntry e = serialEntry(head);
    if (e.parser != SP_NONE) {
      failed = !runSerialParser(e.parser, text, u_.values, caps_);
    } else if (e.type == VT_NUMBER) {
      if (e.key != NO_KEY) u_.values.set(zl::u32_id(e.key), serialNumber(text.data(), text.size(), e.exponent));
    } else if (e.type == VT_TEXT) {
      if (e.key != NO_KEY) u_.values.set(zl::string_id(e.key), text);
    }
  }
  if (head == 1 && !queue_.empty()) {
    cout << "Capabilities: " << hexText(caps_) << endl;
    if (!caps_.empty()) {
      // Starts at 1 because the head is the command just answered and is removed below. After an
      // erase i stays put, since the next entry has moved into its place.
      for (size_t i = 1; i < queue_.size();) {
        if (!inCapabilities(serialEntry(queue_[i]).command)) {
          queued_[queue_[i]] = false;
          queue_.erase(queue_.begin() + i);
        } else {
          ++i;
        }
      }
    }
  }
  replyTimer_.stop();
  tries_ = 3;
  lastQueueLen_ = 0;
  if (!queue_.empty()) queue_.erase(queue_.begin());
  reply_.clear();
  waiting_ = false;
  if (!queue_.empty()) {
    watchWrite();
  } else {
    for (unsigned i = 0; i < VALUE_COUNT; ++i) queued_[i] = false;
  }
  if (u_.values != before) u_.changed();
  // Comes last, because goInvalid() empties the queue and values used above.
  if (failed) goInvalid();
}

void SerialLink::notice(unsigned char c) {
  if (c == '!') {
    // A repeated '!' while on battery is ignored, so the start time of the outage isn't moved.
    if (!u_.onLine()) return;
    infoLog() << "serial UPS power failed" << endl;
    cout << "UPS: SERIAL: line failed -> '!' (on power: " << (u_.onLine() ? 1 : 0) << ")" << endl;
    u_.values.set(K_ON_LINE, false);
    // During a calibration the time on battery is not started.
    if (!u_.values.get(K_CALIBRATING, false)) u_.onBatterySince = zl::getUptime();
    queueAction(7);
    u_.changed();
  } else if (c == '$') {
    infoLog() << "serial UPS power restored" << endl;
    cout << "UPS: SERIAL: line restored -> '$'" << endl;
    u_.values.set(K_ON_LINE, true);
    u_.onBatterySince = 0;
    u_.changed();
  }
}

void SerialLink::monitorTick() {
  monitor_.start(MONITOR_TICKS);
  // The UPS turns valid only at a tick that finds the queue empty, so the commands asked after
  // opening have been answered or dropped by then.
  if (queue_.empty() && u_.invalid) {
    cout << "UPS: SERIAL: ups no longer invalid" << endl;
    u_.invalid = false;
    u_.changed();
  }
  powerAction(u_, false);
  const uint32_t* reported = u_.values.find(K_ALARM);
  if (reported && *reported != u_.alarm) {
    cout << "UPS: SERIAL: alarm settings dont match: from ups: " << *reported << ", need: " << u_.alarm << endl;
    queueAction(24);
    queueAction(23);
  }
  cout << "UPS: SERIAL: actionQueue.size(): " << queue_.size() << endl;
  // The first tick after settling finds index 2 at the head and 6 or 7 entries, so the monitor
  // list joins them. With 17 or 18 queued, the limit of 11 keeps later ticks from taking this
  // branch while 2 is still the head.
  if (queue_.empty() || (queue_[0] == 2 && queue_.size() < 11)) {
    cout << "UPS: SERIAL: adding monitor actions" << endl;
    for (unsigned i : kMonitorActions) queueAction(i);
  } else if (lastQueueLen_ != 0 && lastQueueLen_ == queue_.size()) {
    cout << "UPS: SERIAL: data was not processed @ uptime: " << zl::getUptime() << endl;
    goInvalid();
    return;
  }
  lastQueueLen_ = unsigned(queue_.size());
}

// Success means the action was passed to the queue, not that the UPS has carried it out.
zl::message SerialLink::command(unsigned cmd, const zl::message& req) {
  switch (cmd) {
    case 1:
      queueAction(20);
      return zl::message();
    case 2:
      // An unknown charge reads as 0 and is refused as well.
      if (u_.values.get(K_CHARGE, 0u) != 100)
        return zl::errorMsg(ERR_FAILED, "Run Time Calibration can only be run at 100% battery charge!");
      queueAction(25);
      u_.values.set(K_CALIBRATING, true);
      u_.changed();
      return zl::message();
    case 3:
      queueAction(22);
      return zl::message();
  }
  return zl::errorMsg(ERR_FAILED, "Command not found");
}

}  // namespace ups
