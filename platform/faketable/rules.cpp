/*
 * Turns JSON rule objects into Rule values and applies them to requests before a handler sees
 * them. Loading parses the whole input before it adds a rule, so a bad entry changes nothing. For
 * a request, intercept goes over rules_ twice: one pass counts, records and picks the deciding
 * rule, the other runs hooks. The answer then goes out at once or from a runner timer listed in
 * delayed_. Those timers hold raw pointers to the rule set and the handler, so a handler has to be
 * passed to forget before it is destroyed.
 */
#include "platform/faketable/rules.h"

#include "platform/console/keynames.h"
#include "platform/faketable/fields.h"
#include "platform/faketable/hook.h"
#include "platform/faketable/write_log.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"

namespace faketable {

namespace {

bool failAt(const JsonDoc& doc, int node, const string& what, string* error) {
  if (error) *error = doc.where(node) + ": " + what;
  return false;
}

// The fields the library adds for routing, and its private ones.
bool isRouting(uint32_t number) {
  return number == SYS_TO.num || number == SYS_FROM.num || number == SYS_REQID.num || number == 0xff0004 ||
         number == 0xff0006 || number == 0xff00f1 || number == SYS_FD.num;
}

// Lengths must agree, so a rule for [20] matches the looper alone and not handler [20, 0]. An
// empty rule path is a wildcard, which intercept tests before calling this.
bool samePath(const vector<unsigned>& a, const vector<unsigned>& b) {
  if (a.size() != b.size()) return false;
  for (unsigned i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// True when every field of `want` is in `req` with the same value.
bool matches(const zl::message& want, const zl::message& req) {
  // Fields of req that want does not name are ignored, and an empty want matches every request
  // because the loop has nothing to check.
  for (const zl::field& f : want) {
    const zl::field* have = req.findTagged(f.tagged());
    if (!have || *have != f) return false;
  }
  return true;
}

bool parseRule(const JsonDoc& doc, int at, Rule* r, string* error) {
  const JsonNode& o = doc.node(at);
  if (o.kind != JsonNode::OBJECT) return failAt(doc, at, "a rule must be a JSON object", error);
  unsigned answers = 0;
  for (int c = o.first; c >= 0; c = doc.node(c).next) {
    const JsonNode& n = doc.node(c);
    const string& k = n.key;
    uint64_t v;
    if (k == "name") {
      if (n.kind != JsonNode::STRING) return failAt(doc, c, "name expects a string", error);
      r->name = n.text;
    } else if (k == "path") {
      if (n.kind != JsonNode::ARRAY || n.count < 1 || n.count > 2)
        return failAt(doc, c, "path expects [service] or [service, handler]", error);
      for (int e = n.first; e >= 0; e = doc.node(e).next) {
        if (!jsonUnsigned(doc.node(e), 0xffffffffu, &v)) return failAt(doc, e, "path expects numbers", error);
        r->path.push_back(unsigned(v));
      }
    } else if (k == "cmd") {
      uint32_t cmd = 0;
      // Numbers are tried first, so a string such as "0x10003" is taken as a command number and
      // only other strings are looked up by name.
      if (jsonUnsigned(n, 0xffffffffu, &v))
        cmd = uint32_t(v);
      else if (n.kind != JsonNode::STRING || !zcon::commandByName(n.text.c_str(), cmd))
        return failAt(doc, c, "cmd expects a number or a command name", error);
      r->cmd = cmd;
    } else if (k == "match") {
      if (!jsonToMessage(doc, c, &r->match, error)) return false;
    } else if (k == "record") {
      if (n.kind != JsonNode::BOOL) return failAt(doc, c, "record expects true or false", error);
      r->record = n.boolean;
    } else if (k == "log") {
      if (n.kind != JsonNode::BOOL) return failAt(doc, c, "log expects true or false", error);
      r->log = n.boolean;
    } else if (k == "run") {
      if (n.kind != JsonNode::STRING) return failAt(doc, c, "run expects a shell command", error);
      r->run = n.text;
    } else if (k == "count") {
      // Every rule counts; accepted so that a hook can say what it is for.
      if (n.kind != JsonNode::BOOL) return failAt(doc, c, "count expects true or false", error);
    } else if (k == "refuse") {
      if (n.kind != JsonNode::STRING) return failAt(doc, c, "refuse expects a text", error);
      r->text = n.text;
      // Beside fail, this text is only the failure's message and not an answer of its own. Here
      // fail was seen first; in the other order the fail branch takes back the refuse already
      // counted, so both orders end with answers at 1.
      if (r->answer != Rule::FAIL) {
        r->answer = Rule::REFUSE;
        answers++;
      }
    } else if (k == "fail") {
      if (!jsonUnsigned(n, 0xffffffffu, &v)) return failAt(doc, c, "fail expects a count", error);
      if (r->answer == Rule::REFUSE) answers--;
      r->answer = Rule::FAIL;
      r->failLeft = unsigned(v);
      answers++;
    } else if (k == "error") {
      // Zero is refused because Rule::error uses 0 for the answer's default code.
      if (!jsonUnsigned(n, 0xffffffffu, &v) || v == 0) return failAt(doc, c, "error expects an error code", error);
      r->error = uint32_t(v);
    } else if (k == "no_reply") {
      if (n.kind != JsonNode::BOOL) return failAt(doc, c, "no_reply expects true or false", error);
      if (n.boolean) {
        r->answer = Rule::NO_REPLY;
        answers++;
      }
    } else if (k == "reply") {
      if (!jsonToMessage(doc, c, &r->reply, error)) return false;
      r->answer = Rule::REPLY;
      answers++;
    } else if (k == "delay_ms") {
      if (!jsonUnsigned(n, 3600000, &v)) return failAt(doc, c, "delay_ms expects 0 to 3600000", error);
      r->delayMs = unsigned(v);
    } else {
      return failAt(doc, c, "unknown rule member \"" + k + "\"", error);
    }
  }
  if (answers > 1) return failAt(doc, at, "a rule has at most one of refuse, fail, no_reply and reply", error);
  return true;
}

}  // namespace

zl::message recordedCopy(const zl::message& req) {
  zl::message out;
  for (const zl::field& f : req)
    if (!isRouting(f.number())) out.setField(f);
  return out;
}

// The timer callbacks capture this, so those still pending are cancelled before the members go.
RuleSet::~RuleSet() {
  for (const Delayed& d : delayed_) zl::getRunner()->removeTimer(d.timer);
}

bool RuleSet::load(const JsonDoc& doc, int at, string* error) {
  vector<Rule> got;
  const JsonNode& n = doc.node(at);
  if (n.kind == JsonNode::ARRAY) {
    for (int c = n.first; c >= 0; c = doc.node(c).next) {
      Rule r;
      if (!parseRule(doc, c, &r, error)) return false;
      got.push_back(r);
    }
  } else {
    Rule r;
    if (!parseRule(doc, at, &r, error)) return false;
    got.push_back(r);
  }
  for (const Rule& r : got) add(r);
  return true;
}

bool RuleSet::loadText(const string& text, string* error) {
  JsonDoc doc;
  if (!doc.parse(text.data(), text.size(), error)) return false;
  return load(doc, doc.root(), error);
}

void RuleSet::add(const Rule& r) {
  // Unnamed rules skip the lookup, since find("") would return an earlier unnamed rule and
  // overwrite it. A named replacement is written in place and keeps its position, which matters
  // because the first rule with an answer decides.
  if (!r.name.empty())
    if (Rule* old = find(r.name)) {
      *old = r;
      return;
    }
  rules_.push_back(r);
}

bool RuleSet::remove(const string& name) {
  for (unsigned i = 0; i < rules_.size(); ++i)
    if (rules_[i].name == name) {
      rules_.erase(rules_.begin() + i);
      return true;
    }
  return false;
}

// Requests already waiting in delayed_ still get their answers, because each timer holds its own
// copy of what it needs.
void RuleSet::clear() { rules_.clear(); }

Rule* RuleSet::find(const string& name) {
  for (Rule& r : rules_)
    if (r.name == name) return &r;
  return nullptr;
}

zl::message RuleSet::stateOf(const Rule& r) {
  zl::message m;
  m.set(zl::string_id(1), r.name);
  m.set(zl::u32_id(2), r.count);
  m.set(zl::u32_id(3), r.answer == Rule::FAIL ? r.failLeft : 0u);
  m.ref(zl::message_array_id(4)) = r.copies;
  return m;
}

void RuleSet::answer(zl::Handler& h, const Rule& r, const zl::message& req) {
  switch (r.answer) {
    case Rule::REFUSE:
      h.replyMessage(req, zl::errorMsg(r.error ? r.error : ERR_DENIED, r.text));
      return;
    case Rule::FAIL:
      h.replyMessage(req, zl::errorMsg(r.error ? r.error : ERR_FAILED, r.text.empty() ? "scripted failure" : r.text));
      return;
    case Rule::REPLY:
      h.replyMessage(req, r.reply);
      return;
    case Rule::NO_REPLY:
    case Rule::PASS:
      return;
  }
}

bool RuleSet::intercept(zl::Handler& h, const zl::message& req, unsigned cmd,
                        function<void(const zl::message&, unsigned)> proceed) {
  if (cmd == CMD_DISCONNECTED || rules_.empty()) return false;
  vector<unsigned> path = h.path();
  Rule* decider = nullptr;
  for (Rule& r : rules_) {
    if (!r.path.empty() && !samePath(r.path, path)) continue;
    if (r.cmd != Rule::ANY && r.cmd != cmd) continue;
    if (!matches(r.match, req)) continue;
    r.count++;
    if (r.record) {
      if (r.copies.size() >= MAX_COPIES) r.copies.erase(r.copies.begin());
      r.copies.push_back(recordedCopy(req));
    }
    if (r.log && log_) log_->addRequest(path, cmd, r.name, req);
    // Rules after the decider have been counted and recorded above, but cannot answer or use up a
    // failure.
    if (decider) continue;
    // With fail 2, two decided requests take failLeft from 2 to 1 to 0; the third finds 0 and
    // leaves the decision to a later rule or the handler.
    if (r.answer == Rule::FAIL) {
      if (!r.failLeft) continue;
      r.failLeft--;
      decider = &r;
    } else if (r.answer != Rule::PASS || r.delayMs) {
      decider = &r;
    }
  }
  // Hooks: the deciding rule's, and those of matching rules that only watch.
  for (Rule& r : rules_) {
    // The filters are repeated because the first pass keeps only the decider. A matching rule
    // whose answer was not used, such as a fail with none left, runs no hook.
    if (r.run.empty()) continue;
    if (!r.path.empty() && !samePath(r.path, path)) continue;
    if (r.cmd != Rule::ANY && r.cmd != cmd) continue;
    if (!matches(r.match, req)) continue;
    if (&r == decider || (r.answer == Rule::PASS && !r.delayMs)) runHook(r.run, req);
  }
  if (!decider) return false;
  if (!decider->delayMs) {
    answer(h, *decider, req);
    return true;
  }
  // The answer is decided now (a failure counts now); it goes out later.
  Rule::Answer a = decider->answer;
  // Only the parts the answer needs are copied, so the rule can be replaced or removed during the
  // wait.
  Rule copy;
  copy.answer = a;
  copy.error = decider->error;
  copy.text = decider->text;
  copy.reply = decider->reply;
  zl::message kept = req;
  kept.remove(SYS_FD.tagged());
  zl::Handler* hp = &h;
  // Timers count whole ticks from the current one: one tick more makes the
  // wait at least delay_ms.
  unsigned ticks = (decider->delayMs + 9) / 10 + 1;
  // A delay_ms of 500 gives 509 / 10 + 1 = 51 ticks. The callback cannot capture its timer id,
  // which addTimer returns only after receiving the callback, so seq identifies the entry in
  // delayed_.
  unsigned seq = ++seq_;
  unsigned timer = zl::getRunner()->addTimer(ticks, [this, hp, copy, kept, cmd, proceed, seq]() {
    // The entry goes first, so that a forget call made while answering does not cancel a timer
    // that has already fired.
    finishDelay(seq);
    if (copy.answer == Rule::PASS)
      proceed(kept, cmd);
    else
      answer(*hp, copy, kept);
  });
  delayed_.push_back(Delayed{timer, seq, hp});
  return true;
}

void RuleSet::finishDelay(unsigned seq) {
  for (unsigned i = 0; i < delayed_.size(); ++i)
    if (delayed_[i].seq == seq) {
      delayed_.erase(delayed_.begin() + i);
      return;
    }
}

void RuleSet::forget(zl::Handler* h) {
  // The index moves on only when nothing was erased, since erase shifts the next entry into slot
  // i.
  for (unsigned i = 0; i < delayed_.size();) {
    if (delayed_[i].h == h) {
      zl::getRunner()->removeTimer(delayed_[i].timer);
      delayed_.erase(delayed_.begin() + i);
    } else {
      ++i;
    }
  }
}

}  // namespace faketable
