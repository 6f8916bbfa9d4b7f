/*
 * Decides which set-up mode is active and when the modes are loaded. Interface changes lead to a
 * new capability bitmap, from which loadModes and modeWentDown pick a mode when the current one
 * cannot be used. Subscribers, or a get or set through ensureLoaded, load the modes; the last
 * unsubscription or a timer unloads them. Mode numbers start at 1 with 0 for none, while store
 * records start at 0, so mode 2 has its request in record 1.
 */
#include "services/brisconf/mode_manager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "services/brisconf/caps.h"
#include "services/brisconf/deployment.h"

namespace brisconf {

namespace {

// The store's directory, made when missing so the first save succeeds.
const char* storePath() {
  // mkdir makes one level at a time, so the parent comes first; a directory that already exists
  // just makes the call fail, which is ignored.
  mkdir(zl::rootPath("/zelu").c_str(), 0755);
  mkdir(zl::rootPath("/zelu/store").c_str(), 0755);
  return "/zelu/store/brisconf";
}

}  // namespace

ModeManager::ModeManager() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), store_(storePath()) {
  add_policy(CMD_CAPS, CAPS_POLICY);
  // A set changes two records: one save for both, made before the set's
  // reply leaves (the bus flushes waiting stores before every reply).
  store_.setAutoSave(false);
  if (store_.has(ACTIVE_RECORD)) {
    zl::message rec = store_.get(ACTIVE_RECORD);
    const uint32_t* stored = rec.find(zl::u32_id(1));
    // A stored 17 gives mode 18; a missing value or one from 18 up gives 0, and loadModes then
    // chooses.
    active_ = stored && *stored < MODES ? *stored + 1 : 0;
  }
  lteKit_ = isLteKit();
}

ModeManager::~ModeManager() {
  if (ifaces_) ifaces_->unlisten(&ModeManager::onInterfaces, this);
}

void ModeManager::watchInterfaces(ObjMap* ifaces) {
  ifaces_ = ifaces;
  ifaces_->listen(&ModeManager::onInterfaces, this);
  computeCaps();
}

void ModeManager::onInterfaces(void* self) { static_cast<ModeManager*>(self)->capsLater_.request(); }

void ModeManager::computeCaps() {
  // This run covers a recomputation still waiting, so that one is dropped.
  capsLater_.cancel();
  static const std::map<uint32_t, zl::message> none;
  caps_ = computeCapsOf(ifaces_ ? ifaces_->objects() : none, lteKit_);
  printf("caps=%u\n", caps_);
  fflush(stdout);
}

zl::message ModeManager::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != CMD_CAPS) return zl::Looper::cmdUnknown(req, cmd);
  zl::message reply;
  reply.set(zl::u32_id(1), caps());
  return reply;
}

}  // namespace brisconf

