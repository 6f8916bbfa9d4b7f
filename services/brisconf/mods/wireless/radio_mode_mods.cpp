/*
 * Switches wireless radios into a station or access-point role. In each module read() judges the
 * current interface rows and caches the outcome, and apply() writes the fields that bring the
 * radios into the wanted role. The station module and the single access-point module work on the
 * first listed port only, while the other two go through the whole port list. Those two also force
 * the bridge state in the request to 1 through adjust(), and they treat bridged mode as not
 * usable.
 */
#include "services/brisconf/mods/wireless/radio_mode_mods.h"

#include "platform/qmsg/keys.h"
#include "services/brisconf/mods/wireless/radio.h"

namespace brisconf {

namespace {
const zl::u32_id R_STATION(803), R_BRIDGE_STATE(1);
const zl::u32_id CHANNEL_WIDTH(2075), CHANNEL_MODE(2274), F16386(16386);
const zl::u32_id F6002(0x6002), F6003(0x6003);
const zl::message_array_id F6000(0x6000);

// NONE stands for an empty port list; callers look the id up and handle a missing row.
uint32_t firstRadio(const PortsMod* ports) { return ports->ports().empty() ? radio::NONE : ports->ports()[0]; }
bool plainWidth(uint32_t w) { return w == 0 || (w >= 101 && w <= 117); }
}  // namespace

StationModeMod::StationModeMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, Variant v)
    : Mod(owner, ports), ports_(ports), bridge_(bridge), variant_(v) {
  watch(ports->ifaces());
}

// The narrower variant leaves out modes 0 and 9, which stationGroup() accepts.
bool StationModeMod::accepts(uint32_t mode) const {
  if (variant_ == ANY_STATION) return radio::stationGroup(mode);
  return mode == 6 || mode == 8 || mode == 10;
}

void StationModeMod::read(zl::message& record) {
  radio_ = firstRadio(ports_);
  const zl::message* o = ports_->ifaces()->find(radio_);
  mode_ = o ? o->get(radio::MODE, 0u) : 0u;
  // The row has to be tested as well as the mode, because a missing radio gives mode 0 and
  // ANY_STATION accepts 0.
  usable_ = o && accepts(mode_);
  record.set(R_STATION, o && radio::enabled(*o) && usable_ ? 1u : 0u);
}

bool StationModeMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message&) {
  const zl::message* o = ports_->ifaces()->find(radio_);
  if (!o) return false;
  // With ANY_STATION, modes 6 and 10 are kept and others become 8 in bridged mode or 0 outside it,
  // so mode 1 turns into 0 on a router. A null bridge_ counts as not bridged. The other variant
  // keeps an accepted mode and otherwise uses 10.
  uint32_t target;
  if (variant_ == ANY_STATION)
    target = mode_ == 6 || mode_ == 10 ? mode_ : bridge_ && bridge_->bridged() ? 8u : 0u;
  else
    target = accepts(mode_) ? mode_ : 10u;
  // A radio already in the target mode is left alone, even if it is disabled.
  if (target == mode_) return false;
  // This write does not enable a radio: STD_DISABLED is either set to true or left out.
  zl::message f;
  f.set(radio::MODE, target);
  // A radio that was a working station of the active mode stays on.
  if (!(!record.get(STD_DISABLED, false) && record.get(R_STATION, 0u) == 1)) f.set(STD_DISABLED, true);
  writeQueued(*ports_->ifaces(), who, radio_, f);
  return true;
}

ApModeMod::ApModeMod(SetupMode* owner, PortsMod* ports, Variant v) : Mod(owner, ports), ports_(ports), variant_(v) {
  watch(ports->ifaces());
}

void ApModeMod::read(zl::message&) {
  radio_ = firstRadio(ports_);
  const zl::message* o = ports_->ifaces()->find(radio_);
  uint32_t mode = o ? o->get(radio::MODE, 0u) : 0u;
  // Modes 1 and 5 satisfy both variants, and mode 2 only AP_BRIDGE. An enabled radio in mode 1
  // therefore stays there under AP_BRIDGE, although apply() would write 2 to an unsuitable one.
  usable_ = o && radio::enabled(*o) && (mode == 1 || mode == 5 || (variant_ == AP_BRIDGE && mode == 2));
}

