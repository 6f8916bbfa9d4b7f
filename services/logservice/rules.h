// The rules table (handler 2, stored in /zelu/store/log-rules): which lines
// go to which action. Rules 1 to 4 are the default rules.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/asecmap.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class Rule : public zl::SecEntry {
 public:
  ~Rule() override;
  string name() const override { return string("log rule"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  // All topics in the list and none of the excluded ones.
  bool matches(const TopicList& topics) const;
  // Releases the targets and makes them again from the action (none: the
  // rule becomes invalid). True when the invalid state changed.
  bool makeTargets();
  void dropTargets();
  bool usable() const { return !disabled && !invalid; }

  bool disabled = false;
  bool invalid = false;
  TopicList topics;
  TopicList excluded;
  string prefix;
  uint32_t actionId = 0;
  TargetList targets;
};

class RuleTable : public zl::ASecMap {
 public:
  RuleTable();
  // Adds the four default rules when the table is empty.
  void addDefaults();
  // Makes the targets of every rule (after the tables are loaded).
  void makeAllTargets();
  // The action changed or appeared / went away: its rules make their targets
  // again (a change of their invalid state is announced).
  void actionChanged(uint32_t actionId);
  void actionRemoved(uint32_t actionId);

  Entry* createObject() override { return new Rule(); }
  void copyObject(Entry* dst, const Entry* src) override;
  zl::message checkRemove(Entry* e) override;
  void afterAdd(Entry* e) override;
  void afterSet(Entry* e) override;
  void afterRemove(Entry* e) override;

 private:
  bool wasEnabled_ = false;
};

}  // namespace logsvc
