// faketable::FakeService: the looper and the tables of one fixture, with
// the rule set in front of every handler and a control path for tests.
//
// Control commands at [service] (never subject to rules):
//   0xfa0001 rules:  str 1 = a rule or an array of rules in JSON; added, or
//                    replacing the rules of the same names. Bad JSON answers
//                    ERR_BADARG with the line and column.
//   0xfa0002 drop:   str 1 = a rule name (ERR_NOTFOUND when none); absent: all rules.
//   0xfa0003 state:  str 1 = a rule name: {str 1 name, u32 2 count, u32 3
//                    failures left, msg[] 4 recorded copies}; absent: msg[] 5
//                    with the state of every rule.
//   0xfa0004 writes: msg[] 1 = the write log entries (see write_log.h).
// Every other request to [service] goes to the fixture's root table when it
// names one, else to the looper.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "platform/faketable/fake_table.h"
#include "platform/faketable/fixture.h"
#include "platform/faketable/rules.h"
#include "platform/faketable/write_log.h"
#include "platform/qmsg/looper.h"

namespace faketable {

enum : uint32_t {
  CMD_FT_RULES = 0xfa0001,
  CMD_FT_DROP = 0xfa0002,
  CMD_FT_STATE = 0xfa0003,
  CMD_FT_WRITES = 0xfa0004,
};

class FakeService {
 public:
  // Makes the looper (its service from ZL_SERVICE) and registers the
  // tables; `log` may be null.
  FakeService(const Fixture& fixture, WriteLog* log);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  zl::Looper& looper();
  RuleSet& rules() { return rules_; }
  // The table at handler `number`, or null.
  FakeTable* table(unsigned number) const;
  int run();

 private:
  class Loop;
  RuleSet rules_;
  Loop* loop_;
  vector<FakeTable*> tables_;
};

}  // namespace faketable
