/*
 * Translates between the numbered fields of the set-up record and those of the radio objects.
 * read() assigns the primary and secondary roles and lets readRadio() fill each role's fields;
 * apply() compares the old and new record and queues writes to the radios by the same roles.
 * Channel and frequency are alternatives: readRadio() keeps only one of them in the record, and
 * channelField() depends on that to see which one a request brought in.
 */
#include "services/brisconf/mods/wireless/wireless_mod.h"

#include "services/brisconf/mods/wireless/radio.h"

namespace brisconf {

namespace {
// Record fields.
const zl::u32_id R_ID(608), R_ID2(648), R_PRIMARY(649), R_BANDS(502), R_BANDS2(503);
const zl::string_id R_NAME(604), R_NAME2(645);
// 645 is used twice, as a string (name) and as a u32 (channel); the type keeps the two fields
// apart, so the number alone does not identify one.
const zl::u32_id R_CHANNEL(605), R_FREQ(602), R_CHANNEL2(645), R_FREQ2(642);
const zl::u32_id R_601(601), R_641(641), R_606(606), R_654(654), R_607(607), R_613(613), R_603(603), R_600(600);
const zl::bool_id R_612(612), R_614(614), R_619(619);
const zl::u32_id R_615(615), R_616(616), R_617(617), R_618(618), R_650(650), R_651(651), R_652(652), R_653(653);
const zl::string_id R_620(620);
// Radio fields.
const zl::string_id NAME(2003), F2285(2285);
const zl::u32_id CHANNEL(2004), FREQ(2306), F2074(2074), F2075(2075), F2221(2221), F2274(2274), F2220(2220),
    F2302(2302), F2204(2204), F2205(2205), F2283(2283), F2280(2280), F2284(2284), F2222(2222), F2329(2329);
const zl::bool_id F2030(2030), F2071(2071), F2328(2328);
// Twin fields.
const zl::string_id T_NAME(4100);
const zl::u32_id T_2074(24578), T_2221(4114);

const uint32_t NONE = 0xffffffffu;

// 3 stays 3, 4 to 6 fold into 4 and the rest, a missing field's 0 included, becomes 2; so 5 reads
// as 4. apply() writes the record's value without reversing this.
uint32_t mapChannelMode(uint32_t v) { return v == 3 ? 3u : v >= 4 && v <= 6 ? 4u : 2u; }

// The compared record fields of a set, by tagged id (-1 as the default of
// the frequency fields, whose 0 may be meant).
bool sameU32(const zl::message& a, const zl::message& b, zl::u32_id id, uint32_t def = 0) {
  // A missing field equals one holding the default: with def 0, absent and 0 are the same; with
  // NONE they differ.
  return a.get(id, def) == b.get(id, def);
}

// The channel field of one radio: the newly given of the two record fields
// wins, else the one the new record holds.
void channelField(zl::message& f, const zl::message& cur, const zl::message& next, zl::u32_id chan,
                  zl::u32_id freq) {
  // The new record is the old one with the request merged over it, so it can hold both fields.
  // With 605 = 6 in the old record and 602 = 2437 in the request, both are present, and the
  // frequency wins because the old record lacks it. If neither is present, nothing is set.
  if (next.has(chan) && !cur.has(chan))
    f.set(CHANNEL, next.get(chan, 0u));
  else if (next.has(freq) && !cur.has(freq))
    f.set(FREQ, next.get(freq, 0u));
  else if (next.has(chan))
    f.set(CHANNEL, next.get(chan, 0u));
  else if (next.has(freq))
    f.set(FREQ, next.get(freq, 0u));
}
}  // namespace

WirelessMod::WirelessMod(SetupMode* owner, PortsMod* ports, ObjHolder* settings24, bool dual)
    : Mod(owner, ports), ports_(ports), settings_(settings24), dual_(dual) {
  watch(ports->ifaces());
  watch(ports->type61());
  // Whether twins exist at all.
  if (settings24) watch(settings24);
}

// The id must have an object in ifaces(), as the result of find() is used unchecked; read() passes
// only ids it has just looked up.
void WirelessMod::readRadio(zl::message& r, uint32_t id, bool second) {
  const zl::message& o = *ports_->ifaces()->find(id);
  const zl::message* t = radio::twin(*ports_->type61(), settings_, o);
  string name = t ? t->get(T_NAME, string()) : o.get(NAME, string());
  uint32_t f2074 = t ? t->get(T_2074, 0u) : o.get(F2074, 0u);
  uint32_t f2221 = t ? t->get(T_2221, 0u) : o.get(F2221, 0u);
  zl::u32_id chan = second ? R_CHANNEL2 : R_CHANNEL, freq = second ? R_FREQ2 : R_FREQ;
  // Removing the counterpart matters when a radio switches between the two: a leftover would make
  // channelField() miss a newly given value.
  if (const uint32_t* c = o.find(CHANNEL)) {
    r.set(chan, *c);
    r.remove(freq.tagged());
  } else {
    r.set(freq, o.get(FREQ, 0u));
    r.remove(chan.tagged());
  }
  if (second) {
    r.set(R_ID2, id);
    r.set(R_BANDS2, radioBands(o));
    r.set(R_NAME2, name);
    r.set(R_641, f2074);
    r.set(R_654, o.get(F2075, 0u));
    // 607 is shared by both roles. read() handles the secondary last, so with two radios its value
    // is the one that stays.
    r.set(R_607, f2221);
    r.set(R_652, o.get(F2222, 0u));
    r.set(R_653, o.get(F2329, 0u));
    return;
  }
  r.set(R_ID, id);
  r.set(R_BANDS, radioBands(o));
  r.set(R_NAME, name);
  r.set(R_601, f2074);
  r.set(R_606, o.get(F2075, 0u));
  if (!r.has(R_607)) r.set(R_607, f2221);
  r.set(R_613, mapChannelMode(o.get(F2274, 0u)));
  r.set(R_603, o.get(F2220, 0u));
  r.set(R_600, o.get(F2302, 0u));
  // The sense is inverted here and again in apply(); a radio without 2030 reads as 612 = true.
  r.set(R_612, !o.get(F2030, false));
  r.set(R_614, o.get(F2071, false));
  r.set(R_615, o.get(F2204, 0u));
  r.set(R_616, o.get(F2205, 0u));
  r.set(R_617, o.get(F2283, 0u));
  r.set(R_618, o.get(F2280, 0u));
  // Only zero or nonzero survives: a 3 reads as true, and apply() sends it back as 1.
  r.set(R_619, o.get(F2284, 0u) != 0);
  r.set(R_620, o.get(F2285, string()));
  r.set(R_650, o.get(F2222, 0u));
  r.set(R_651, o.get(F2329, 0u));
}

void WirelessMod::read(zl::message& record) {
  primary_ = secondary_ = NONE;
  const vector<uint32_t>& radios = ports_->ports();
  for (uint32_t id : radios) {
    const zl::message* o = ports_->ifaces()->find(id);
    if (!o) continue;
    bool g1 = radio::group1(*o);
    // Dual with ids 3 (not group 1), 4 (group 1) and 5 (not group 1): 3 becomes the secondary, 4
    // the primary, and 5 has no role. The secondary may stand before the primary in the list.
    if (primary_ == NONE && (g1 || radios.size() == 1 || !dual_))
      primary_ = id;
    else if (dual_ && secondary_ == NONE && !g1)
      secondary_ = id;
  }
  // Dual with two radios outside group 1: the first was taken as secondary and is promoted here;
  // the second stays without a role.
  if (primary_ == NONE) {
    primary_ = secondary_;
    secondary_ = NONE;
  }
  if (primary_ == NONE) {
    // The record starts from a stored message and outlives radios, so an old id must be taken out;
    // apply() uses 608 as its sign that there is a radio to write.
    record.remove(R_ID.tagged());
  } else {
    readRadio(record, primary_, false);
  }
  if (secondary_ == NONE)
    record.remove(R_ID2.tagged());
  else
    readRadio(record, secondary_, true);
  if (dual_) {
    // Set after the promotion above, so it names the final primary.
    if (primary_ != NONE)
      record.set(R_PRIMARY, primary_);
    else
      record.remove(R_PRIMARY.tagged());
  }
}

bool WirelessMod::apply(const RequestIdentity& who, const zl::message& cur, const zl::message& next) {
  if (!next.has(R_ID)) return false;
  // 603, 600, 651 and 653 are not compared because apply() does not write them; a change to those
  // alone does nothing.
  const zl::u32_id u32s[] = {R_601, R_641, R_606, R_654, R_607, R_613, R_650, R_652,
                             R_615, R_616, R_617, R_618, R_CHANNEL, R_CHANNEL2};
  bool same = next.get(R_NAME, string()) == cur.get(R_NAME, string()) &&
              next.get(R_NAME2, string()) == cur.get(R_NAME2, string()) &&
              next.get(R_620, string()) == cur.get(R_620, string()) && sameU32(cur, next, R_FREQ, NONE) &&
              sameU32(cur, next, R_FREQ2, NONE) && next.get(R_612, false) == cur.get(R_612, false) &&
              next.get(R_614, false) == cur.get(R_614, false) && next.get(R_619, false) == cur.get(R_619, false);
  for (zl::u32_id id : u32s) same = same && sameU32(cur, next, id);
  if (same) return false;

  const vector<uint32_t>& radios = ports_->ports();
  size_t n = dual_ ? radios.size() : (radios.empty() ? 0 : 1);
  for (size_t i = 0; i < n; ++i) {
    uint32_t id = radios[i];
    if (!ports_->ifaces()->find(id)) continue;
    zl::message f;
    // These three go to each radio written, including one with neither role, which gets nothing
    // more.
    f.set(F2221, next.get(R_607, 0u));
    f.set(F2030, !next.get(R_612, false));
    f.set(F2328, true);
    // One differing field resends the role's whole set, so a field missing from the new record
    // goes out as 0, false or empty.
    if (id == primary_) {
      f.set(NAME, next.get(R_NAME, string()));
      channelField(f, cur, next, R_CHANNEL, R_FREQ);
      f.set(F2074, next.get(R_601, 0u));
      f.set(F2075, next.get(R_606, 0u));
      f.set(F2274, next.get(R_613, 0u));
      f.set(F2071, next.get(R_614, false));
      f.set(F2204, next.get(R_615, 0u));
      f.set(F2205, next.get(R_616, 0u));
      f.set(F2283, next.get(R_617, 0u));
      f.set(F2280, next.get(R_618, 0u));
      f.set(F2284, next.get(R_619, false) ? 1u : 0u);
      f.set(F2285, next.get(R_620, string()));
      f.set(F2222, next.get(R_650, 0u));
    } else if (id == secondary_) {
      f.set(NAME, next.get(R_NAME2, string()));
      channelField(f, cur, next, R_CHANNEL2, R_FREQ2);
      f.set(F2074, next.get(R_641, 0u));
      f.set(F2075, next.get(R_654, 0u));
      f.set(F2222, next.get(R_652, 0u));
    }
    writeQueued(*ports_->ifaces(), who, id, f);
  }
  // True makes SetupMode read the module again, which refreshes the record from the mirrors.
  return true;
}

}  // namespace brisconf
