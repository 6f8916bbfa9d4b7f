// E-mail targets: lines are batched per (address, TLS) and handed to the
// e-mail service [40] one second after the last line, or at once when a
// batch holds more than 100 lines. Lines about e-mail itself (topic 43) are
// never mailed, so a mail failure cannot mail itself.
#pragma once

#include "core/string.h"
#include "core/string_view.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class Action;

class EmailQueues {
 public:
  enum : unsigned { TOPIC_EMAIL = 43, BATCH_MAX = 100, SERVICE = 40, CMD_SEND = 123 };

  EmailQueues();
  void deliver(const Action* a, const TopicList& topics, string_view line);
  // Sends every queue now.
  void send();
  void stop() { timer_.stop(); }
  unsigned pending() const;

 private:
  struct Key {
    string address;
    bool tls;
    bool operator<(const Key& o) const {
      int c = address.compare(o.address);
      return c < 0 || (c == 0 && !tls && o.tls);
    }
  };
  map<Key, vector<string>> queues_;
  zl::Timer timer_;
};

}  // namespace logsvc
