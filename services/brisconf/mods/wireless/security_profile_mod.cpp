/*
 * Turns the security fields of a mode's record into one profile shared by its radios, and back.
 * read() keeps the radio list and the first radio's profile id, and apply() works against that
 * state, so it depends on an earlier read(). Both go through the virtual load() and store(), which
 * lets a variant change its record fields without touching the write logic. apply() writes the
 * profile before the radios because they need the id which that write returns.
 */
#include "services/brisconf/mods/wireless/security_profile_mod.h"

#include "platform/qmsg/errors.h"
#include "services/brisconf/mods/wireless/radio.h"
#include "services/brisconf/mods/wireless/security_key.h"
#include "services/brisconf/setup_mode.h"
#include "services/brisconf/wifi_key.h"

namespace brisconf {

namespace {
// Security-profile fields ([88,14]).
const zl::string_id P_NAME(2), P_KEY(4), P_KEY2(21);
const zl::u32_id P_MODE(3), P_AUTH(20), P_CIPHERS(6), P_CIPHERS2(5);
// A radio's profile.
const zl::u32_id R_PROFILE(2225);
// The key of a type-61 twin.
const zl::string_id TWIN_KEY(8196);
// Record fields.
const zl::u32_id AUTH(609), CIPHERS(610);
const zl::string_id KEY(611);
const zl::bool_id SWITCHED_ON(622);

const uint32_t KEYED = 3, DEFAULT_CIPHERS = 8;
}  // namespace

SecurityProfileMod::SecurityProfileMod(SetupMode* owner, PortsMod* ports, ObjMap* type61, ObjHolder* settings88,
                                       ObjMap* profiles)
    : SecurityProfileMod(owner, ports, [ports] { return ports->ports(); }, ports->ifaces(), type61, settings88,
                         profiles) {}

SecurityProfileMod::SecurityProfileMod(SetupMode* owner, Mod* base, PortSource radios, ObjMap* ifaces,
                                       ObjMap* type61, ObjHolder* settings88, ObjMap* profiles)
    : Mod(owner, base),
      profiles_(profiles),
      radios_(radios),
      ifaces_(ifaces),
      type61_(type61),
      settings88_(settings88) {
  watch(ifaces);
  watch(type61);
  watch(profiles);
  // Whether the radios have twins at all.
  if (settings88) watch(settings88);
}

uint32_t SecurityProfileMod::keyField() const { return KEY.tagged(); }

void SecurityProfileMod::addSecrets(vector<uint32_t>& tagged) const { tagged.push_back(keyField()); }

bool SecurityProfileMod::validate(const zl::message& req, zl::message& error) {
  const zl::field* key = req.findTagged(keyField());
  if (key && key->type() == zl::TYPE_STRING) {
    const string& k = *key->as<zl::TYPE_STRING>();
    // An empty key is let through here; whether it is acceptable depends on the merged record
    // below.
    if (!k.empty() && !wifiKeyValid(k)) {
      error = zl::errorMsg(ERR_INVALID, BAD_WIFI_KEY);
      return false;
    }
  }
  // A request that changes the security, over the current record: keyed
  // security needs a key. (What the owner holds already is not the
  // request's fault: a set of other fields goes through.)
  if (!key && !load(req).present) return true;
  // Merging lets a partial request be judged as a whole: emptying only field 611 over a record
  // with auth bits 2 gives keyed without a key, and is refused.
  zl::message effective = owner()->record();
  effective.merge(req);
  Security s = load(effective);
  if (s.present && (s.auth & KEYED) && s.key.empty()) {
    error = zl::errorMsg(ERR_INVALID, "Wi-Fi security needs a key");
    return false;
  }
  return true;
}

// Order counts as well as content: {1, 2} against {2, 1} is a change, since the first radio is the
// one whose profile read() follows.
bool SecurityProfileMod::sameRadios(const vector<uint32_t>& now) const {
  if (now.size() != readRadios_.size()) return false;
  for (size_t i = 0; i < now.size(); ++i)
    if (now[i] != readRadios_[i]) return false;
  return true;
}

void SecurityProfileMod::read(zl::message& record) {
  readRadios_ = radios_();
  profile_ = NONE;
  const zl::message* first = readRadios_.empty() ? nullptr : ifaces_->find(readRadios_[0]);
  if (first) profile_ = first->get(R_PROFILE, uint32_t(NONE));
  Security s;
  const zl::message* p = profile_ == NONE ? nullptr : profiles_->find(profile_);
  // With no profile, or one whose mode is not 3, the defaults stay: auth 0, cipher bits 8 and an
  // empty key. An old key still held by an open profile is therefore not shown.
  if (p && p->get(P_MODE, 0u) == KEYED) {
    s.auth = p->get(P_AUTH, 0u);
    // Only bits set in both cipher fields are shown: 24 in one and 8 in the other give 8.
    s.ciphers = p->get(P_CIPHERS, 0u) & p->get(P_CIPHERS2, 0u);
    s.key = p->get(P_KEY, string());
  }
  if (first)
    if (const zl::message* twin = radio::twin(*type61_, settings88_, *first))
      if (const string* k = twin->find(TWIN_KEY)) s.key = *k;
  store(record, s);
}

bool SecurityProfileMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  vector<uint32_t> now = radios_();
  Security want = load(next);
  // A record without security fields skips the comparison, so it reaches the clearing branch below
  // even when nothing else changed.
  if (want.present) {
    Security cur = load(record);
    if (cur.auth == want.auth && cur.ciphers == want.ciphers && cur.key == want.key && sameRadios(now))
      return false;
  }
  // Entries of NONE and radios no longer in the mirror get no write, but sameRadios() still
  // compares the full list, so a radio that comes or goes is noticed.
  vector<uint32_t> targets;
  for (uint32_t r : now)
    if (r != NONE && ifaces_->find(r)) targets.push_back(r);
  // The id from the last read may name a profile that has since gone; a new one is then created
  // instead of writing to the old id.
  bool exists = profile_ != NONE && profiles_->find(profile_) != nullptr;
  if (!want.present || targets.empty()) return exists ? cleared(who, profile_) : false;

