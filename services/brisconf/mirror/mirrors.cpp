/*
 * Creates one mirror per row of a fixed table, an ObjMap or an ObjHolder as the row says, and
 * connects them to their owners. The constructor only allocates; bindAll() then sets what the
 * mirrors ask for, what they keep and which fields are masked in print, and binds the common rows
 * before those of the chosen variant. The row index ties it together: it picks the path and the
 * object and, through the bind order, the handler number. The address filter looks into the
 * interface mirror, so those two depend on each other's order of loading.
 */
#include "services/brisconf/mirror/mirrors.h"

#include "services/brisconf/mods/wan_target_mod.h"

#include "platform/qmsg/keys.h"
#include "platform/qmsg/packages.h"

namespace brisconf {

namespace {

struct Row {
  unsigned service, handler;
  bool table;
};

// Bus paths in bind order (T = table, S = single object).
const Row kRows[Mirrors::COUNT] = {
    {20, 0, true},   {20, 0, true},    {20, 90, true},   {20, 91, true},   {20, 0, true},
    {16, 2, true},   {20, 31, true},   {20, 1, true},    {44, 21, true},   {20, 9, true},
    {43, 1, true},   {23, 0, true},    {23, 2, true},    {23, 1, true},    {84, 2, true},
    {20, 5, true},   {28, 0, false},   {28, 0, true},    {20, 3, true},    {15, 1, false},
    {2, 1, false},   {20, 17, false},  {14, 2, false},   {14, 3, true},    {20, 102, true},
    {20, 107, false}, {24, 1, false},  {27, 101, true},  {27, 102, true},  {27, 31, false},
    {123, 1, false}, {24, 24, false},  {153, 2, true},
    // "wifi" variant
    {138, 10, true}, {138, 8, true},
    // "wireless" variant
    {88, 14, true},  {88, 2, true},    {88, 24, false},  {88, 155, false}, {88, 152, true},
    {88, 150, true}, {88, 154, true},
};

const zl::u32_id IF_TYPE(0x10001);
const zl::u32_id IF_CATEGORY(0x10002);
const zl::u32_id IF_CATEGORY_MASK(0x10011);
const zl::raw_id REQ_SELECT(0xfe0016);
const zl::u32_id REQ_SELECT_KIND(0xfe0017);
const zl::u32_id ADDR_IFACE(10);

// Packs the selection as a flattened message inside one raw field.
zl::message selectTemplate(const zl::message& inner) {
  vector<unsigned char> flat = inner.flatten();
  zl::message t;
  t.set(REQ_SELECT, flat);
  return t;
}

}  // namespace

// With neither package installed the answer is Wireless too.
Variant chooseVariant() {
  if (zl::hasPackage("wireless")) return Variant::Wireless;
  return zl::hasPackage("wifi") ? Variant::Wifi : Variant::Wireless;
}

Mirrors::Mirrors() {
  for (unsigned i = 0; i < COUNT; ++i) {
    if (kRows[i].table)
      all_[i] = new ObjMap;
    else
      all_[i] = new ObjHolder;
  }
}

Mirrors::~Mirrors() {
  for (unsigned i = COUNT; i-- > 0;) delete all_[i];
}

// The cast is unchecked: the index must be that of a `true` row. table(SYSTEM) would treat the
// ObjHolder of row 26 as an ObjMap.
ObjMap& Mirrors::table(unsigned index) { return *static_cast<ObjMap*>(all_[index]); }
ObjHolder& Mirrors::single(unsigned index) { return *static_cast<ObjHolder*>(all_[index]); }
bool Mirrors::isTable(unsigned index) const { return kRows[index].table; }
const vector<unsigned>& Mirrors::pathOf(unsigned index) const { return all_[index]->ownerPath(); }

// Templates, filters and secrets come before any bind(): once bound, a mirror can be listened to,
// and the subscription sends the template as it is then.
void Mirrors::bindAll(Variant v) {
  zl::message t;
  t.set(IF_CATEGORY, 0u);
  t.set(IF_CATEGORY_MASK, 0x80u);
  all_[IFACES]->setTemplate(t);
  // An object without a type counts as type 0 and is dropped.
  all_[IFACES]->setFilter([](const zl::message& o) {
    uint32_t type = o.get(IF_TYPE, 0u);
    return type == 1 || type == 12 || type == 35 || type == 58 || type == 62 || type == 68;
  });

  // A fresh message, or the category fields above would go along.
  t = zl::message();
  t.set(IF_TYPE, 61u);
  all_[TYPE61]->setTemplate(t);
  // An owner that answers the template with other interfaces too still
  // gives no twin of another type.
  all_[TYPE61]->setFilter([](const zl::message& o) { return o.get(IF_TYPE, 61u) == 61; });

  t = zl::message();
  t.set(IF_CATEGORY, 0x4000u);
  t.set(IF_CATEGORY_MASK, 0x4080u);
  all_[PPPOE]->setTemplate(t);
  all_[PPPOE]->setFilter([](const zl::message& o) { return o.get(IF_TYPE, 0u) == 18; });

  zl::message inner;
  inner.set(REQ_SELECT_KIND, 0u);
  inner.set(STD_DYNAMIC, false);
  all_[ADDRESSES]->setTemplate(selectTemplate(inner));
  ObjMap* ifaces = &table(IFACES);
  all_[ADDRESSES]->setFilter([ifaces](const zl::message& o) {
    // An address without field 10, or with an interface missing from IFACES, is dropped. With
    // IFACES still empty none would pass, so it has to be filled first.
    const zl::message* owner = o.has(ADDR_IFACE) ? ifaces->find(o.get(ADDR_IFACE, 0u)) : nullptr;
    return owner != nullptr;
  });

  inner = zl::message();
  inner.set(REQ_SELECT_KIND, 0u);
  zl::message match;
  match.set(zl::be32_id(0xfeff20), 0u);
  match.set(zl::u32_id(0xfeff25), 0u);
  inner.set(zl::message_id(0x105), match);
  all_[DHCP_LEASES]->setTemplate(selectTemplate(inner));
  // A missing flag counts as static.
  all_[DHCP_LEASES]->setFilter([](const zl::message& o) { return !o.get(STD_DYNAMIC, false); });

  // Passwords never reach standard output.
  all_[PPPOE]->setSecrets({zl::string_id(5).tagged()});
  all_[PPP_SECRETS]->setSecrets({zl::string_id(2).tagged()});
  all_[L2TP]->setSecrets({zl::string_id(209).tagged()});
  // Wi-Fi keys: the security profiles' 4 and 21, which the radios receive
  // along with their profile, the key 8196 of the "wifi" radios (and of a
  // type-61 twin, nested) and the band configurations' security object.
  all_[PROFILES]->setSecrets({zl::string_id(4).tagged(), zl::string_id(21).tagged()});
  all_[IFACES]->setSecrets({zl::string_id(4).tagged(), zl::string_id(21).tagged(), zl::string_id(8196).tagged()});
  all_[TYPE61]->setSecrets({zl::string_id(8196).tagged()});
  all_[BAND_SECURITY]->setSecrets({zl::string_id(0x2004).tagged()});

  // [20,9]: only the entries shaped like the WAN entry are kept.
  all_[WAN_TARGETS]->setFilter(&wanTargetShape);

  // Rows 0 to 32 take the numbers 1024 to 1056.
  for (unsigned i = 0; i < COMMON; ++i)
    all_[i]->bind(vector<unsigned>{kRows[i].service, kRows[i].handler});
  unsigned first = v == Variant::Wifi ? WIFI_FIRST : WIRELESS_FIRST;
  unsigned last = v == Variant::Wifi ? WIRELESS_FIRST : COUNT;
  // Rows of the other variant use up no number: row 35 becomes 1057 in the "wireless" variant, as
  // row 33 does in the "wifi" one.
  for (unsigned i = first; i < last; ++i) all_[i]->bind(vector<unsigned>{kRows[i].service, kRows[i].handler});
}

}  // namespace brisconf
