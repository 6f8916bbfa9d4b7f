/*
 * Builds datagrams from routed lines and pushes them through a non-blocking UDP socket, holding
 * back in memory those that fail. deliver first adopts the action's source and server, then
 * formats the line, then drains the queue ahead of it. Socket, addresses and queue are shared by
 * all remote actions, so a delivery for a different server discards what was queued for the
 * previous one. Until start or a changed source address opens the socket, lines only collect in
 * the queue.
 */
#include "services/logservice/remote_target.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/logservice/actions.h"

namespace logsvc {

// Topics are tried in list order: {10, 3, 1} skips 10 and takes topic 3, which gives severity 3.
// On false, severity keeps its old value.
bool syslogSeverity(const TopicList& topics, uint32_t& severity) {
  static const uint32_t kMap[] = {6, 4, 3, 2, 7};
  for (uint32_t t : topics)
    if (t >= 1 && t <= 5) {
      severity = kMap[t - 1];
      return true;
    }
  return false;
}

string syslogLine(uint32_t pri, uint32_t timeFormat, const struct tm& local, long gmtoff, unsigned counter,
                  const string& host, string_view text) {
  enum { LIMIT = 2047 };
  char buf[64];
  string out;
  out.reserve(LIMIT);
  snprintf(buf, sizeof(buf), "<%u>", pri);
  out += buf;
  if (timeFormat == 0) {
    strftime(buf, sizeof(buf), "%b %e %H:%M:%S", &local);
    out += buf;
  } else if (timeFormat == 1) {
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
    out += buf;
    long off = gmtoff < 0 ? -gmtoff : gmtoff;
    // The offset is split from its absolute value so that the sign appears once: -12600 seconds
    // gives 3 hours and 30 minutes, printed as "-0330". The counter is cut to four digits, so
    // 10000 prints as 0000 again.
    snprintf(buf, sizeof(buf), ".%04d%c%02u%02u", int(counter % 10000), gmtoff < 0 ? '-' : '+',
             unsigned(off / 3600), unsigned(off % 3600 / 60));
    out += buf;
  }
  out += ' ';
  out += host;
  out += ' ';
  for (char c : text) {
    if (out.size() >= LIMIT) break;
    out += (c >= 32 && c <= 126) ? c : '?';
  }
  // The loop adds nothing past the limit, but the host is appended without a check and may already
  // have exceeded it.
  if (out.size() > LIMIT) out.resize(LIMIT);
  return out;
}

RemoteState::RemoteState() {
  retryTimer_.setCallback([this]() { retry(); });
  bindTimer_.setCallback([this]() { bindSource(); });
}

RemoteState::~RemoteState() { stop(); }

void RemoteState::start() {
  openSocket();
  retryTimer_.start(100);
}

// The queue is kept, so lines that were not sent are still there after a later start. A second
// call finds fd_ at -1 and closes nothing.
void RemoteState::stop() {
  retryTimer_.stop();
  bindTimer_.stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Replaces any open socket. When neither family can be opened, fd_ stays negative, sendOne fails
// and the lines are queued.
void RemoteState::openSocket() {
  if (fd_ >= 0) ::close(fd_);
  family_ = AF_INET6;
  fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    family_ = AF_INET;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd_ < 0) {
    family_ = 0;
    cout << "REMOTETARGET socket: " << strerror(errno) << endl;
    return;
  }
  int one = 1;
  // Both options have to be set before bindSource, since they affect how bind treats the address
  // and port.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (family_ == AF_INET6) {
    int zero = 0;  // IPv4 servers are reached through mapped addresses
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  // A new socket has no binding, so the source address has to be applied again each time.
  if (!source_.empty()) bindSource();
}

// Runs both from openSocket and from the bind timer, so it checks again that there is a socket and
// an address.
void RemoteState::bindSource() {
  if (fd_ < 0 || source_.empty()) return;
  sockaddr_in6 sa;
  int r;
  if (family_ == AF_INET6) {
    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    memcpy(&sa.sin6_addr, source_.b, 16);
    sa.sin6_port = htons(514);
    r = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  } else {
    sockaddr_in s4;
    memset(&s4, 0, sizeof(s4));
    s4.sin_family = AF_INET;
    // An IPv4-mapped address carries its IPv4 part in bytes 12 to 15.
    memcpy(&s4.sin_addr, source_.b + 12, 4);
    s4.sin_port = htons(514);
    r = bind(fd_, reinterpret_cast<sockaddr*>(&s4), sizeof(s4));
  }
  // A failed bind leaves the socket open, and lines can still go out from an address the system
  // picks while the timer waits to try again.
  if (r != 0) {
    cout << "REMOTETARGET bind " << r << ":" << strerror(errno) << endl;
    bindTimer_.start(500);
  }
}

// Sends the line as one datagram. The socket does not block, so a full send buffer counts as a
// failure like any other error.
bool RemoteState::sendOne(const string& line) {
  if (fd_ < 0) return false;
  ssize_t n;
  if (family_ == AF_INET6) {
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    memcpy(&sa.sin6_addr, remote_.b, 16);
    sa.sin6_port = htons(uint16_t(port_));
    n = sendto(fd_, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  } else {
    sockaddr_in s4;
    memset(&s4, 0, sizeof(s4));
    s4.sin_family = AF_INET;
    memcpy(&s4.sin_addr, remote_.b + 12, 4);
    s4.sin_port = htons(uint16_t(port_));
    n = sendto(fd_, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&s4), sizeof(s4));
  }
  if (n < 0) {
    cout << "REMOTETARGET sendto: " << strerror(errno) << endl;
    return false;
  }
  return true;
}

// Stops at the first failure to keep the order: with five lines queued and the third failing, two
// are erased, three stay and the timer is armed. Erasing once at the end avoids shifting the
// vector for every line.
bool RemoteState::flushQueue() {
  unsigned sent = 0;
  while (sent < queue_.size()) {
    if (!sendOne(queue_[sent])) break;
    ++sent;
  }
  if (sent) queue_.erase(queue_.begin(), queue_.begin() + sent);
  if (!queue_.empty()) {
    if (!retryTimer_.armed()) retryTimer_.start(100);
    return false;
  }
  // The loss is reported only after the whole queue has gone out, and then counting starts afresh.
  if (dropped_) {
    cout << "REMOTETARGET dropped " << dropped_ << " lines while the server could not be reached" << endl;
    dropped_ = 0;
  }
  return true;
}

void RemoteState::enqueue(const string& line) {
  // A full queue makes room by dropping its oldest line (counted), so the
  // newest lines reach the server once it answers again.
  if (queue_.size() >= QUEUE_MAX) {
    queue_.erase(queue_.begin());
    ++dropped_;
  }
  queue_.push_back(line);
  if (!retryTimer_.armed()) retryTimer_.start(100);
}

void RemoteState::retry() {
  if (!queue_.empty()) flushQueue();
}

void RemoteState::deliver(const Action* a, const TopicList& topics, string_view text) {
  if (a->sourceAddress != source_) {
    source_ = a->sourceAddress;
    // A bound UDP socket cannot be bound to another address, so a new source needs a new socket.
    // openSocket binds it at once, which makes a pending bind retry pointless.
    bindTimer_.stop();
    openSocket();
  }
  if (!haveRemote_ || a->remoteAddress != remote_ || a->remotePort != port_) {
    haveRemote_ = true;
    remote_ = a->remoteAddress;
    port_ = a->remotePort;
    queue_.clear();
    dropped_ = 0;
  }
  string line;
  if (a->syslogFormat) {
    uint32_t severity = a->syslogSeverity;
    if (severity == SEVERITY_AUTO && !syslogSeverity(topics, severity)) {
      cout << "SYSLOGTARGET topic map failed!" << endl;
      severity = 6;
    }
    time_t now = ::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // The counter tells lines of the same second apart, so it restarts when the second changes:
    // two ISO lines in one second end their time in .0000 and .0001.
    if (now != second_) {
      second_ = now;
      counter_ = 0;
    }
    char host[256];
    if (gethostname(host, sizeof(host)) != 0) host[0] = 0;
    // gethostname may leave a truncated name without a terminator.
    host[sizeof(host) - 1] = 0;
    unsigned counter = a->timeFormat == 1 ? counter_++ : 0;
    // The priority packs both values into one number: facility 3 with severity 4 gives 28.
    line = syslogLine(a->syslogFacility * 8 + severity, a->timeFormat, local, local.tm_gmtoff, counter,
                      string(host), text);
  } else {
    line = topicNames(topics);
    line += ' ';
    line += text;
  }
  // Queued lines go first so the server sees them in order; when they cannot
  // be sent the new line waits behind them.
  if (!queue_.empty() && !flushQueue()) {
    enqueue(line);
    return;
  }
  if (!sendOne(line)) enqueue(line);
}

}  // namespace logsvc
