// faketable::RuleSet: scripted answers put in front of any zl::Handler.
//
// A rule matches requests by path and command and then counts them, keeps
// copies of them and may answer in place of the handler:
//
//   {"name": "gets",          // names the rule for replacing and reading it
//    "path": [20, 0],         // [service, handler]; [service] = the looper; absent = any
//    "cmd": "get",            // a zcon command name or a number; absent = any
//    "match": {"u32:1": 5},   // fields the request must carry with these values
//    "record": true,          // keep copies of the matched requests
//    "log": true,             // and write them to the write log (see setLog)
//    "run": "shell command",  // run for each matched request before the answer (hook.h)
//    -- at most one answer --
//    "refuse": "text",        // error reply (code "error", default ERR_DENIED)
//    "fail": 2,               // error replies to the next 2 (text "refuse", default "scripted failure";
//                             //   code "error", default ERR_FAILED), then the rule only counts
//    "no_reply": true,        // never answered
//    "reply": {...},          // this message is the reply
//    -- and optionally --
//    "delay_ms": 500}         // wait this long before the answer (or before the handler runs)
//
// Every matching rule counts and records; the first one in order that still
// has an answer (refuse, fail with failures left, no_reply, reply, or a delay
// alone) decides, and a request no rule answers goes to the handler.
// A rule added under the name of an existing one replaces it (counts start
// again). Copies are the request without its routing fields (SYS_TO,
// SYS_FROM, SYS_REQID and the private ones); the last MAX_COPIES are kept.
// A delayed request keeps no descriptor (SYS_FD is closed when it arrives).
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/faketable/json.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace faketable {

class WriteLog;

struct Rule {
  enum Answer : unsigned char { PASS, REFUSE, FAIL, NO_REPLY, REPLY };
  enum : unsigned { ANY = 0xffffffffu };

  string name;
  vector<unsigned> path;  // empty: any handler
  unsigned cmd = ANY;
  zl::message match;
  bool record = false;
  bool log = false;
  Answer answer = PASS;
  uint32_t error = 0;  // 0: the answer's default code
  string text;
  unsigned failLeft = 0;
  zl::message reply;
  unsigned delayMs = 0;
  string run;  // command hook (hook.h)

  // What happened.
  unsigned count = 0;
  vector<zl::message> copies;
};

class RuleSet {
 public:
  enum : unsigned { MAX_COPIES = 10000 };

  RuleSet() {}
  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // A rule object or an array of them from node `at` of `doc`; on an error
  // nothing is added and *error names the line and column.
  bool load(const JsonDoc& doc, int at, string* error);
  // The same from JSON text.
  bool loadText(const string& text, string* error);
  // Adds `r`, replacing the rule of the same name (an unnamed rule is added).
  void add(const Rule& r);
  // False when no rule has that name.
  bool remove(const string& name);
  void clear();
  Rule* find(const string& name);
  const vector<Rule>& rules() const { return rules_; }

  // {str 1 name, u32 2 count, u32 3 failures left, msg[] 4 copies}.
  static zl::message stateOf(const Rule& r);

  // Runs the rules on a request that reached `h`. True when a rule took the
  // request (answered, dropped or delayed); `proceed` runs the handler's own
  // handling and is called later for a delayed request no rule answers.
  bool intercept(zl::Handler& h, const zl::message& req, unsigned cmd,
                 function<void(const zl::message&, unsigned)> proceed);
  // Drops the delayed requests of `h` (call before `h` goes away).
  void forget(zl::Handler* h);
  // Where the rules with "log" write the requests they match (null: nowhere).
  void setLog(WriteLog* log) { log_ = log; }

 private:
  struct Delayed {
    unsigned timer;
    unsigned seq;
    zl::Handler* h;
  };
  void answer(zl::Handler& h, const Rule& r, const zl::message& req);
  void finishDelay(unsigned seq);

  vector<Rule> rules_;
  vector<Delayed> delayed_;
  unsigned seq_ = 0;
  WriteLog* log_ = nullptr;
};

// The request as recorded: routing and private fields removed.
zl::message recordedCopy(const zl::message& req);

// Handler H with a rule set in front of it:
//   faketable::Ruled<AMap> table;  table.setRules(&rules);
template <class H>
class Ruled : public H {
 public:
  using H::H;
  ~Ruled() override {
    if (rules_) rules_->forget(this);
  }
  void setRules(RuleSet* r) { rules_ = r; }
  RuleSet* rules() const { return rules_; }

  void handleCmd(const zl::message& msg, unsigned cmd) override {
    if (rules_ && rules_->intercept(*this, msg, cmd,
                                    [this](const zl::message& m, unsigned c) { this->H::handleCmd(m, c); }))
      return;
    H::handleCmd(msg, cmd);
  }

 private:
  RuleSet* rules_ = nullptr;
};

}  // namespace faketable