namespace brisconf {

namespace {

bool startsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Mode n has bit n, so bit 0 stays unused: mode 2 is 0x4.
uint32_t bit(unsigned mode) { return 1u << mode; }

}  // namespace

void ModeManager::subscriptionAdded(const zl::Subscription&) { firstSubscriber(); }
void ModeManager::subscriptionRemoved(const zl::Subscription&) { lastSubscriber(); }

void ModeManager::addMode(unsigned number, SetupMode* m) {
  if (number < 1 || number > MODES) return;
  modes_[number] = m;
  addHandler(number, m);
}

unsigned ModeManager::numberOf(SetupMode* m) const {
  for (unsigned i = 1; i <= MODES; ++i)
    if (modes_[i] == m) return i;
  return 0;
}

uint32_t ModeManager::activeWanList() const {
  SetupMode* m = mode(active_);
  return m ? m->wanList() : 0xffffffffu;
}

unsigned ModeManager::lowestOffered() const {
  for (unsigned i = 1; i <= MODES; ++i)
    if (caps_ & bit(i)) return i;
  return 0;
}

// The order of the tests is the priority: with bits 11 and 16 both set, 16 is not reached. Mode 18
// replaces 11 only while it is usable; the other choices go by capability bits and board name and
// do not check usable().
unsigned ModeManager::chooseActive() const {
  auto usable = [this](unsigned n) { return mode(n) && mode(n)->usable(); };
  if (caps_ & bit(11)) return usable(18) ? 18 : 11;
  if (caps_ & bit(16)) return 16;
  if (caps_ & bit(10)) return 10;
  if (caps_ & bit(2)) {
    const char* board = getenv("board");
    if (board && startsWith(board, kMeshBoardPrefix)) return 13;
    bool ap = false;
    if (board) {
      for (const char* name : kApBoards) ap = ap || strcmp(board, name) == 0;
      for (const char* prefix : kApPrefixes) ap = ap || startsWith(board, prefix);
      ap = ap || startsWith(board, kApLongPrefix);
    }
    if (ap && (caps_ & bit(7))) return 7;
    if (ap && (caps_ & bit(4))) return 4;
    // Bit 2 is set here, so this gives mode 1 or 2.
    return lowestOffered();
  }
  if (caps_ & bit(17)) return (caps_ & bit(15)) ? 15 : 17;
  if (caps_ & bit(12)) return 12;
  return lowestOffered();
}

void ModeManager::loadModes() {
  // Brings the bitmap up to date first, since chooseActive reads caps_ directly.
  capsLater_.now();
  blockLeave();
  // Set before the modes load, so an ensureLoaded during the loading returns at once.
  loaded_ = true;
  ObjMirror::forgetSilentServices();
  for (unsigned i = 1; i <= MODES; ++i)
    if (modes_[i]) modes_[i]->load(store_.has(i - 1) ? store_.get(i - 1) : zl::message());
  if (!(active_ && mode(active_) && mode(active_)->usable())) active_ = chooseActive();
  if (SetupMode* m = mode(active_)) m->activate();
  printf("active=%u\n", active_);
  fflush(stdout);
}

// active_ is left as it is, so the next load tries the same mode first.
void ModeManager::unloadModes() {
  if (!loaded_) return;
  loaded_ = false;
  stopUnloadTimer();
  unblockLeave();
  for (unsigned i = 1; i <= MODES; ++i)
    if (modes_[i]) modes_[i]->unload();
}

void ModeManager::stopUnloadTimer() {
  if (!unloadTimer_) return;
  runner().removeTimer(unloadTimer_);
  unloadTimer_ = 0;
}

void ModeManager::firstSubscriber() {
  // Only the step from 0 to 1 loads; later subscribers are just counted.
  if (subscribers_++ != 0) return;
  printf("FIRST SUBSCRIBER\n");
  fflush(stdout);
  stopUnloadTimer();
  if (!loaded_) loadModes();
}

void ModeManager::lastSubscriber() {
  // The count is unsigned and would wrap below 0.
  if (subscribers_ == 0) return;
  if (--subscribers_ != 0) return;
  printf("LAST UNSUBSCRIBED\n");
  fflush(stdout);
  stopUnloadTimer();
  unloadModes();
}

void ModeManager::ensureLoaded() {
  if (loaded_) return;
  // One second after a get or set the modes go idle again, unless a
  // subscriber arrived meanwhile (it stops this timer).
  unloadTimer_ = runner().addTimer(UNLOAD_TICKS, [this] {
    // Cleared first, so that stopUnloadTimer, called by unloadModes, does not remove the timer
    // that is just firing.
    unloadTimer_ = 0;
    unloadModes();
  });
  loadModes();
}

void ModeManager::setActiveMode(SetupMode* m, const zl::message& request) {
  if (!(active_ && mode(active_) == m)) {
    if (SetupMode* old = mode(active_)) old->deactivate();
    active_ = numberOf(m);
    zl::message rec;
    // A mode that was never registered has number 0, stored as 0xffffffff, which the constructor
    // reads back as no active mode.
    rec.set(zl::u32_id(1), active_ - 1);
    store_.set(ACTIVE_RECORD, rec);
  }
  if (active_) store_.set(active_ - 1, request);
  store_.flushSoon();
}

// Takes the lowest offered mode that is usable, or else the highest one offered. The choice is not
// stored, so a restarted process begins with the last mode that was set.
void ModeManager::modeWentDown(SetupMode* m) {
  if (!active_ || mode(active_) != m) return;
  capsLater_.now();
  unsigned old = active_;
  active_ = 0;
  for (unsigned i = 1; i <= MODES && !active_; ++i)
    if ((caps_ & bit(i)) && mode(i) && mode(i)->usable()) active_ = i;
  if (!active_)
    for (unsigned i = MODES; i >= 1 && !active_; --i)
      if (caps_ & bit(i)) active_ = i;
  if (SetupMode* n = mode(active_)) n->activate();
  printf("modeWentDown %u new=%u\n", old, active_);
  fflush(stdout);
}

}  // namespace brisconf