bool ApModeMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  if (usable_ || !ports_->ifaces()->find(radio_)) return false;
  zl::message f;
  f.set(STD_DISABLED, false);
  f.set(radio::MODE, variant_ == AP ? 1u : 2u);
  writeQueued(*ports_->ifaces(), who, radio_, f);
  return true;
}

ApRadiosMod::ApRadiosMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, bool dual)
    : Mod(owner, ports), ports_(ports), bridge_(bridge), dual_(dual) {
  watch(ports->ifaces());
}

void ApRadiosMod::adjust(const zl::message&, zl::message& request) { request.set(R_BRIDGE_STATE, 1u); }

void ApRadiosMod::read(zl::message&) {
  seen1_ = seen2_ = false;
  // Both flags are still false here, so isUsable() gives false for the single and the dual variant
  // alike.
  if (bridge_ && bridge_->bridged()) return;
  for (uint32_t id : ports_->ports()) {
    const zl::message* o = ports_->ifaces()->find(id);
    if (!o || !radio::enabled(*o) || !radio::apGroup(o->get(radio::MODE, 0u))) continue;
    uint32_t mode = o->get(CHANNEL_MODE, 0u);
    // An enabled access point is still passed over if its width or channel mode is out of range.
    // apply() resets these same two fields.
    if (!plainWidth(o->get(CHANNEL_WIDTH, 0u)) || (mode >= 3 && mode <= 6)) continue;
    (radio::group1(*o) ? seen1_ : seen2_) = true;
  }
}

// Dual needs a radio in both groups. Single needs exactly one group, so two radios of the same
// group pass but one of each does not.
bool ApRadiosMod::isUsable() const { return dual_ ? seen1_ && seen2_ : seen1_ != seen2_; }

// Rewrites each listed radio that has a row, without comparing old values, and reports a change
// even if there was none to write.
bool ApRadiosMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  for (uint32_t id : ports_->ports()) {
    const zl::message* o = ports_->ifaces()->find(id);
    if (!o) continue;
    zl::message f;
    f.set(STD_DISABLED, false);
    f.set(radio::MODE, 1u);
    f.set(CHANNEL_MODE, 2u);
    // A width that read() would accept is kept; any other is reset to 0.
    if (!plainWidth(o->get(CHANNEL_WIDTH, 0u))) f.set(CHANNEL_WIDTH, 0u);
    writeQueued(*ports_->ifaces(), who, id, f);
  }
  return true;
}

WifiApRadiosMod::WifiApRadiosMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, bool dual)
    : Mod(owner, ports), ports_(ports), bridge_(bridge), dual_(dual) {
  watch(ports->wifiRadios());
  watch(ports->ifaces());
}

void WifiApRadiosMod::adjust(const zl::message&, zl::message& request) { request.set(R_BRIDGE_STATE, 1u); }

void WifiApRadiosMod::read(zl::message&) {
  seenCapable_ = seenOther_ = false;
  if (bridge_ && bridge_->bridged()) return;
  for (uint32_t id : ports_->ports()) {
    const zl::message* o = ports_->ifaces()->find(id);
    // A non-zero F16386 rules the radio out, and apply() sets that field to 0.
    if (!o || !radio::enabled(*o) || o->get(F16386, 0u) != 0) continue;
    (ports_->capable(*o) ? seenCapable_ : seenOther_) = true;
  }
}

// Single use needs exactly one of the two kinds, so a capable radio next to another one counts
// only as dual.
bool WifiApRadiosMod::isUsable() const {
  return dual_ ? seenCapable_ && seenOther_ : seenCapable_ != seenOther_;
}

bool WifiApRadiosMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  for (uint32_t id : ports_->ports()) {
    if (!ports_->ifaces()->find(id)) continue;
    zl::message f;
    f.set(STD_DISABLED, false);
    f.set(F16386, 0u);
    // SYS_DROP names fields to take out of the row, so earlier values of these three do not remain
    // beside the new settings.
    f.set(SYS_DROP, vector<uint32_t>{F6002.tagged(), F6003.tagged(), F6000.tagged()});
    writeQueued(*ports_->ifaces(), who, id, f);
  }
  return true;
}

}  // namespace brisconf
