// Echo targets: each line goes to the subscribers of the echo notice (the
// consoles, the LCD), at most 100 in a burst, refilled at one per 0.1 s. The
// last eight lines of actions that remember them are kept in a ring that
// survives restarts in /zelu/store/echosave.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/string_view.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class Action;

class EchoState {
 public:
  enum : unsigned { BUDGET = 100, SLOTS = 8, TEXT_BYTES = 248, SLOT_BYTES = 256, NOTICE_CMD = 3 };

  EchoState();
  ~EchoState();
  void deliver(const Action* a, const TopicList& topics, string_view line);
  // The ring as handler 4 command 2 answers it.
  zl::message ringMessage();
  // Writes the ring now when a save is pending (at the end).
  void flush();
  void stopTimers();
  unsigned budget() const { return budget_; }

 private:
  struct Slot {
    uint32_t seq;
    char text[TEXT_BYTES];
    uint32_t time;
  };
  void readRing();
  void saveRing();
  void refill();

  unsigned budget_ = BUDGET;
  uint32_t lastSeq_ = 0;
  bool ringRead_ = false;
  Slot ring_[SLOTS];
  zl::Timer refillTimer_;
  zl::Timer saveTimer_;
};

// Local time in seconds: seconds since 1970 shifted by the zone offset.
uint32_t localSeconds(uint32_t utc);

}  // namespace logsvc
