/*
 * Runs one guest interface per provider radio as a single network with one switch and one name.
 * read rebuilds the slot list through collect, which asks the virtual guestRadio whether an
 * interface is a guest and of which radio, then fills the record. apply compares the new record
 * with the one read and either removes the guests or writes every slot again. The type-68 variant
 * reuses this and adds the key, so its validate, read and apply each handle one more field.
 */
#include "services/brisconf/mods/guest/guest_mod.h"

#include <algorithm>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/setup_mode.h"
#include "services/brisconf/mods/wireless/security_key.h"
#include "services/brisconf/wifi_key.h"

namespace brisconf {

namespace {
const zl::u32_id IF_TYPE(0x10001), RADIO(2001), MASTER(2051), PARENT(16385);
const zl::string_id NAME35(2003), NAME68(4100), KEY68(8196);
const zl::bool_id R_ON(630), R_HAS_KEY(632);
const zl::string_id R_NAME(631), R_KEY(634);
const zl::u32_array_id CLEAR(0xff0014);
const uint32_t CLEAR_KEY68 = 0x20000000u | 8196u;

// The key a record asks for: 634, or empty when 632 is false.
string recordKey(const zl::message& r) { return r.get(R_HAS_KEY, false) ? r.get(R_KEY, string()) : string(); }
}  // namespace

bool sameIds(const vector<uint32_t>& a, const vector<uint32_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

GuestMod::GuestMod(SetupMode* owner, PortsMod* provider) : Mod(owner, provider), provider_(provider) {
  watch(provider->ifaces());
}

// A missing 2001 counts as 0; a missing 2051 gives NONE, so collect skips that interface.
uint32_t GuestMod::guestRadio(const zl::message& o) const {
  if (o.get(IF_TYPE, 0u) != 35 || o.get(RADIO, 0u) != 0) return NONE;
  return o.get(MASTER, NONE);
}

// Slots follow the provider's radio order, whatever the order of the interface map. With radios
// {5, 9} and one enabled guest 12 of radio 9, guests_ becomes {NONE, 12}, the result is null
// because slot 0 is empty, and *allEnabled is false. The returned pointer refers into the
// interface map, so use it before that map changes.
const zl::message* GuestMod::collect(bool* allEnabled) {
  const vector<uint32_t>& radios = provider_->ports();
  guests_.clear();
  guests_.resize(radios.size(), NONE);
  vector<bool> enabled;
  enabled.resize(radios.size(), false);
  const zl::message* first = nullptr;
  for (const auto& e : ifaces()->objects()) {
    uint32_t radio = guestRadio(e.second);
    if (radio == NONE) continue;
    auto at = std::find(radios.begin(), radios.end(), radio);
    if (at == radios.end()) continue;
    size_t slot = size_t(at - radios.begin());
    if (guests_[slot] != NONE) continue;  // a radio's first guest is its guest
    guests_[slot] = e.first;
    enabled[slot] = !e.second.get(STD_DISABLED, false);
    if (slot == 0) first = &e.second;
  }
  // Without any radio the network counts as off, where the loop alone would leave it on.
  bool all = !radios.empty();
  for (bool on : enabled) all = all && on;
  *allEnabled = all;
  return first;
}

// A first radio named "Home" gives "Home's Guests"; a missing radio or an empty name gives
// "Guests".
string GuestMod::defaultName(zl::string_id nameField) const {
  const vector<uint32_t>& radios = provider_->ports();
  const zl::message* radio = radios.empty() ? nullptr : ifaces()->find(radios[0]);
  string name = radio ? radio->get(nameField, string()) : string();
  if (name.empty()) return "Guests";
  name += "'s Guests";
  return name;
}

// Works from the ids of the last collect, and guests_ keeps them until the next one.
void GuestMod::removeGuests(const RequestIdentity& who) {
  for (uint32_t id : guests_)
    if (id != NONE) ifaces()->removeObject(who, id, this);
}

bool GuestMod::validate(const zl::message& req, zl::message& error) {
  // A new name for a network that is to be on must be one a radio can
  // send (the name as read, a default one included, is the owner's to judge).
  const zl::message& cur = owner()->record();
  // A missing switch falls back to the record, so a name sent alone is still checked while the
  // network is on.
  if (!req.get(R_ON, cur.get(R_ON, false)) || !req.has(R_NAME)) return true;
  string name = req.get(R_NAME, string());
  if (name == cur.get(R_NAME, string()) || validNetworkName(name)) return true;
  error = zl::errorMsg(ERR_INVALID, "the guest network name must have 1-32 bytes and no control characters");
  return false;
}

void GuestMod::read(zl::message& record) {
  bool all = false;
  const zl::message* first = collect(&all);
  record.set(R_ON, all);
  record.set(R_NAME, first ? first->get(NAME35, string()) : defaultName(NAME35));
}

bool GuestMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  bool on = next.get(R_ON, false);
  string name = next.get(R_NAME, string());
  // With one of two radios lacking a guest, 630 reads false, so a request to switch on passes this
  // test and writes both slots.
  if (on == record.get(R_ON, false) && name == record.get(R_NAME, string())) return false;
  if (!on) {
    removeGuests(who);
    return true;
  }
  const vector<uint32_t> radios = provider_->ports();
  for (size_t i = 0; i < radios.size(); ++i) {
    zl::message f;
    f.set(IF_TYPE, 35u);
    f.set(MASTER, radios[i]);
    f.set(NAME35, name);
    // Written explicitly so that an existing but disabled guest comes on again.
    f.set(STD_DISABLED, false);
    // The radio list may have grown since guests_ was filled; slots beyond its end are treated as
    // having no guest.
    writeQueued(*ifaces(), who, i < guests_.size() ? guests_[i] : NONE, f);
  }
  return true;
}

uint32_t WifiGuestMod::guestRadio(const zl::message& o) const {
  if (o.get(IF_TYPE, 0u) != 68) return NONE;
  return o.get(PARENT, NONE);
}

void WifiGuestMod::addSecrets(vector<uint32_t>& tagged) const { tagged.push_back(R_KEY.tagged()); }

bool WifiGuestMod::validate(const zl::message& req, zl::message& error) {
  if (!GuestMod::validate(req, error)) return false;
  const zl::message& cur = owner()->record();
  if (!req.get(R_ON, cur.get(R_ON, false)) || !req.get(R_HAS_KEY, cur.get(R_HAS_KEY, false))) return true;
  // Turning the key on without sending one uses the key in the record, so that one is checked.
  string key = req.has(R_KEY) ? req.get(R_KEY, string()) : cur.get(R_KEY, string());
  // An empty key passes as "no key"; apply then clears the key field.
  if (key.empty() || wifiKeyValid(key)) return true;
  error = zl::errorMsg(ERR_INVALID, BAD_WIFI_KEY);
  return false;
}

// Name and key come from the first radio's guest alone; other guests count only towards 630.
void WifiGuestMod::read(zl::message& record) {
  bool all = false;
  const zl::message* first = collect(&all);
  record.set(R_ON, all);
  string key = first ? first->get(KEY68, string()) : string();
  record.set(R_NAME, first ? first->get(NAME68, string()) : defaultName(NAME68));
  record.set(R_KEY, key);
  record.set(R_HAS_KEY, !key.empty());
}

bool WifiGuestMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  bool on = next.get(R_ON, false);
  string name = next.get(R_NAME, string()), key = recordKey(next);
  // Both keys go through recordKey, so a changed 634 with 632 false is no change and causes no
  // write.
  if (on == record.get(R_ON, false) && name == record.get(R_NAME, string()) && key == recordKey(record))
    return false;
  if (!on) {
    removeGuests(who);
    return true;
  }
  const vector<uint32_t> radios = provider_->ports();
  for (size_t i = 0; i < radios.size(); ++i) {
    zl::message f;
    f.set(IF_TYPE, 68u);
    f.set(PARENT, radios[i]);
    f.set(NAME68, name);
    // Without a key the field is named in the clear list, so a key stored earlier does not stay on
    // the interface.
    if (key.empty())
      f.set(CLEAR, vector<uint32_t>{CLEAR_KEY68});
    else
      f.set(KEY68, key);
    f.set(STD_DISABLED, false);
    writeQueued(*ifaces(), who, i < guests_.size() ? guests_[i] : NONE, f);
  }
  return true;
}

}  // namespace brisconf
