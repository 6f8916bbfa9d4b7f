/*
 * Matches topic lists against the log rules and ties each rule to live targets built from its
 * action. A rule owns the targets in its list and gives them back through releaseTarget. When a
 * rule is edited or removed, copyObject or checkRemove notes whether it was in use, and afterSet
 * or afterRemove reads that note to decide on a rebuild. Targets are remade or dropped before
 * rebuild runs, so the hooks never collect pointers that are about to be released.
 */
#include "services/logservice/rules.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/table_core.h"
#include "services/logservice/actions.h"
#include "services/logservice/routing.h"
#include "services/logservice/service.h"
#include "services/logservice/target.h"

namespace logsvc {

namespace {

const zl::u32_array_id F_TOPICS(1);
const zl::u32_array_id F_EXCLUDED(2);
const zl::string_id F_PREFIX(3);
const zl::u32_id F_ACTION(4);

bool contains(const TopicList& l, uint32_t t) {
  for (uint32_t x : l)
    if (x == t) return true;
  return false;
}

// Row i describes rule i + 1: the last row, {4, 2}, makes rule 4 send topic 4 to action 2.
struct DefaultRule {
  uint32_t topic;
  uint32_t action;
};
const DefaultRule kDefaults[] = {{1, 0}, {3, 0}, {2, 0}, {4, 2}};

}  // namespace

Rule::~Rule() { dropTargets(); }

void Rule::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_DISABLED, disabled);
  msg.set(F_TOPICS, topics);
  msg.set(F_EXCLUDED, excluded);
  msg.set(F_PREFIX, prefix);
  msg.set(F_ACTION, actionId);
  // These fields are derived, so they stay out of the store: makeTargets works out invalid again,
  // and the default mark follows from the id.
  if (!(flags & SAVE_STORE)) {
    msg.set(STD_INVALID, invalid);
    msg.set(STD_DEFAULT, id() >= 1 && id() < 5);
    if ((flags & SAVE_WITH_DEFAULTS) && id() >= 1 && id() <= 4) {
      const DefaultRule& d = kDefaults[id() - 1];
      zl::message m;
      m.set(F_TOPICS, TopicList{d.topic});
      m.set(F_EXCLUDED, TopicList());
      if (d.action) m.set(F_ACTION, d.action);
      msg.set(STD_DEFAULTS, m);
    }
  }
}

// A field missing from the message keeps its current value, so an edit may carry only what
// changes.
void Rule::load(const zl::message& msg, unsigned) {
  if (const bool* v = msg.find(STD_DISABLED)) disabled = *v;
  if (const TopicList* v = msg.find(F_TOPICS)) topics = *v;
  if (const TopicList* v = msg.find(F_EXCLUDED)) excluded = *v;
  if (const string* v = msg.find(F_PREFIX)) prefix = *v;
  if (const uint32_t* v = msg.find(F_ACTION)) actionId = *v;
}

// With topics {1} and excluded {10}, a line with {1, 5} matches and one with {10, 1} does not. An
// empty topic list matches every line that has no excluded topic.
bool Rule::matches(const TopicList& line) const {
  for (uint32_t t : topics)
    if (!contains(line, t)) return false;
  for (uint32_t t : excluded)
    if (contains(line, t)) return false;
  return true;
}

void Rule::dropTargets() {
  for (Target* t : targets) releaseTarget(t);
  targets.clear();
}

bool Rule::makeTargets() {
  // The new targets are taken before the old ones go, so a buffer or file
  // set that both use keeps its lines.
  TargetList old = static_cast<TargetList&&>(targets);
  targets.clear();
  bool wasInvalid = invalid;
  Action* a = service().actions ? service().actions->findAction(actionId) : nullptr;
  // A rule whose action cannot be found ends up with no targets and is skipped by targetList until
  // a later call finds the action.
  invalid = a == nullptr;
  if (a) {
    if (a->type == TARGET_DISK) {
      // The memory target has to come first, because getTarget looks up the action's buffer by
      // name to pass it to the disk set.
      targets.push_back(getMemoryTarget(a, prefix, a->diskLines, a->diskStop));
      targets.push_back(getTarget(TARGET_DISK, a, prefix));
    } else if (a->type == TARGET_MEMORY) {
      targets.push_back(getMemoryTarget(a, prefix, a->memoryLines, a->memoryStop));
    } else {
      targets.push_back(getTarget(a->type, a, prefix));
    }
  }
  for (Target* t : old) releaseTarget(t);
  return invalid != wasInvalid;
}

RuleTable::RuleTable() : zl::ASecMap("/zelu/store/log-rules", 1, 0xfffffffdu) {}

// Any existing rule stops this, so stored rules are not mixed with the defaults. A rule that the
// table refuses is still owned here and is deleted.
void RuleTable::addDefaults() {
  if (count() != 0) return;
  for (unsigned i = 0; i < 4; ++i) {
    Rule* r = new Rule();
    r->topics.push_back(kDefaults[i].topic);
    r->actionId = kDefaults[i].action;
    if (!addWithId(r, i + 1)) {
      delete r;
      continue;
    }
    r->makeTargets();
  }
}

void RuleTable::makeAllTargets() {
  for (Entry* e = first(); e; e = next(e)) static_cast<Rule*>(e)->makeTargets();
}

// Remaking releases the old targets, and neither this nor actionRemoved calls rebuild. Cached
// target lists have to be refreshed afterwards, before they are used again.
void RuleTable::actionChanged(uint32_t actionId) {
  for (Entry* e = first(); e; e = next(e)) {
    Rule* r = static_cast<Rule*>(e);
    if (r->actionId != actionId) continue;
    if (r->makeTargets()) notifyChange(r->id());
  }
}

void RuleTable::actionRemoved(uint32_t actionId) {
  for (Entry* e = first(); e; e = next(e)) {
    Rule* r = static_cast<Rule*>(e);
    if (r->actionId != actionId) continue;
    // The targets are dropped directly rather than through makeTargets, which could still find the
    // action if it has not left its table yet.
    r->dropTargets();
    bool changed = !r->invalid;
    r->invalid = true;
    if (changed) notifyChange(r->id());
  }
}

void RuleTable::copyObject(Entry* dst, const Entry* src) {
  // The backup of a rule keeps its enabled state for afterSet; targets stay
  // with the live rule.
  zl::ASecMap::copyObject(dst, src);
  const Rule* s = static_cast<const Rule*>(src);
  static_cast<Rule*>(dst)->invalid = s->invalid;
  wasEnabled_ = s->usable();
}

zl::message RuleTable::checkRemove(Entry* e) {
  if (e->id() >= 1 && e->id() <= 4) return zl::failedMsg("can not remove default rules");
  wasEnabled_ = static_cast<Rule*>(e)->usable();
  return zl::message();
}

void RuleTable::afterAdd(Entry* e) {
  Rule* r = static_cast<Rule*>(e);
  r->makeTargets();
  notifyChange(r->id());
  // A disabled rule adds nothing to any target list, so the cached lists stay valid.
  if (!r->disabled) rebuild();
}

void RuleTable::afterSet(Entry* e) {
  Rule* r = static_cast<Rule*>(e);
  bool was = wasEnabled_;
  if (r->makeTargets()) notifyChange(r->id());
  // A rule that was in use and is now disabled still needs the rebuild, since cached lists may
  // point to the targets just released.
  if (was || !r->disabled) rebuild();
}

void RuleTable::afterRemove(Entry* e) {
  static_cast<Rule*>(e)->dropTargets();
  if (wasEnabled_) rebuild();
}

}  // namespace logsvc
