/*
 * Handles the LTE interface in two parts. LteMod reads name, APN and antenna from the interface,
 * its first profile and the settings object, and writes changes back to these three places.
 * LteStatusMod writes nothing to them: while the interface exists it polls it and the settings in
 * a loop and merges the answers into the owner's status. Its read starts and stops that loop, and
 * stop cancels whatever is still pending.
 */
#include "services/brisconf/mods/lte_mod.h"

#include <stdlib.h>
#include <string.h>

#include "platform/qmsg/boarddata.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/caps.h"
#include "services/brisconf/deployment.h"
#include "services/brisconf/setup_mode.h"

namespace brisconf {

namespace {
const zl::u32_id R_ID(906), R_ANTENNA(902), ANTENNA(6), SETTINGS_100(100), R_903(903);
const zl::string_id R_NAME(900), R_APN(901), NAME(1006), APN(12);
const zl::bool_id R_SWITCH(904), R_1040(905), R_SWITCH_SET(907), F1040(1040);
const zl::u32_array_id PROFILES(1029);

struct Board {
  bool antenna = false;
  bool notTwo = false;
};

// Worked out once, on the first call, and kept for the life of the process. On a listed board the
// parameter value "2" gives antenna true and notTwo false; "0" makes both false.
const Board& board() {
  static const Board b = [] {
    Board r;
    const char* name = getenv("board");
    bool listed = false;
    if (name)
      for (const char* code : kAntennaSwitchBoards) listed = listed || strcmp(name, code) == 0;
    string dflt = getDefconfParam("ExternalAntennaSwitch");
    r.antenna = listed && dflt != "0";
    r.notTwo = r.antenna && dflt != "2";
    return r;
  }();
  return b;
}
}  // namespace

bool hasAntennaSwitch() { return board().antenna; }

LteMod::LteMod(SetupMode* owner, PortsMod* ports, ObjMap* profiles, ObjHolder* settings)
    : Mod(owner, ports), ports_(ports), profiles_(profiles), settings_(settings) {
  watch(ports->ifaces());
  watch(profiles);
  watch(settings);
}

bool LteMod::validate(const zl::message&, zl::message& error) {
  if (ports_->type58() != PortsMod::NONE) return true;
  error = zl::errorMsg(ERR_FAILED, "LTE Interface is not ready!");
  return false;
}

// On an LTE kit this holds even before the interface appears; until then validate refuses
// requests.
bool LteMod::isUsable() const { return ports_->type58() != PortsMod::NONE || isLteKit(); }

void LteMod::addNotes(vector<string>& notes) {
  for (const string& n : notes_) notes.push_back(n);
}

void LteMod::read(zl::message& record) {
  const zl::message* lte = ports_->ifaces()->find(ports_->type58());
  profile_ = PortsMod::NONE;
  if (lte) {
    record.set(R_ID, ports_->type58());
    record.set(R_NAME, lte->get(NAME, string()));
    record.set(R_1040, lte->get(F1040, false));
    const vector<uint32_t>* ids = lte->find(PROFILES);
    // Just the first profile of the interface counts for the APN shown.
    if (ids && !ids->empty()) profile_ = (*ids)[0];
    notes_ = lte->get(STD_NOTES, vector<string>());
    if (const zl::message* p = profiles_->find(profile_)) record.set(R_APN, p->get(APN, string()));
  }
  // Boards without the switch report a fixed 4 and ignore the stored setting.
  record.set(R_ANTENNA, board().antenna ? settings_->object().get(ANTENNA, 0u) : 4u);
  record.set(R_SWITCH, board().antenna);
  record.set(R_SWITCH_SET, board().notTwo);
}

bool LteMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  uint32_t lte = ports_->type58();
  if (lte == PortsMod::NONE) return false;
  string name = next.get(R_NAME, string()), apn = next.get(R_APN, string());
  uint32_t antenna = next.get(R_ANTENNA, 0u);
  if (name == record.get(R_NAME, string()) && apn == record.get(R_APN, string()) &&
      antenna == record.get(R_ANTENNA, 0u))
    return false;
  // Stays NONE while the APN is unchanged, and the interface's profile list is then not written.
  uint32_t profile = PortsMod::NONE;
  if (apn != record.get(R_APN, string())) {
    // An existing profile with the APN is reused. With profiles 1 "internet" and 2 "iot", asking
    // for "iot" sets the interface's list to {2}, while "corp" adds a profile.
    for (const auto& e : profiles_->objects())
      if (e.second.get(APN, string()) == apn) {
        profile = e.first;
        break;
      }
    if (profile == PortsMod::NONE) {
      zl::message p;
      if (!profiles_->objects().empty()) {
        // A new profile starts as a copy of the first, so its other settings carry over; the id is
        // removed because it belongs to the original.
        p = profiles_->objects().begin()->second;
        p.remove(STD_ID);
      }
      p.set(STD_NAME, apn);
      p.set(APN, apn);
      profile = writeQueued(*profiles_, who, PortsMod::NONE, p);
    }
  }
  zl::message f;
  f.set(NAME, name);
  // Replaces the whole list, so the chosen profile becomes the only one.
  if (profile != PortsMod::NONE) f.set(PROFILES, vector<uint32_t>{profile});
  writeQueued(*ports_->ifaces(), who, lte, f);
  zl::message s;
  s.set(ANTENNA, antenna);
  settings_->postSet(who, s, this);
  return true;
}

