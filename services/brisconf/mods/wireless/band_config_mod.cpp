/*
 * Presents the band configurations, their security object and their provisioning entries as one
 * flat record. read() resolves the ids of the rows in use, and apply() chooses from those ids
 * between updating and creating, so it depends on a preceding read(). The writes follow the
 * references: first the security object, then the configurations that point to it, then the
 * provisioning entries that point to the configurations. While class A resolves to no
 * configuration, the record is filled from the radios instead.
 */
#include "services/brisconf/mods/wireless/band_config_mod.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/mods/wireless/radio.h"
#include "services/brisconf/mods/wireless/security_key.h"
#include "services/brisconf/wifi_key.h"

namespace brisconf {

namespace {
const zl::string_id R_NAME(604), R_NAME2(645), R_KEY(611);
const zl::u32_id R_BAND(601), R_BAND2(641), R_VALUE(607);
const zl::bool_id R_KEYED(622);
// Configuration fields.
const zl::u32_id BAND(0x6002), SECURITY(0x1001), VALUE(0x1012), F6001(0x6001), F6003(0x6003);
const zl::string_id NAME(0x1004);
const zl::bool_id F8004(0x8004), F8005(0x8005);
// Security object fields.
const zl::string_id KEY(0x2004);
const zl::u32_id F2001(0x2001), F2002(0x2002), F2003(0x2003);
// Provisioning entry fields.
const zl::u32_id P_CONFIG(20491), P_20490(20490), P_20495(20495);
const zl::raw_id P_MAC(20480);
const zl::u32_array_id P_CODES(20494);
const zl::string_id P_NAME(20493);
const unsigned P_EMPTY[] = {20496, 20497, 20498};
// Radio and profile fields.
const zl::u32_id IF_TYPE(0x10001), RADIO(2001), F2074(2074), F2221(2221), PROFILE(2225);
const zl::string_id RADIO_NAME(2003), PROFILE_KEY(4);

const uint32_t NONE = 0xffffffffu;

struct ClassInfo {
  const char* configName;
  uint32_t code;
  const char* entryName;
};
// Indexed by Class, so the order must stay A, B, C.
const ClassInfo kClasses[3] = {{"cfg-2ghz", 20, "2ghz"}, {"cfg-5ghz-ac", 5, "5ghz-ac"}, {"cfg-5ghz-an", 3, "5ghz-an"}};

// The key counts only while R_KEYED is true, so clearing that flag affects apply() in the same way
// as an empty key.
string keyOf(const zl::message& r) { return r.get(R_KEYED, false) ? r.get(R_KEY, string()) : string(); }

// Whether field `num` is absent or empty, whatever its type.
bool emptyField(const zl::message& o, unsigned num) {
  if (const string* s = o.find(zl::string_id(num))) return s->empty();
  if (const vector<unsigned char>* r = o.find(zl::raw_id(num))) return r->empty();
  if (const vector<string>* a = o.find(zl::string_array_id(num))) return a->empty();
  if (const vector<uint32_t>* a = o.find(zl::u32_array_id(num))) return a->empty();
  // A field of any other type counts as filled once it is present, so even a number 0 makes the
  // field non-empty.
  for (unsigned t = 0; t < 0x18; ++t)
    if (zl::validType(t) && o.has(zl::tagOf(t, num))) return false;
  return true;
}

// An absent or zero-length MAC counts as zero too.
bool zeroMac(const zl::message& o) {
  if (const vector<unsigned char>* m = o.find(P_MAC))
    for (unsigned char b : *m)
      if (b) return false;
  return true;
}

// 5 GHz bands of class C: 11 and 9 become 4, 8 becomes 5.
uint32_t classCBand(uint32_t band) { return band == 11 || band == 9 ? 4u : band == 8 ? 5u : band; }
}  // namespace

// Unlisted bands such as 3, 4 and 5 fall into C. A configuration without a band is passed in as 0
// by read() and so lands in A.
BandConfigMod::Class bandClass(uint32_t band) {
  switch (band) {
    case 0: case 1: case 2: case 6: case 7: case 10: return BandConfigMod::A;
    case 8: case 9: case 11: return BandConfigMod::B;
    default: return BandConfigMod::C;
  }
}

BandConfigMod::BandConfigMod(SetupMode* owner, ObjMap* configs, ObjMap* security, ObjMap* provisioning,
                             ObjMap* ifaces, ObjMap* profiles)
    : Mod(owner),
      configs_(configs),
      securityTable_(security),
      provisioning_(provisioning),
      ifaces_(ifaces),
      profiles_(profiles) {
  watch(configs);
  watch(security);
  watch(provisioning);
  watch(ifaces);
  watch(profiles);
}

void BandConfigMod::addSecrets(vector<uint32_t>& tagged) const { tagged.push_back(R_KEY.tagged()); }

bool BandConfigMod::validate(const zl::message& req, zl::message& error) {
  const string* key = req.find(R_KEY);
  // An empty key passes because it asks for the security object to be removed.
  if (!key || key->empty() || wifiKeyValid(*key)) return true;
  error = zl::errorMsg(ERR_INVALID, BAD_WIFI_KEY);
  return false;
}

// Takes the first usable radio of each group. A missing group borrows the name of the other one,
// but its band becomes the fixed 7 or 8.
void BandConfigMod::readRadios(zl::message& record) {
  const zl::message *first = nullptr, *g1 = nullptr, *g2 = nullptr;
  for (const auto& e : ifaces_->objects()) {
    const zl::message& o = e.second;
    if (o.get(IF_TYPE, 0u) != 35 || o.get(RADIO, 0u) == 0) continue;
    if (!first) first = &o;
    if (radio::group1(o)) {
      if (!g1) g1 = &o;
    } else if (!g2) {
      g2 = &o;
    }
  }
  string name1 = g1 ? g1->get(RADIO_NAME, string()) : string();
  string name2 = g2 ? g2->get(RADIO_NAME, string()) : string();
  if (!g1) name1 = name2;
  if (!g2) name2 = name1;
  uint32_t value1 = g1 ? g1->get(F2221, 0u) : 0u, value2 = g2 ? g2->get(F2221, 0u) : 0u;
  record.set(R_NAME, name1);
  record.set(R_NAME2, name2);
  record.set(R_BAND, g1 ? g1->get(F2074, 0u) : 7u);
  record.set(R_BAND2, g2 ? g2->get(F2074, 0u) : 8u);
  // Group 2 wins unless its value is 0: with value1 = 3 and value2 = 0 the record gets 3.
  record.set(R_VALUE, value2 ? value2 : value1);
  if (first)
    if (const zl::message* p = profiles_->find(first->get(PROFILE, NONE)))
      record.set(R_KEY, p->get(PROFILE_KEY, string()));
}

void BandConfigMod::read(zl::message& record) {
  for (uint32_t& c : config_) c = NONE;
  for (uint32_t& e : entry_) e = NONE;
  security_ = NONE;
  disagree_ = false;
  // When several configurations fall into one class, the last one in table order wins.
  for (const auto& e : configs_->objects()) config_[bandClass(e.second.get(BAND, 0u))] = e.first;
  // The order of these fallbacks matters. If only C exists, B takes its id first and A then takes
  // it from B, so all three share one row. If only A exists, B and C stay NONE.
  if (config_[C] == NONE) config_[C] = config_[B];
  if (config_[B] == NONE) config_[B] = config_[C];
  if (config_[A] == NONE) config_[A] = config_[B];
  const zl::message* a = configs_->find(config_[A]);
  if (!a) {
    readRadios(record);
  } else {
    record.set(R_NAME, a->get(NAME, string()));
    record.set(R_BAND, a->get(BAND, 0u));
    record.set(R_VALUE, a->get(VALUE, 0u));
    uint32_t sec = a->get(SECURITY, NONE);
    if (config_[B] != config_[A])
      if (const zl::message* b = configs_->find(config_[B])) {
        record.set(R_NAME2, b->get(NAME, string()));
        record.set(R_BAND2, b->get(BAND, 0u));
      }
    // A class that refers to another security object than A makes apply() write again even when
    // the record itself has not changed. That brings the classes back to one shared object.
    for (Class c : {B, C})
      if (const zl::message* o = configs_->find(config_[c]))
        if (o->get(SECURITY, NONE) != sec) disagree_ = true;
    // security_ is set only if the object is really there, so a dangling reference makes apply()
    // create a new object when a key is given.
    const zl::message* s = securityTable_->find(sec);
    if (s) security_ = sec;
    string key = s ? s->get(KEY, string()) : string();
    record.set(R_KEY, key);
    record.set(R_KEYED, !key.empty());
  }
  for (const auto& e : provisioning_->objects()) {
    const zl::message& o = e.second;
    if (!zeroMac(o)) continue;
    bool blank = true;
    for (unsigned n : P_EMPTY) blank = blank && emptyField(o, n);
    if (!blank) continue;
    uint32_t cfg = o.get(P_CONFIG, NONE);
    // Classes that share a configuration also share its entry. For each class the first matching
    // entry is kept.
    for (unsigned c = 0; c < 3; ++c)
      if (cfg != NONE && cfg == config_[c] && entry_[c] == NONE) entry_[c] = e.first;
  }
}

bool BandConfigMod::apply(const RequestIdentity& who, const zl::message& cur, const zl::message& next) {
  string name1 = next.get(R_NAME, string()), name2 = next.get(R_NAME2, string());
  uint32_t band1 = next.get(R_BAND, 0u), band2 = next.get(R_BAND2, 0u), value = next.get(R_VALUE, 0u);
  string key = keyOf(next);
  // Only A and B have to differ here; C may share the row of B.
  bool distinct = config_[A] != NONE && config_[B] != NONE && config_[A] != config_[B];
  bool entries = entry_[A] != NONE && entry_[B] != NONE && entry_[C] != NONE;
  // An unchanged record is not enough to skip the writes. Missing or shared rows, differing
  // security references and missing provisioning entries also have to be repaired.
  if (distinct && !disagree_ && entries && name1 == cur.get(R_NAME, string()) && band1 == cur.get(R_BAND, 0u) &&
      name2 == cur.get(R_NAME2, string()) && band2 == cur.get(R_BAND2, 0u) && value == cur.get(R_VALUE, 0u) &&
      key == keyOf(cur))
    return false;

  // The security object.
  uint32_t sec = security_;
  if (key.empty()) {
    if (sec != NONE) securityTable_->removeObject(who, sec, this);
    sec = NONE;
  } else if (sec != NONE) {
    zl::message f;
    f.set(KEY, key);
    writeQueued(*securityTable_, who, sec, f);
  } else {
    zl::message f;
    f.set(STD_NAME, "security");
    f.set(F2001, 3u);
    f.set(F2002, 1u);
    f.set(F2003, 0u);
    f.set(KEY, key);
    // The id of the new object is needed at once, as the configurations written below refer to it.
    sec = writeQueued(*securityTable_, who, NONE, f);
  }

  zl::message common;
  if (sec != NONE)
    common.set(SECURITY, sec);
  else
    common.set(SYS_DROP, vector<uint32_t>{SECURITY.tagged()});
  common.set(VALUE, value);
  auto defaults = [](zl::message& f, const char* name, uint32_t f6003) {
    f.set(STD_NAME, name);
    f.set(F6001, 20000u);
    f.set(F6003, f6003);
    f.set(F8005, true);
    f.set(F8004, true);
  };
  // Each class's configuration: the existing one updated, or a new one.
  uint32_t written[3] = {NONE, NONE, NONE};
  const string names[3] = {name1, name2, name2};
  // The second band serves both B and C. For C, 11 becomes 4, which bandClass() puts into C;
  // written as 11 the row would be read back as class B.
  const uint32_t bands[3] = {band1, band2, classCBand(band2)};
  for (unsigned c = 0; c < 3; ++c) {
    bool exists = configs_->find(config_[c]) != nullptr;
    // A class sharing the previous class's existing configuration keeps it.
    if (c > 0 && exists && config_[c] == config_[c - 1]) {
      // With the ids {4, 7, 7}, A updates row 4, B updates row 7 and C only reuses 7, so the band
      // of C does not overwrite that of B.
      written[c] = written[c - 1];
      continue;
    }
    zl::message f = common;
    f.set(NAME, names[c]);
    f.set(BAND, bands[c]);
    if (!exists) {
      // A new row has no old security reference to drop. The defaults are set only on creation, so
      // later changes to those fields survive an update.
      f.remove(SYS_DROP.tagged());
      defaults(f, kClasses[c].configName, c == B ? 8u : 7u);
    }
    written[c] = writeQueued(*configs_, who, exists ? config_[c] : NONE, f);
  }
  // A provisioning entry for each class that has none.
  for (unsigned c = 0; c < 3; ++c) {
    // An entry is useful only with a configuration id to point to, so a class without one is
    // skipped.
    if (entry_[c] != NONE || written[c] == NONE) continue;
    zl::message f;
    // The entry is written without a MAC and without the P_EMPTY fields, which is the form read()
    // looks for when it assigns entries to classes.
    f.set(P_CODES, vector<uint32_t>{kClasses[c].code});
    f.set(P_20490, 3u);
    f.set(P_CONFIG, written[c]);
    f.set(P_20495, 3u);
    f.set(P_NAME, kClasses[c].entryName);
    writeQueued(*provisioning_, who, NONE, f);
  }
  return true;
}

}  // namespace brisconf
