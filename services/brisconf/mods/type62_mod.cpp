/*
 * Shows and sets the type-62 interface's settings in one module and polls its live status in
 * another. Both take the interface id from PortsMod, so its read() has to run before theirs.
 * Type62StatusMod::read() starts the polling, after which poll() keeps itself going: request,
 * answer, timer, request. stop() breaks that loop from whichever stage it is in.
 */
#include "services/brisconf/mods/type62_mod.h"

#include <stdio.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/handlers/client_monitor.h"
#include "services/brisconf/setup_mode.h"

namespace brisconf {

namespace {
const zl::u32_id R_600(600), R_601(601), F2000(2000), F2002(2002);
const zl::string_id R_602(602), R_603(603), F2001(2001), F2005(2005);
const zl::bool_id UP(3100);
const zl::raw_id LINK(3101), R_LINK(700);
const zl::u32_id F3105(3105), R_701(701), F3104(3104), F3102(3102);
const zl::u32_array_id R_HISTORY(800), R_HISTORY2(702);
}  // namespace

Type62Mod::Type62Mod(SetupMode* owner, PortsMod* ports) : Mod(owner, ports), ports_(ports) {
  watch(ports->ifaces());
}

bool Type62Mod::isUsable() const { return ports_->type62() != PortsMod::NONE; }

void Type62Mod::read(zl::message& record) {
  const zl::message* o = ports_->ifaces()->find(ports_->type62());
  // Without a type-62 interface the id is NONE, the lookup finds nothing and the record fields
  // stay untouched.
  if (!o) return;
  record.set(R_600, o->get(F2000, 0u));
  record.set(R_601, o->get(F2002, 0u));
  record.set(R_602, o->get(F2001, string()));
  record.set(R_603, o->get(F2005, string()));
}

bool Type62Mod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  uint32_t id = ports_->type62();
  if (id == PortsMod::NONE) return false;
  if (next.get(R_600, 0u) == record.get(R_600, 0u) && next.get(R_601, 0u) == record.get(R_601, 0u) &&
      next.get(R_602, string()) == record.get(R_602, string()) &&
      next.get(R_603, string()) == record.get(R_603, string()))
    return false;
  // One changed setting is enough to send all four, and the write also enables the interface.
  zl::message f;
  f.set(STD_DISABLED, false);
  f.set(F2000, next.get(R_600, 0u));
  f.set(F2002, next.get(R_601, 0u));
  f.set(F2001, next.get(R_602, string()));
  f.set(F2005, next.get(R_603, string()));
  writeQueued(*ports_->ifaces(), who, id, f);
  return true;
}

Type62StatusMod::Type62StatusMod(SetupMode* owner, PortsMod* ports) : Mod(owner, ports), ports_(ports) {}

Type62StatusMod::~Type62StatusMod() { stop(); }

bool Type62StatusMod::apply(const RequestIdentity&, const zl::message&, const zl::message&) { return false; }

void Type62StatusMod::read(zl::message&) {
  if (ports_->type62() == PortsMod::NONE) {
    stop();
    return;
  }
  // All three checks are needed: after an error reply polling_ is false while the retry timer is
  // still armed, and testing polling_ alone would start a second loop.
  if (!polling_ && !timer_ && post_ == 0xffffffffu) {
    polling_ = true;
    poll();
  }
}

void Type62StatusMod::poll() {
  timer_ = 0;
  ObjMap* ifaces = ports_->ifaces();
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>(ifaces->ownerPath().begin(), ifaces->ownerPath().end()));
  q.set(SYS_CMD, CMD_GETOBJ);
  // The id is fetched anew for every request, so polling follows PortsMod if another interface
  // becomes the type-62 one.
  q.set(STD_ID, ports_->type62());
  q.set(STD_FLAGS, 7u);
  post_ = ifaces->postMessage(q, ObjMirror::TIMEOUT_MS, [this](const zl::message& r) {
    post_ = 0xffffffffu;
    printf("status: %s\n", r.dump2().c_str());
    if (zl::isError(r)) {
      // Stopped until the timer's poll below answers again.
      polling_ = false;
    } else {
      polling_ = true;
      // While UP is false nothing is merged and no history point is added, so the last values stay
      // in the record.
      if (r.get(UP, false)) {
        zl::message f;
        const vector<unsigned char>* link = r.find(LINK);
        // A missing link address is sent as an empty value, which replaces an older one.
        f.set(R_LINK, link ? *link : vector<unsigned char>());
        f.set(R_701, r.get(F3105, 0u));
        // One uptime reading serves both histories, so their points carry the same time.
        uint32_t up = uptime();
        addHistory(rateHistory_, up, r.get(F3104, 0u));
        addHistory(valueHistory_, up, r.get(F3102, 0u));
        f.set(R_HISTORY, rateHistory_);
        f.set(R_HISTORY2, valueHistory_);
        owner()->statusMerge(f);
      }
    }
    timer_ = zl::getRunner()->addTimer(100, [this] { poll(); });  // one second of 10 ms ticks
  });
}

// Cancels the timer and the request because their callbacks use `this`. The histories are kept, so
// polling that starts again continues them.
void Type62StatusMod::stop() {
  polling_ = false;
  if (timer_)
    if (zl::ThinRunner* r = zl::getRunner()) r->removeTimer(timer_);
  timer_ = 0;
  if (post_ != 0xffffffffu) ports_->ifaces()->cancelPost(post_);
  post_ = 0xffffffffu;
}

void Type62StatusMod::stopWatching() { stop(); }

}  // namespace brisconf
