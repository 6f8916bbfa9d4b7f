/*
 * Keeps three conditions on shared settings objects. In each module read() judges the condition
 * from the object and stores the result in usable_; apply() returns at once while it holds, and
 * otherwise posts the fields that meet it. The flag and list modules need opposite values of field
 * 3, so on one object they are never both usable.
 */
#include "services/brisconf/mods/wireless/service88_mods.h"

#include "services/brisconf/mods/wireless/radio.h"

namespace brisconf {

namespace {
const zl::bool_id TWINS_ON(3), ENABLE(1);
const zl::u32_array_id RADIOS(1), F4(4);
const zl::u32_id BRIDGE(5);
}  // namespace

Service88FlagMod::Service88FlagMod(SetupMode* owner, ObjHolder* settings24) : Mod(owner), settings_(settings24) {
  watch(settings24);
}

void Service88FlagMod::read(zl::message&) { usable_ = !settings_->object().get(TWINS_ON, false); }

bool Service88FlagMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  if (usable_) return false;
  zl::message f;
  f.set(TWINS_ON, false);
  // usable_ is not touched here; it changes only when read() sees the object again.
  settings_->postSet(who, f, this);
  return true;
}

Service88ListMod::Service88ListMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, ObjHolder* settings24)
    : Mod(owner, ports), ports_(ports), bridge_(bridge), settings_(settings24) {
  watch(settings24);
}

void Service88ListMod::read(zl::message&) {
  const vector<uint32_t>* list = settings_->object().find(RADIOS);
  usable_ = settings_->object().get(TWINS_ON, false) && list && !list->empty();
}

bool Service88ListMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  if (usable_) return false;
  vector<uint32_t> list = ports_->ports();
  // Longer lists are cut to the first radio of each kind: with 10 and 11 in group 1 and 12 outside
  // it, {10, 11, 12} becomes {12, 10}. A radio missing from the mirror counts as outside group 1.
  // If only one kind is found, the first two entries are taken.
  if (list.size() > 2) {
    uint32_t other = radio::NONE, first1 = radio::NONE;
    for (uint32_t id : list) {
      const zl::message* o = ports_->ifaces()->find(id);
      bool g1 = o && radio::group1(*o);
      if (g1 && first1 == radio::NONE) first1 = id;
      if (!g1 && other == radio::NONE) other = id;
    }
    if (other != radio::NONE && first1 != radio::NONE)
      list = vector<uint32_t>{other, first1};
    else
      list = vector<uint32_t>{list[0], list[1]};
  }
  zl::message f;
  f.set(TWINS_ON, true);
  f.set(RADIOS, list);
  f.set(F4, vector<uint32_t>());
  f.set(BRIDGE, bridge_->bridgeId());
  settings_->postSet(who, f, this);
  return true;
}

Service88EnableMod::Service88EnableMod(SetupMode* owner, ObjHolder* settings155)
    : Mod(owner), settings_(settings155) {
  watch(settings155);
}

// A missing field 1 counts as off, so apply() writes it.
void Service88EnableMod::read(zl::message&) { usable_ = settings_->object().get(ENABLE, false); }

bool Service88EnableMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  if (usable_) return false;
  zl::message f;
  f.set(ENABLE, true);
  settings_->postSet(who, f, this);
  return true;
}

}  // namespace brisconf
