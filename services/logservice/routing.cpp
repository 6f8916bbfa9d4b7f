/*
 * Finds the targets for a topic list, hands lines to them and tells registered hooks when lists
 * have to be computed again. The lists hold bare pointers to targets that the rules own and
 * release whenever they remake them. Code that keeps a list must therefore register a hook and
 * fetch the list again when rebuild calls it.
 */
#include "services/logservice/routing.h"

#include "core/iostream.h"
#include "services/logservice/rules.h"
#include "services/logservice/service.h"
#include "services/logservice/target.h"
#include "services/logservice/topics.h"

namespace logsvc {

namespace {

struct Hook {
  unsigned handle;
  function<void()> fn;
};

vector<Hook>& hooks() {
  static vector<Hook> h;
  return h;
}
unsigned nextHook = 1;

}  // namespace

Service& service() {
  static Service s;
  return s;
}

TargetList targetList(const TopicList& topics) {
  TargetList out;
  RuleTable* rules = service().rules;
  if (!rules) return out;
  for (zl::SecEntry* e = rules->first(); e; e = rules->next(e)) {
    Rule* r = static_cast<Rule*>(e);
    if (!r->usable() || !r->matches(topics)) continue;
    for (Target* t : r->targets) {
      // Two rules with the same action and prefix deliver a line once, through the target of the
      // first rule. Different prefixes count as different targets, so the line then arrives once
      // for each.
      bool dup = false;
      for (Target* have : out)
        if (have->sameAs(*t)) {
          dup = true;
          break;
        }
      if (!dup) out.push_back(t);
    }
  }
  return out;
}

void deliver(const TargetList& targets, const TopicList& topics, string_view text) {
  for (Target* t : targets) {
    if (t->prefix.empty()) {
      deliverTo(t, topics, text);
    } else {
      string line;
      line.reserve(t->prefix.size() + 2 + text.size());
      line += t->prefix;
      line += ": ";
      line += text;
      deliverTo(t, topics, line);
    }
  }
}

void route(const TopicList& topics, string_view text) { deliver(targetList(topics), topics, text); }

// Without a topic table only the separators remain: {10, 2} gives ",".
string topicNames(const TopicList& topics) {
  if (service().topics) return service().topics->names(topics);
  string out;
  for (unsigned i = 1; i < topics.size(); ++i) out += ',';
  return out;
}

bool topicNumber(const string& name, uint32_t& number) {
  return service().topics && service().topics->numberOf(name, number);
}

unsigned addRebuildHook(function<void()> hook) {
  Hook h;
  h.handle = nextHook++;
  h.fn = hook;
  hooks().push_back(h);
  return h.handle;
}

// An unknown handle changes nothing.
void removeRebuildHook(unsigned handle) {
  vector<Hook>& h = hooks();
  for (unsigned i = 0; i < h.size(); ++i)
    if (h[i].handle == handle) {
      h.erase(h.begin() + i);
      return;
    }
}

void rebuild() {
  cout << "APP: rebuild actions" << endl;
  // A hook may add or remove hooks: walk a copy.
  vector<Hook> now = hooks();
  // Because of the copy, a hook added during this pass first runs at the next rebuild, and one
  // removed during it still runs now.
  for (Hook& h : now) h.fn();
}

}  // namespace logsvc
