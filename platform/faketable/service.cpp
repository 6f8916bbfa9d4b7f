/*
 * Serves one fixture from a looper that sorts what reaches [service]. Control commands and table
 * controls are answered first; other requests go to the root table if one is registered, else
 * through the rules to the plain looper. The looper and the tables share one rule set and one log
 * by pointer, so a control command changes the same rules they were built with.
 */
#include "platform/faketable/service.h"

#include "platform/faketable/table_controls.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace faketable {

namespace {
const zl::string_id kName(1);
}

class FakeService::Loop : public zl::Looper {
 public:
  Loop(RuleSet* rules, WriteLog* log, unsigned root) : rules_(rules), log_(log), root_(root) {}
  // A delayed request holds a raw pointer to this looper, so it is dropped here while the rule
  // set, owned by FakeService, is still alive.
  ~Loop() override { rules_->forget(this); }

  void handleCmd(const zl::message& msg, unsigned cmd) override {
    switch (cmd) {
      case CMD_FT_RULES:
      case CMD_FT_DROP:
      case CMD_FT_STATE:
      case CMD_FT_WRITES:
        replyMessage(msg, control(msg, cmd));
        return;
    }
    if (isTableControl(cmd)) {
      replyMessage(msg, tableControl(*this, msg, cmd));
      return;
    }
    // A disconnect stays with the looper even when there is a root table. If no handler is
    // registered at root_, the request falls through to the rules.
    if (root_ != Fixture::NO_ROOT && cmd != CMD_DISCONNECTED) {
      if (zl::Handler* h = getHandler(root_)) {
        h->handleCmd(msg, cmd);
        return;
      }
    }
    if (rules_->intercept(*this, msg, cmd, [this](const zl::message& m, unsigned c) { zl::Looper::handleCmd(m, c); }))
      return;
    zl::Looper::handleCmd(msg, cmd);
  }

 private:
  zl::message control(const zl::message& req, unsigned cmd) {
    zl::message out;
    const string* name = req.find(kName);
    switch (cmd) {
      case CMD_FT_RULES: {
        string err;
        if (!name) return zl::errorMsg(ERR_BADARG, "str 1 holds the rules in JSON");
        if (!rules_->loadText(*name, &err)) return zl::errorMsg(ERR_BADARG, err);
        return out;
      }
      case CMD_FT_DROP:
        // An absent name clears all rules, while an empty one is looked up like any other and
        // removes the first unnamed rule.
        if (!name) {
          rules_->clear();
          return out;
        }
        if (!rules_->remove(*name)) return zl::errorMsg(ERR_NOTFOUND, "no rule " + *name);
        return out;
      case CMD_FT_STATE:
        if (name) {
          Rule* r = rules_->find(*name);
          if (!r) return zl::errorMsg(ERR_NOTFOUND, "no rule " + *name);
          return RuleSet::stateOf(*r);
        }
        for (const Rule& r : rules_->rules()) out.append(zl::message_array_id(5), RuleSet::stateOf(r));
        return out;
      case CMD_FT_WRITES:
        out.ref(zl::message_array_id(1)) = log_ ? log_->entries() : vector<zl::message>();
        return out;
    }
    return zl::errorMsg(ERR_NOTIMP, "");
  }

  RuleSet* rules_;
  WriteLog* log_;
  unsigned root_;
};

FakeService::FakeService(const Fixture& fixture, WriteLog* log) {
  for (const Rule& r : fixture.rules) rules_.add(r);
  rules_.setLog(log);
  loop_ = new Loop(&rules_, log, fixture.root);
  for (const TableSpec& spec : fixture.tables) {
    FakeTable* t = new FakeTable(spec, &rules_, log);
    loop_->addHandler(spec.handler, t);
    tables_.push_back(t);
  }
}

FakeService::~FakeService() {
  // Each table is unregistered before it is deleted, so the looper is not left with a pointer to
  // it. The rules_ member is destroyed after this body, so it outlives the looper, whose
  // destructor still calls forget.
  for (FakeTable* t : tables_) {
    loop_->removeHandler(t->handlerId());
    delete t;
  }
  delete loop_;
}

zl::Looper& FakeService::looper() { return *loop_; }

FakeTable* FakeService::table(unsigned number) const {
  for (FakeTable* t : tables_)
    if (t->handlerId() == number) return t;
  return nullptr;
}

int FakeService::run() { return loop_->run(); }

}  // namespace faketable