LteStatusMod::LteStatusMod(SetupMode* owner, PortsMod* ports, ObjHolder* settings)
    : Mod(owner, ports), ports_(ports), settings_(settings) {}

LteStatusMod::~LteStatusMod() { stop(); }

bool LteStatusMod::apply(const RequestIdentity&, const zl::message&, const zl::message&) { return false; }

void LteStatusMod::read(zl::message&) {
  if (ports_->type58() == PortsMod::NONE) {
    stop();
    return;
  }
  // read can run many times; the flag keeps a second loop from starting beside the first.
  if (!polling_) {
    polling_ = true;
    poll();
  }
}

// One round asks for the interface, merges the reply and sets a timer, which asks for the settings
// and starts the next round. The next request is thus sent only after the previous one was
// answered or failed.
void LteStatusMod::poll() {
  timer_ = 0;
  ObjMap* ifaces = ports_->ifaces();
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>(ifaces->ownerPath().begin(), ifaces->ownerPath().end()));
  q.set(SYS_CMD, CMD_GETOBJ);
  q.set(STD_ID, ports_->type58());
  q.set(STD_FLAGS, 7u);
  statusPost_ = ifaces->postMessage(q, ObjMirror::TIMEOUT_MS, [this](const zl::message& r) {
    // This request is finished, so stop must not cancel its id any more.
    statusPost_ = 0xffffffffu;
    // An error skips the merge but not the timer, so polling goes on after a failed request.
    if (!zl::isError(r)) {
      zl::message f;
      static const unsigned kStrings[][2] = {{1000, 7}, {1001, 9}, {1002, 29}, {1010, 16}, {1011, 59}};
      static const unsigned kNumbers[][2] = {{1004, 25}, {1005, 26}, {1006, 27}, {1013, 72}, {1014, 73}};
      static const unsigned kSigned[][2] = {{1007, 28}, {1008, 49}, {1009, 41}, {1012, 74}};
      // Each pair is {status field, interface field}: {1000, 7} copies string 7 to field 1000.
      // Missing strings become empty and missing numbers 0; the signed ones become 0x80000000, so
      // that a real 0 can be told from no value.
      for (const auto& m : kStrings) f.set(zl::string_id(m[0]), r.get(zl::string_id(m[1]), string()));
      for (const auto& m : kNumbers) f.set(zl::u32_id(m[0]), r.get(zl::u32_id(m[1]), 0u));
      for (const auto& m : kSigned) f.set(zl::u32_id(m[0]), r.get(zl::u32_id(m[1]), 0x80000000u));
      owner()->statusMerge(f);
    }
    // If stop ran during the merge, no new timer may be set.
    if (!polling_) return;
    timer_ = zl::getRunner()->addTimer(100, [this] {
      timer_ = 0;
      zl::message g;
      g.set(SYS_TO, vector<uint32_t>(settings_->ownerPath().begin(), settings_->ownerPath().end()));
      g.set(SYS_CMD, CMD_GET);
      settingsPost_ = settings_->postMessage(g, ObjMirror::TIMEOUT_MS, [this](const zl::message& s) {
        settingsPost_ = 0xffffffffu;
        // After an error field 903 is not merged, so the status gets no false 0.
        if (zl::isError(s)) return;
        zl::message f;
        f.set(R_903, s.get(SETTINGS_100, 0u));
        owner()->statusMerge(f);
      });
      poll();
    });
  });
}

// The timer and both replies call back into this object, so they must be cancelled before it goes
// away. Resetting the ids afterwards lets stop run again without effect, as happens when the
// destructor follows stopWatching.
void LteStatusMod::stop() {
  polling_ = false;
  if (timer_)
    if (zl::ThinRunner* r = zl::getRunner()) r->removeTimer(timer_);
  timer_ = 0;
  if (statusPost_ != 0xffffffffu) ports_->ifaces()->cancelPost(statusPost_);
  if (settingsPost_ != 0xffffffffu) settings_->cancelPost(settingsPost_);
  statusPost_ = settingsPost_ = 0xffffffffu;
}

void LteStatusMod::stopWatching() { stop(); }

}  // namespace brisconf
