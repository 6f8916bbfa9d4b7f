/*
 * Polls the first radio's status while it is an enabled station and merges each answer into the
 * mode's status. read() starts and stops the loop; after that each reply sets the timer for the
 * next poll, so a request and a timer are not pending together. stop() ends either one.
 */
#include "services/brisconf/mods/wireless/station_status_mod.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/handlers/client_monitor.h"
#include "services/brisconf/mods/wireless/radio.h"
#include "services/brisconf/setup_mode.h"

namespace brisconf {

namespace {
const zl::raw_id R_PEER(202), PEER(3104);
const zl::u32_array_id R_HISTORY(800);
const zl::u32_id RATE(3105), SIGNAL(3140), F3108(3108), R_209(209);
// Status field -> record field, copied as they are.
const unsigned kCopied[][2] = {{3100, 210}, {3103, 203}, {3105, 204}, {3140, 205},
                               {3145, 207}, {3146, 206}, {3158, 208}};
const unsigned NO_POST = 0xffffffffu;
}  // namespace

StationStatusMod::StationStatusMod(SetupMode* owner, PortsMod* ports) : Mod(owner, ports), ports_(ports) {
  watch(ports->ifaces());
}

StationStatusMod::~StationStatusMod() { stop(); }

bool StationStatusMod::apply(const RequestIdentity&, const zl::message&, const zl::message&) { return false; }

void StationStatusMod::read(zl::message& record) {
  // Updated even while polling, so a running loop asks about a new first radio from its next poll
  // on.
  radio_ = ports_->ports().empty() ? radio::NONE : ports_->ports()[0];
  const zl::message* o = ports_->ifaces()->find(radio_);
  if (o && radio::enabled(*o) && radio::stationGroup(o->get(radio::MODE, 0u))) {
    // Without this check every read() would start another loop beside the running one.
    if (!polling_) {
      polling_ = true;
      poll();
    }
    return;
  }
  stop();
  history_.clear();
  record.set(R_HISTORY, history_);
  record.set(R_PEER, vector<unsigned char>{0, 0, 0, 0, 0, 0});
}

void StationStatusMod::poll() {
  // The timer that led here has fired, so its id must not be left for stop() to remove.
  timer_ = 0;
  ObjMap* ifaces = ports_->ifaces();
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>(ifaces->ownerPath().begin(), ifaces->ownerPath().end()));
  q.set(SYS_CMD, CMD_GETOBJ);
  q.set(STD_FLAGS, 2u);
  q.set(STD_ID, radio_);
  post_ = ifaces->postMessage(q, ObjMirror::TIMEOUT_MS, [this](const zl::message& r) { onReply(r); });
}

void StationStatusMod::onReply(const zl::message& r) {
  post_ = NO_POST;
  if (!zl::isError(r)) {
    if (r.has(RATE)) {
      history_.push_back(uptime());
      history_.push_back(r.get(RATE, 0u));
      history_.push_back(r.get(SIGNAL, 0u));
      size_t max = HISTORY_BYTES / sizeof(uint32_t);
      // A sample is three numbers (time, rate, signal), so three are dropped to keep the list
      // aligned. With a limit of 6, a third sample makes 9 and the oldest goes.
      if (history_.size() > max) history_.erase(history_.begin(), history_.begin() + 3);
    }
    zl::message f;
    if (const vector<unsigned char>* peer = r.find(PEER)) f.set(R_PEER, *peer);
    // A field the reply lacks is written as 0, so the value of an earlier poll does not remain.
    for (const auto& c : kCopied) f.set(zl::u32_id(c[1]), r.get(zl::u32_id(c[0]), 0u));
    f.set(R_209, r.get(F3108, radio::NONE));
    f.set(R_HISTORY, history_);
    owner()->statusMerge(f);
  }
  // Set after an error reply too, so one failed query does not end the polling.
  timer_ = zl::getRunner()->addTimer(POLL_TICKS, [this] { poll(); });
}

// Both callbacks capture this, so the destructor relies on the timer and the request being
// cancelled here. Repeated calls do nothing more, as both ids are reset.
void StationStatusMod::stop() {
  polling_ = false;
  if (timer_)
    if (zl::ThinRunner* r = zl::getRunner()) r->removeTimer(timer_);
  timer_ = 0;
  if (post_ != NO_POST) ports_->ifaces()->cancelPost(post_);
  post_ = NO_POST;
}

// Since polling_ is cleared, a later read() can start the loop again.
void StationStatusMod::stopWatching() { stop(); }

}  // namespace brisconf
