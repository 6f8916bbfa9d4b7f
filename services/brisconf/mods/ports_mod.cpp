/*
 * Walks the interface mirror once and sorts its objects by type into a port list, a radio list and
 * the ids of the first type-58 and type-62 interfaces. read() rebuilds all of this from nothing,
 * collecting ids in local lists and joining them after the walk, because the order of portList_
 * decides what firstPort() returns. radioBands() and capable68() decide which radios of types 35
 * and 68 go through addRadio.
 */
#include "services/brisconf/mods/ports_mod.h"

#include <algorithm>

namespace brisconf {

namespace {
const zl::u32_id TYPE(0x10001), F1016(1016), RADIO(2001), BANDS(2303), BAND_FLAGS(2310), PARENT(16385);
const zl::bool_id LIST_D(1024);
const zl::raw_id MAC(1001), RADIO_KEY(0x4000);
const zl::raw_id RECORD_MAC(621);
const zl::raw_id WIFI_KEY(46081);
const zl::message_array_id WIFI_MODES(46086);
const zl::u32_id WIFI_MODE(46087);
}  // namespace

uint32_t radioBands(const zl::message& radio) {
  if (const uint32_t* b = radio.find(BANDS)) return *b;
  const uint32_t* f = radio.find(BAND_FLAGS);
  if (!f) return 0;
  // Each pair is {bit in the result, bit in field 2310}. With bits 17 and 3 set in 2310, the
  // result has bits 0 and 9, which is 0x201.
  static const unsigned kMap[][2] = {{0, 17}, {1, 1}, {3, 18}, {2, 2},  {4, 19},
                                     {9, 3},  {10, 20}, {28, 5}, {29, 7}, {30, 8}};
  uint32_t out = 0;
  for (const auto& m : kMap)
    if ((*f >> m[1]) & 1) out |= 1u << m[0];
  return out;
}

PortsMod::PortsMod(SetupMode* owner, ObjMap* ifaces, ObjMap* type61, ObjMap* wifiRadios)
    : Mod(owner), ifaces_(ifaces), type61_(type61), wifiRadios_(wifiRadios) {
  watch(ifaces);
  watch(type61);
  watch(wifiRadios);
}

bool PortsMod::apply(const RequestIdentity&, const zl::message&, const zl::message&) { return false; }

bool PortsMod::capable68(const zl::message& radio) const {
  const vector<unsigned char>* key = radio.find(RADIO_KEY);
  if (!key) return false;
  for (const auto& e : wifiRadios_->objects()) {
    const vector<unsigned char>* k = e.second.find(WIFI_KEY);
    if (!k || k->size() != key->size() || !std::equal(k->begin(), k->end(), key->begin())) continue;
    if (const vector<zl::message>* modes = e.second.find(WIFI_MODES))
      for (const zl::message& m : *modes) {
        uint32_t v = m.get(WIFI_MODE, 0u);
        if (v == 129 || v == 130 || v == 132) return true;
      }
  }
  return false;
}

void PortsMod::read(zl::message& record) {
  radios_.clear();
  portList_.clear();
  alternate_ = type58_ = type62_ = NONE;
  vector<uint32_t> listD, listC;
  auto addRadio = [&](uint32_t id, const zl::message& o) {
    radios_.push_back(id);
    if (radios_.size() == 1)
      if (const vector<unsigned char>* mac = o.find(MAC)) record.set(RECORD_MAC, *mac);
  };
  for (const auto& e : ifaces_->objects()) {
    uint32_t id = e.first;
    const zl::message& o = e.second;
    switch (o.get(TYPE, 0u)) {
      case 1:
        if (o.get(F1016, 0u) != 0) break;
        (o.get(LIST_D, false) ? listD : portList_).push_back(id);
        break;
      case 35:
        if (o.get(RADIO, 0u) == 0) break;
        // Band bit 0 splits the type-35 radios: those that have it go through addRadio, the others
        // to listC.
        if (radioBands(o) & 1)
          addRadio(id, o);
        else
          listC.push_back(id);
        break;
      case 58:
        if (type58_ == NONE) type58_ = id;
        break;
      case 62:
        if (type62_ != NONE) break;
        type62_ = id;
        if (const vector<unsigned char>* mac = o.find(MAC)) record.set(RECORD_MAC, *mac);
        break;
      case 68:
        // A radio has no parent: 16385 absent (as the capability count
        // reads it) or -1.
        if (o.get(PARENT, NONE) != NONE) break;
        // A type-68 radio that is not capable gets in only while listC is still empty, so at most
        // one does, and none after a type-35 radio has gone there.
        if (capable68(o))
          addRadio(id, o);
        else if (listC.empty())
          listC.push_back(id);
        break;
      default:
        break;
    }
  }
  if (!listD.empty()) alternate_ = listD[0];
  for (uint32_t id : listD) portList_.push_back(id);
  // listC goes in front of the radios gathered by addRadio: listC {4} and radios_ {7, 8} become
  // {4, 7, 8}.
  vector<uint32_t> radios = listC;
  for (uint32_t id : radios_) radios.push_back(id);
  radios_ = radios;
  for (uint32_t id : radios_) portList_.push_back(id);
  if (type62_ != NONE) portList_.push_back(type62_);
  // With no port found the list holds NONE rather than being empty.
  if (portList_.empty()) portList_.push_back(NONE);
}

}  // namespace brisconf
