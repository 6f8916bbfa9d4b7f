#include "services/brisconf/setup_mode.h"

#include <algorithm>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/mirror/objmap.h"
#include "services/brisconf/mod.h"

namespace brisconf {

namespace {

// Refused queued writes of a module become note lines of its mode (every
// write of a module names the module as its writer).
void refusalToMode(void* writer, const string& note) { static_cast<Mod*>(writer)->owner()->addFailureNote(note); }

// The modes with stale modules (refreshLater reads them again).
vector<SetupMode*>& staleModes() {
  static vector<SetupMode*> modes;
  return modes;
}

}  // namespace

// Never destroyed: a mode that goes at exit may still forget its refresh.
zl::LaterCall& SetupMode::refreshLater() {
  static zl::LaterCall* call = new zl::LaterCall(&SetupMode::refreshAllStale, REFRESH_TICKS);
  return *call;
}

void SetupMode::forgetStale() {
  vector<SetupMode*>& list = staleModes();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (list.empty()) refreshLater().cancel();
}

SetupMode::SetupMode(ModeHost* host) : host_(host) {
  for (unsigned cmd : {3u, 4u, 6u, 1u, 2u, 9u}) add_policy(cmd, MODE_POLICY);
  ObjMirror::setRefusalSink(&refusalToMode);
}

SetupMode::~SetupMode() { forgetStale(); }

void SetupMode::handleCmd(const zl::message& msg, unsigned cmd) {
  refreshStale();
  for (Mod* m : modules_)
    if (m->handleCommand(msg, cmd)) return;
  const vector<uint32_t>* from = msg.find(SYS_FROM);
  if (cmd == CMD_SET && from && !from->empty() && (*from)[0] != path()[0]) {
    // The set's writes leave with the end of this read; its reply (and the
    // store's save, which the reply waits for) follows on the next pass,
    // so the owners work on the writes while the store is saved. A request
    // of this process itself (served inside its exchange) is answered at
    // once.
    laterReplies_.push_back(LaterReply{msg, cmdSet(msg)});
    replyLater_.request();
    return;
  }
  zl::Handler::handleCmd(msg, cmd);
}

void SetupMode::sendLaterReplies() {
  vector<LaterReply> replies;
  replies.swap(laterReplies_);
  for (LaterReply& r : replies) replyMessage(r.request, r.reply);
}

zl::message SetupMode::getObject(unsigned) {
  vector<string> notes;
  for (Mod* m : modules_) m->addNotes(notes);
  for (const string& n : failureNotes_) notes.push_back(n);
  record_.remove(STD_NOTES);
  if (!notes.empty()) record_.set(STD_NOTES, notes);
  return record_;
}

zl::message SetupMode::cmdGet(const zl::message&) {
  host_->ensureLoaded();
  return getObject(0xffffffffu);
}

zl::message SetupMode::cmdSet(const zl::message& req) {
  host_->ensureLoaded();
  for (Mod* m : modules_) {
    zl::message error;
    if (!m->validate(req, error)) return error;
  }
  active_ = true;
  failureNotes_.clear();
  writeFailed_ = false;
  writeError_ = string();

  zl::message cleaned = req;
  zl::cleanSys(cleaned);
  for (Mod* m : modules_) m->adjust(record_, cleaned);
  setHook(record_, cleaned);
  lastRequest_ = cleaned;
  vector<uint32_t> secrets;
  for (Mod* m : modules_) m->addSecrets(secrets);
  for (uint32_t tagged : secrets) lastRequest_.remove(tagged);
  RequestIdentity who = RequestIdentity::from(req);
  zl::message newRecord = record_;
  newRecord.merge(cleaned);
  newRecord.set(STD_DISABLED, !active_);

  for (Mod* m : modules_) m->changed = false;
  applying_ = true;
  for (Mod* m : modules_) {
    if (!m->changed)
      for (Mod* d : m->dependents())
        if (d->changed) m->changed = true;
    if (m->apply(who, record_, newRecord)) m->changed = true;
    if (m->changed) m->read(record_);
  }
  applying_ = false;
  // Every change is made: what is queued leaves now.
  ObjMap::flushAllPending();
  record_.set(STD_DISABLED, !active_);
  conditionCheck();
  notifyChange(0xffffffffu);
  host_->setActiveMode(this, lastRequest_);
  if (writeFailed_) return zl::errorMsg(ERR_FAILED, writeError_);
  return zl::message();
}

void SetupMode::writeFailed(const string& text) {
  // The first refusal names the reply; the transaction goes on.
  if (!writeFailed_) writeError_ = text;
  writeFailed_ = true;
}

void SetupMode::subscriptionAdded(const zl::Subscription&) {
  if (subscribers_++ == 0) {
    for (Mod* m : modules_) m->onFirstSubscriber();
    host_->firstSubscriber();
  }
}

void SetupMode::subscriptionRemoved(const zl::Subscription&) {
  if (subscribers_ == 0) return;
  if (--subscribers_ == 0) host_->lastSubscriber();
}

void SetupMode::setHook(const zl::message&, zl::message&) {}
uint32_t SetupMode::wanList() const { return 0xffffffffu; }

void SetupMode::statusMerge(const zl::message& fields) {
  refreshStale();
  record_.merge(fields);
  notifyChange(0xffffffffu);
}

void SetupMode::activate() {
  refreshStale();
  if (active_) return;
  active_ = true;
  record_.set(STD_DISABLED, false);
  notifyChange(0xffffffffu);
}

void SetupMode::deactivate() {
  // Stale modules are left for their refresh, which announces the record
  // again.
  if (!active_) return;
  active_ = false;
  record_.set(STD_DISABLED, true);
  notifyChange(0xffffffffu);
}

void SetupMode::onMirror(void* module) {
  Mod* m = static_cast<Mod*>(module);
  SetupMode* mode = m->owner();
  if (mode->applying_) return;
  mode->markStale(m);
}

void SetupMode::markStale(Mod* m) {
  m->stale = true;
  if (stale_) return;
  stale_ = true;
  staleModes().push_back(this);
  refreshLater().request();
}

void SetupMode::refreshAllStale() {
  vector<SetupMode*> modes;
  modes.swap(staleModes());
  for (SetupMode* mode : modes) mode->refreshStale();
}

void SetupMode::refreshStale() {
  if (!stale_ || refreshing_) return;
  refreshing_ = true;
  stale_ = false;
  forgetStale();
  // A module's dependents come after it: one walk in module order reads
  // every stale module and the ones built on it once, each after its bases.
  for (Mod* m : modules_) {
    if (!m->stale) continue;
    m->stale = false;
    for (Mod* d : m->dependents()) d->stale = true;
    m->read(record_);
  }
  refreshing_ = false;
  conditionCheck();
  notifyChange(0xffffffffu);
}

bool SetupMode::usable() {
  refreshStale();
  for (Mod* m : conditions_)
    if (!m->isUsable()) return false;
  return true;
}

void SetupMode::conditionCheck() {
  if (!active_) return;
  for (Mod* m : conditions_) {
    if (m->isUsable()) continue;
    active_ = false;
    host_->modeWentDown(this);
    record_.set(STD_DISABLED, true);
    return;
  }
}

void SetupMode::load(const zl::message& stored) {
  record_ = stored;
  zl::cleanSys(record_);
  lastRequest_ = record_;
  record_.set(STD_DISABLED, !active_);
  for (Mod* m : modules_) {
    for (ObjMirror* t : m->watched()) t->listen(&SetupMode::onMirror, m);
    m->stale = false;
    m->read(record_);
  }
  conditionCheck();
}

void SetupMode::unload() {
  stale_ = false;
  forgetStale();
  for (Mod* m : modules_) {
    m->stale = false;
    for (ObjMirror* t : m->watched()) t->unlisten(&SetupMode::onMirror, m);
    m->stopWatching();
  }
}

}  // namespace brisconf
