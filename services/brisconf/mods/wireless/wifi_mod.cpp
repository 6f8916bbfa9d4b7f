/*
 * Presents up to two radios as one flat set of record fields and turns edits of those fields into
 * radio writes. read() picks the primary and secondary ids from the port list and copies their
 * fields into the record. apply() later relies on the ids read() left behind: it compares the old
 * and new record and queues one write per radio.
 */
#include "services/brisconf/mods/wireless/wifi_mod.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/mods/wireless/radio.h"
#include "services/brisconf/mods/wireless/security_key.h"
#include "services/brisconf/wifi_key.h"

namespace brisconf {

namespace {
const zl::string_id R_NAME(604), R_NAME2(645), R_KEY(611);
const zl::u32_id R_PROFILE(607);
const zl::bool_id R_KEYED(622);
const zl::string_id NAME(4100), KEY(8196);
const zl::u32_id PROFILE(4097);
const uint32_t NONE = 0xffffffffu;

// A key whose 622 flag is false or missing counts as empty, so turning the flag off is by itself a
// change that clears the key: 622 = false with 611 = "abcdefgh" gives "".
string keyOf(const zl::message& r) { return r.get(R_KEYED, false) ? r.get(R_KEY, string()) : string(); }
}  // namespace

WifiMod::WifiMod(SetupMode* owner, PortsMod* ports, bool dual) : Mod(owner, ports), ports_(ports), dual_(dual) {
  watch(ports->wifiRadios());
  watch(ports->ifaces());
}

// SetupMode::cmdSet() strips these tags from the request it remembers; the record itself still
// carries the key.
void WifiMod::addSecrets(vector<uint32_t>& tagged) const { tagged.push_back(R_KEY.tagged()); }

bool WifiMod::validate(const zl::message& req, zl::message& error) {
  const string* key = req.find(R_KEY);
  // An absent or empty key passes because apply() takes it as a request to clear. The 622 flag is
  // not consulted, so a malformed key is refused even when the flag is off.
  if (!key || key->empty() || wifiKeyValid(*key)) return true;
  error = zl::errorMsg(ERR_INVALID, BAD_WIFI_KEY);
  return false;
}

void WifiMod::read(zl::message& record) {
  primary_ = secondary_ = NONE;
  const vector<uint32_t>& radios = ports_->ports();
  for (uint32_t id : radios) {
    const zl::message* o = ports_->ifaces()->find(id);
    if (!o) continue;
    bool capable = ports_->capable(*o);
    // Dual with ids 5 (not capable) and 7 (capable): 5 becomes the secondary, then 7 the primary.
    // A second capable radio gets neither role, so apply() sends it profile and key but no name.
    if (primary_ == NONE && (capable || radios.size() == 1 || !dual_))
      primary_ = id;
    else if (dual_ && secondary_ == NONE && !capable)
      secondary_ = id;
  }
  if (primary_ == NONE) {
    primary_ = secondary_;
    secondary_ = NONE;
  }
  if (const zl::message* p = ports_->ifaces()->find(primary_)) {
    record.set(R_NAME, p->get(NAME, string()));
    record.set(R_PROFILE, p->get(PROFILE, NONE));
    string key = p->get(KEY, string());
    // The flag is derived from the radio's key at each read, so the two agree again after a set.
    record.set(R_KEYED, !key.empty());
    record.set(R_KEY, key);
  }
  if (const zl::message* s = ports_->ifaces()->find(secondary_)) record.set(R_NAME2, s->get(NAME, string()));
}

bool WifiMod::apply(const RequestIdentity& who, const zl::message& cur, const zl::message& next) {
  string key = keyOf(next);
  uint32_t profile = next.get(R_PROFILE, NONE);
  // Keys are compared after keyOf(), so a changed 611 under a flag that stays off writes nothing.
  if (next.get(R_NAME, string()) == cur.get(R_NAME, string()) &&
      next.get(R_NAME2, string()) == cur.get(R_NAME2, string()) && key == keyOf(cur) &&
      profile == cur.get(R_PROFILE, NONE))
    return false;
  const vector<uint32_t>& radios = ports_->ports();
  size_t n = dual_ ? radios.size() : (radios.empty() ? 0 : 1);
  for (size_t i = 0; i < n; ++i) {
    uint32_t id = radios[i];
    if (!ports_->ifaces()->find(id)) continue;
    zl::message f;
    vector<uint32_t> drop;
    // Clearing is done by naming the field in SYS_DROP, not by writing -1 or an empty string. Both
    // tags are gathered first because one write carries a single drop list.
    if (profile == NONE)
      drop.push_back(PROFILE.tagged());
    else
      f.set(PROFILE, profile);
    if (key.empty())
      drop.push_back(KEY.tagged());
    else
      f.set(KEY, key);
    if (!drop.empty()) f.set(SYS_DROP, drop);
    if (id == primary_) f.set(NAME, next.get(R_NAME, string()));
    if (id == secondary_) f.set(NAME, next.get(R_NAME2, string()));
    // The write is only queued here; SetupMode::cmdSet() flushes it after the modules have applied
    // their changes.
    writeQueued(*ports_->ifaces(), who, id, f);
  }
  return true;
}

}  // namespace brisconf
