// Remote targets: lines sent to a syslog server over UDP, as plain
// "topics text" lines or in syslog form (BSD or ISO time). One socket and
// one queue of unsent lines serve every remote action.
#pragma once

#include <stdint.h>
#include <time.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/string_view.h"
#include "platform/qmsg/runner.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class Action;

// The syslog severity of a topic list: the first topic 1 to 5 gives 6, 4, 3,
// 2 or 7; false when there is none.
bool syslogSeverity(const TopicList& topics, uint32_t& severity);

// One syslog line: "<PRI>", the time (BSD "%b %e %H:%M:%S", ISO
// "%Y-%m-%dT%H:%M:%S.%04d+HHMM" with a per-second counter), a blank, the
// host, a blank and the text with bytes outside 32..126 as '?', at most
// 2047 characters. `local` is the broken-down local time of the line and
// `gmtoff` its offset from UTC in seconds.
string syslogLine(uint32_t pri, uint32_t timeFormat, const struct tm& local, long gmtoff, unsigned counter,
                  const string& host, string_view text);

class RemoteState {
 public:
  enum : unsigned { QUEUE_MAX = 1000 };

  RemoteState();
  ~RemoteState();
  // Opens the socket (IPv6 when possible) and arms the send retry.
  void start();
  void stop();
  void deliver(const Action* a, const TopicList& topics, string_view line);
  unsigned queued() const { return unsigned(queue_.size()); }
  unsigned dropped() const { return dropped_; }
  int family() const { return family_; }

 private:
  void openSocket();
  void bindSource();
  bool sendOne(const string& line);
  // Sends queued lines oldest first; false when one failed (it stays).
  bool flushQueue();
  void enqueue(const string& line);
  void retry();

  int fd_ = -1;
  int family_ = 0;
  IPAddr6 source_{};
  IPAddr6 remote_{};
  uint32_t port_ = 0;
  bool haveRemote_ = false;
  time_t second_ = 0;
  unsigned counter_ = 0;
  vector<string> queue_;  // oldest first
  unsigned dropped_ = 0;
  zl::Timer retryTimer_;
  zl::Timer bindTimer_;
};

}  // namespace logsvc