  zl::message f;
  // Open security leaves the key and cipher fields out of the write altogether, rather than
  // sending them empty.
  f.set(P_MODE, want.auth ? KEYED : 0u);
  f.set(P_AUTH, want.auth);
  if (want.auth & KEYED) {
    f.set(P_CIPHERS, want.ciphers);
    f.set(P_CIPHERS2, want.ciphers);
    f.set(P_KEY, want.key);
    f.set(P_KEY2, want.key);
  }
  if (!exists) f.set(P_NAME, "profile");
  uint32_t id = writeQueued(*profiles_, who, exists ? profile_ : uint32_t(NONE), f);
  if (id == NONE) return true;  // refused: the set fails, the radios stay as they are
  // A change of key alone ends with the profile write, as the radios already name it. A new id or
  // another radio list makes each target radio be written too.
  if (id != profile_ || !sameRadios(now)) {
    // The radios take the profile's fields along with its id.
    f.set(R_PROFILE, id);
    for (uint32_t r : targets) writeQueued(*ifaces_, who, r, f);
  }
  return true;
}

// By default the profile is kept and no change is reported; a variant that owns its profile
// overrides this to remove it.
bool SecurityProfileMod::cleared(const RequestIdentity&, uint32_t) { return false; }

void SecurityProfileMod::store(zl::message& record, const Security& s) const {
  record.set(AUTH, s.auth);
  record.set(CIPHERS, s.ciphers);
  record.set(KEY, s.key);
}

SecurityProfileMod::Security SecurityProfileMod::load(const zl::message& record) const {
  Security s;
  s.present = record.has(AUTH);
  s.auth = record.get(AUTH, 0u);
  s.ciphers = record.get(CIPHERS, 0u);
  s.key = record.get(KEY, string());
  return s;
}

void KeyOnlySecurityMod::store(zl::message& record, const Security& s) const { record.set(KEY, s.key); }

SecurityProfileMod::Security KeyOnlySecurityMod::load(const zl::message& record) const {
  Security s;
  s.present = true;
  s.key = record.get(KEY, string());
  // Without a key the network is open.
  s.auth = s.key.empty() ? 0 : KEYED;
  // Both records in apply() load as 8, so a profile with cipher bits 24 is left alone until the
  // key or the radio list changes; that write then sets 8.
  s.ciphers = DEFAULT_CIPHERS;
  return s;
}

void SwitchedSecurityMod::store(zl::message& record, const Security& s) const {
  record.set(SWITCHED_ON, s.auth != 0);
  record.set(KEY, s.key);
}

// The key is loaded even with the switch off, so a different key counts as a change, although the
// write for an open profile does not carry it.
SecurityProfileMod::Security SwitchedSecurityMod::load(const zl::message& record) const {
  Security s;
  s.present = record.has(SWITCHED_ON);
  s.auth = record.get(SWITCHED_ON, false) ? KEYED : 0;
  s.ciphers = DEFAULT_CIPHERS;
  s.key = record.get(KEY, string());
  return s;
}

}  // namespace brisconf
