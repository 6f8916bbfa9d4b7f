/*
 * Turns a structured template, a stack of headers with value lists for their fields, into a
 * generated raw template that lives in the raw template table. The FIELDS table drives both save
 * and load, and the value readers choose between user and automatic lists for the nth header of a
 * kind. Adding, setting, restoring and the arrival of an interface all pass through
 * checkPacketTemplate, which resolves, builds and checks, then either commits or puts the old
 * state back. Each template owns its generated entry, and checkRemove takes that entry, the
 * resolver and any dynamic port away with it.
 */
#include "services/packetgen/packet_template.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/hex2raw.h"
#include "platform/qmsg/keys.h"
#include "services/packetgen/service.h"

namespace pgen {

// A row's position is its index in PacketTemplate::fields, so rows must keep step with index names
// such as RAW_BYTES. The numbers are the message keys of the user flag, the user list, the second
// user list (0 for none) and the automatic list: the first K_UDP row has its flag at 313, user
// values at 213, second values at 224 and automatic values at 413.
const FieldDef FIELDS[FIELD_COUNT] = {
    {K_MAC, F_MAC, 300, 200, 220, 400},  {K_MAC, F_MAC, 301, 201, 221, 401},
    {K_MAC, F_NUM, 302, 202, 0, 402},    {K_VLAN, F_NUM, 303, 203, 0, 403},
    {K_VLAN, F_NUM, 304, 204, 0, 404},   {K_VLAN, F_NUM, 305, 205, 0, 405},
    {K_IP, F_NUM, 306, 206, 0, 406},     {K_IP, F_NUM, 307, 207, 0, 407},
    {K_IP, F_NUM, 308, 208, 0, 408},     {K_IP, F_NUM, 309, 209, 0, 409},
    {K_IP, F_NUM, 310, 210, 0, 410},     {K_IP, F_IP4, 311, 211, 222, 411},
    {K_IP, F_IP4, 312, 212, 223, 412},   {K_UDP, F_NUM, 313, 213, 224, 413},
    {K_UDP, F_NUM, 314, 214, 225, 414},  {K_UDP, F_NUM, 341, 247, 0, 440},
    {K_RAW, F_RAW, 315, 215, 0, 415},    {K_IPV6, F_NUM, 326, 226, 0, 426},
    {K_IPV6, F_NUM, 327, 227, 0, 427},   {K_IPV6, F_NUM, 328, 228, 0, 428},
    {K_IPV6, F_NUM, 329, 229, 0, 429},   {K_IPV6, F_IP6, 330, 230, 232, 430},
    {K_IPV6, F_IP6, 331, 231, 233, 431}, {K_TCP, F_NUM, 333, 235, 236, 432},
    {K_TCP, F_NUM, 334, 237, 238, 433},  {K_TCP, F_NUM, 335, 239, 240, 434},
    {K_TCP, F_NUM, 336, 241, 242, 435},  {K_TCP, F_NUM, 337, 243, 0, 436},
    {K_TCP, F_NUM, 338, 244, 0, 437},    {K_TCP, F_NUM, 339, 245, 0, 438},
    {K_TCP, F_NUM, 340, 246, 0, 439},
};

namespace {

const zl::u32_array_id kStack(100);
const zl::u32_id kGenId(101);
const zl::u32_id kPort(216);
const zl::bool_id kPortSet(316);
const zl::u32_id kIface(217);
const zl::bool_id kIfaceSet(317);
const zl::u32_id kEffPort(416);
const zl::u32_id kEffIface(417);
const zl::bool_id kFooter(12);
const zl::u32_id kFooterFrom(17);
const zl::u32_id kRoute4(218);
const zl::bool_id kRoute4Set(318);
const zl::addr6_id kRoute6(234);
const zl::bool_id kRoute6Set(332);

const uint64_t MAC_ALL = 0xffffffffffffull;
const unsigned SAVE_DEFAULTS = 0x20000000u;

// The user flags whose default (false) a get with defaults reports.
const unsigned DEFAULT_FLAGS[] = {303, 304, 305, 315, 326, 327, 328, 329, 330, 331, 332,
                                  333, 334, 335, 336, 337, 338, 339, 340};

// MAC lists travel as 64-bit numbers and are cut to 48 bits; the other numeric lists travel as
// 32-bit numbers and are widened, so one vector type serves both.
vector<uint64_t> getU64List(const zl::message& msg, unsigned key, FieldType t) {
  vector<uint64_t> out;
  if (t == F_MAC) {
    for (uint64_t v : msg.get(zl::u64_array_id(key))) out.push_back(v & MAC_ALL);
  } else {
    for (uint32_t v : msg.get(zl::u32_array_id(key))) out.push_back(v);
  }
  return out;
}

// The id type must match the type the list is stored with, hence the switch on the field type.
bool hasList(const zl::message& msg, unsigned key, FieldType t) {
  switch (t) {
    case F_MAC: return msg.has(zl::u64_array_id(key));
    case F_IP6: return msg.has(zl::addr6_array_id(key));
    case F_RAW: return msg.has(zl::string_array_id(key));
    default: return msg.has(zl::u32_array_id(key));
  }
}

// Reverses getU64List. Narrowing to 32 bits loses nothing from lists that came in through it, as
// they were 32 bits wide in the message.
void setU64List(zl::message& msg, unsigned key, FieldType t, const vector<uint64_t>& v) {
  if (t == F_MAC) {
    msg.set(zl::u64_array_id(key), v);
    return;
  }
  vector<uint32_t> out;
  for (uint64_t x : v) out.push_back(uint32_t(x));
  msg.set(zl::u32_array_id(key), out);
}

}  // namespace

string headerKindName(unsigned kind) {
  static const char* const names[K_KINDS] = {"no", "mac", "vlan", "ip", "udp", "raw", "ipv6", "tcp"};
  if (kind < K_KINDS) return string(names[kind]);
  return zl::str("unknown (%u)", kind);
}

// --- the record -------------------------------------------------------------

void PacketTemplate::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_NAME, title);
  if (!comment.empty()) msg.set(STD_COMMENT, comment);
  msg.set(kStack, stack);
  // Kept in the store so that a restored template can ask for the same raw template id again in
  // checkPacketTemplate.
  if (flags & SAVE_STORE) msg.set(kGenId, genId);
  if (portSet) msg.set(kPort, port);
  msg.set(kPortSet, portSet);
  if (ifaceSet) msg.set(kIface, iface);
  msg.set(kIfaceSet, ifaceSet);
  // The port and interface found by resolving are reported only when the user chose neither, and
  // are not stored because they are worked out anew.
  if (!(flags & SAVE_STORE) && !portSet && !ifaceSet) {
    msg.set(kEffPort, effPort);
    if (effIface != 0xffffffffu) msg.set(kEffIface, effIface);
  }
  saveRandomFill(msg, fill, fillByte, randomOffsets, randomMasks, ranges);
  msg.set(kFooter, footer);
  msg.set(kFooterFrom, footerCsumFrom);
  msg.set(kRoute4Set, route4Set);
  if (route4Set) msg.set(kRoute4, route4);
  msg.set(kRoute6Set, route6Set);
  if (route6Set) msg.set(kRoute6, route6);
  for (unsigned f = 0; f < FIELD_COUNT; ++f) {
    const FieldDef& d = FIELDS[f];
    const FieldValues& v = fields[f];
    msg.set(zl::bool_id(d.flagKey), v.flag);
    bool store = flags & SAVE_STORE;
    // A field reports either its user lists or its automatic ones, not both. The automatic lists
    // stay out of the store, and load ignores their keys.
    if (v.flag) {
      if (d.type == F_IP6) {
        msg.set(zl::addr6_array_id(d.userKey), v.user6);
        // The second list of an IPv6 address holds prefix lengths, so it is written as plain
        // numbers and not as addresses.
        if (!v.user2.empty()) setU64List(msg, d.user2Key, F_NUM, v.user2);
      } else if (d.type == F_RAW) {
        msg.set(zl::string_array_id(d.userKey), v.userS);
      } else {
        setU64List(msg, d.userKey, d.type, v.user);
        // For a MAC this list holds masks and needs the 64-bit form; for other numbers it holds
        // the upper ends of ranges.
        if (d.user2Key && !v.user2.empty()) setU64List(msg, d.user2Key, d.type == F_MAC ? F_MAC : F_NUM, v.user2);
      }
    } else if (!store) {
      if (d.type == F_IP6) msg.set(zl::addr6_array_id(d.autoKey), v.auto6);
      else if (d.type == F_RAW) msg.set(zl::string_array_id(d.autoKey), v.autoS);
      else setU64List(msg, d.autoKey, d.type, v.autov);
    }
  }
  if (flags & SAVE_DEFAULTS) {
    zl::message defaults;
    for (unsigned key : DEFAULT_FLAGS) defaults.set(zl::bool_id(key), false);
    msg.set(STD_DEFAULTS, defaults);
  }
}

void PacketTemplate::load(const zl::message& msg, unsigned flags) {
  title = msg.get(STD_NAME, title);
  comment = msg.get(STD_COMMENT, comment);
  // Whatever the message lacks keeps its present value here and below, so a request may carry just
  // the changes.
  if (msg.has(kStack)) stack = msg.get(kStack);
  if (flags & SAVE_STORE) genId = msg.get(kGenId, genId);
  port = msg.get(kPort, port);
  portSet = msg.get(kPortSet, portSet);
  iface = msg.get(kIface, iface);
  ifaceSet = msg.get(kIfaceSet, ifaceSet);
  loadRandomFill(msg, &fill, &fillByte, &randomOffsets, &randomMasks, &ranges);
  footer = msg.get(kFooter, footer);
  footerCsumFrom = msg.get(kFooterFrom, footerCsumFrom);
  route4 = msg.get(kRoute4, route4);
  route4Set = msg.get(kRoute4Set, route4Set);
  route6 = msg.get(kRoute6, route6);
  route6Set = msg.get(kRoute6Set, route6Set);
  for (unsigned f = 0; f < FIELD_COUNT; ++f) {
    const FieldDef& d = FIELDS[f];
    FieldValues& v = fields[f];
    // The flag first: false empties the user lists, true holds only with a
    // user list; a non-empty user list then turns it on.
    if (msg.has(zl::bool_id(d.flagKey))) {
      if (!msg.get(zl::bool_id(d.flagKey), false)) {
        v.user.clear();
        v.user2.clear();
        v.user6.clear();
        v.userS.clear();
        v.flag = false;
      } else {
        v.flag = !v.userEmpty(d.type);
      }
    }
    if (hasList(msg, d.userKey, d.type)) {
      if (d.type == F_IP6) v.user6 = msg.get(zl::addr6_array_id(d.userKey));
      else if (d.type == F_RAW) v.userS = msg.get(zl::string_array_id(d.userKey));
      else v.user = getU64List(msg, d.userKey, d.type);
      // An empty list does not turn the flag off, so the flag can be on while the list is empty.
      // The value readers therefore test both.
      if (!v.userEmpty(d.type)) v.flag = true;
    }
    if (d.user2Key && hasList(msg, d.user2Key, d.type == F_MAC ? F_MAC : F_NUM))
      v.user2 = getU64List(msg, d.user2Key, d.type == F_MAC ? F_MAC : F_NUM);
  }
}

namespace {
// The entry of occurrence n: n, or the last one of a shorter list.
unsigned pick(size_t size, unsigned n) { return n < size ? n : unsigned(size - 1); }
}  // namespace

uint64_t PacketTemplate::value(unsigned f, unsigned n) const {
  const FieldValues& v = fields[f];
  // The last user value repeats for further headers: with 5 and 7 in the list, occurrences 0, 1
  // and 2 give 5, 7 and 7. The automatic list does not repeat and gives 0 past its end. The test
  // for an empty list is also needed because pick cannot handle size 0.
  if (v.flag && !v.user.empty()) return v.user[pick(v.user.size(), n)];
  return n < v.autov.size() ? v.autov[n] : 0;
}

// Pairs with value to form a range, using the same list index. Without an upper entry the range
// shrinks to the single value: users 10 and 20 with the one upper 15 give 10 to 15 for the first
// header and 20 to 20 for the second.
uint64_t PacketTemplate::upper(unsigned f, unsigned n) const {
  const FieldValues& v = fields[f];
  if (!(v.flag && !v.user.empty())) return value(f, n);
  unsigned i = pick(v.user.size(), n);
  return i < v.user2.size() ? v.user2[i] : v.user[i];
}

// Follows the index rule of upper, but a missing mask means all 48 bits, as does a field with no
// user address.
uint64_t PacketTemplate::macMask(unsigned f, unsigned n) const {
  const FieldValues& v = fields[f];
  if (!(v.flag && !v.user.empty())) return MAC_ALL;
  unsigned i = pick(v.user.size(), n);
  return i < v.user2.size() ? v.user2[i] : MAC_ALL;
}

IPAddr6 PacketTemplate::value6(unsigned f, unsigned n) const {
  const FieldValues& v = fields[f];
  if (v.flag && !v.user6.empty()) return v.user6[pick(v.user6.size(), n)];
  if (n < v.auto6.size()) return v.auto6[n];
  IPAddr6 zero = {};
  return zero;
}

unsigned PacketTemplate::prefix6(unsigned f, unsigned n) const {
  const FieldValues& v = fields[f];
  if (!(v.flag && !v.user6.empty())) return 128;
  unsigned i = pick(v.user6.size(), n);
  // A missing length, or one of 128 or more, becomes 128, the full address: 64 stays 64, and 200
  // turns into 128.
  return i < v.user2.size() && v.user2[i] < 128 ? unsigned(v.user2[i]) : 128;
}

string PacketTemplate::rawHex(unsigned n) const {
  const FieldValues& v = fields[RAW_BYTES];
  if (v.flag && !v.userS.empty()) return v.userS[pick(v.userS.size(), n)];
  return n < v.autoS.size() ? v.autoS[n] : string();
}

unsigned PacketTemplate::count(unsigned kind) const {
  unsigned n = 0;
  for (uint32_t k : stack) n += k == kind;
  return n;
}

// --- the table --------------------------------------------------------------

PacketTemplateTable::PacketTemplateTable()
    : zl::ASecMap("/zelu/store/traffic-generator-packet-templates", 1, 0xfffffffdu, false) {}

// Copies member by member and leaves out the resolver, which checkRemove deletes: two entries
// holding it would delete it twice. The gen pointer is copied as it is, so both entries then refer
// to the same generated template. A new member of PacketTemplate has to be added here by hand.
void PacketTemplateTable::copyObject(Entry* dst, const Entry* src) {
  PacketTemplate* d = static_cast<PacketTemplate*>(dst);
  const PacketTemplate* s = static_cast<const PacketTemplate*>(src);
  d->title = s->title;
  d->comment = s->comment;
  d->stack = s->stack;
  d->genId = s->genId;
  d->port = s->port;
  d->portSet = s->portSet;
  d->iface = s->iface;
  d->ifaceSet = s->ifaceSet;
  d->fill = s->fill;
  d->fillByte = s->fillByte;
  d->randomOffsets = s->randomOffsets;
  d->randomMasks = s->randomMasks;
  d->ranges = s->ranges;
  d->footer = s->footer;
  d->footerCsumFrom = s->footerCsumFrom;
  d->route4 = s->route4;
  d->route4Set = s->route4Set;
  d->route6 = s->route6;
  d->route6Set = s->route6Set;
  for (unsigned f = 0; f < FIELD_COUNT; ++f) d->fields[f] = s->fields[f];
  d->gen = s->gen;
  d->dynPort = s->dynPort;
  d->effPort = s->effPort;
  d->effIface = s->effIface;
  d->hopIfindex = s->hopIfindex;
  d->hopV6 = s->hopV6;
  d->hop4 = s->hop4;
  d->hopSrc6 = s->hopSrc6;
  d->hop6 = s->hop6;
}

// Refuses bad input before changing anything, then builds in place and undoes the build if the raw
// table's check fails. The steps must keep this order, since the undo depends on the values saved
// before resolving.
zl::message PacketTemplateTable::checkPacketTemplate(PacketTemplate& t) {
  if (t.portSet && t.ifaceSet) return zl::failedMsg("cannot set port and interface");
  // Starting from K_NO tests the first header against having none before it. Each follow_ entry is
  // a bit set of the kinds that may come directly before that kind.
  unsigned prev = K_NO;
  for (uint32_t k : t.stack) {
    // A kind past the table follows nothing.
    if (k >= K_KINDS || !follow_ || !(follow_[k] & (1u << prev)))
      return zl::failedMsg(zl::str("%s header cannot follow %s header", headerKindName(k).c_str(),
                                   headerKindName(prev).c_str()));
    prev = k;
  }
  // An empty text is allowed; a text that is not empty but converts to no bytes is not hex.
  for (const string& hex : t.fields[RAW_BYTES].userS)
    if (!hex.empty() && zl::hex2raw(hex).empty()) return zl::failedMsg("raw-header must contain hex string");
  if (t.title.empty()) return zl::failedMsg("cannot set empty name");
  // Names are unique across the whole raw table. The template's own generated entry is skipped so
  // that it does not clash with itself on a later set.
  RawTemplateTable& raw = service().rawTemplates();
  for (Entry* e = raw.first(); e; e = raw.next(e)) {
    if (e != t.gen && static_cast<RawPacketTemplate*>(e)->title == t.title)
      return zl::failedMsg("already have such name");
  }
  PortTable& ports = service().ports();
  if (t.portSet) {
    // A port number that is not in the table passes here, because only an existing dynamic port is
    // refused.
    GeneratorPort* p = ports.get(t.port);
    if (p && p->dynamic) return zl::failedMsg("cannot add packet template with dynamic port");
  }
  // The value 0xffffffff stands for no checksum, so any other start needs the footer.
  if (t.footerCsumFrom != 0xffffffffu && !t.footer)
    return zl::failedMsg("special footer must be enabled to have checksum");

  // Remembers whether this call allocated the generated template, since the undo must delete a new
  // one but restore an old one.
  bool made = !t.gen;
  if (made) {
    t.gen = new RawPacketTemplate;
    t.gen->dynamic = true;
  }
  // The build overwrites the generated template, which may already be in the table, so its old
  // content is set aside for the undo.
  RawPacketTemplate copy;
  raw.copyObject(&copy, t.gen);
  uint32_t prevDyn = t.dynPort, prevPort = t.effPort, prevIface = t.effIface;
  // Cleared so that any other value after resolving is a port taken by this call. The former port
  // stays held in prevDyn until the new build is accepted, so a refusal can go back to it.
  t.dynPort = 0xffffffffu;
  resolvePacketTemplate(t);
  buildPacketTemplate(t);
  zl::message err = raw.checkRawTemplate(*t.gen);
  if (zl::isError(err)) {
    if (t.dynPort != 0xffffffffu) ports.releaseDynamicPort(t.dynPort);
    t.dynPort = prevDyn;
    t.effPort = prevPort;
    t.effIface = prevIface;
    if (made) {
      delete t.gen;
      t.gen = nullptr;
    } else {
      // Restores the content in place, so pointers to the entry remain valid.
      raw.copyObject(t.gen, &copy);
    }
    return err;
  }
  if (prevDyn != 0xffffffffu) ports.releaseDynamicPort(prevDyn);
  // An id of 0 means the entry is not in the raw table yet. The stored id is used again if it is
  // free; otherwise the table picks one, and genId records whichever was given.
  if (!t.gen->id()) {
    bool added = t.genId != 0xffffffffu && !raw.find(t.genId) && raw.addWithId(t.gen, t.genId, false);
    if (!added && !raw.add(t.gen, false)) {
      delete t.gen;
      t.gen = nullptr;
      return zl::failedMsg("no room for the generated raw template");
    }
    t.genId = t.gen->id();
  } else {
    raw.changed(t.gen, false);
  }
  // Comes after the table update, so the streams are pointed at an entry that has its id and its
  // accepted content.
  service().repointStreams(t.gen);
  startNextHopResolver(t);
  return zl::message();
}

void PacketTemplateTable::interfaceAppeared() {
  for (Entry* e = first(); e; e = next(e)) {
    PacketTemplate* t = static_cast<PacketTemplate*>(e);
    // Leaves the templates without a set port that have found no interface so far; those are
    // checked again in full.
    if (t->portSet || t->effIface != 0xffffffffu) continue;
    // A refusal leaves the template as it was.
    if (!zl::isError(checkPacketTemplate(*t))) changed(t);
  }
}

zl::message PacketTemplateTable::checkRestore(Entry* e) {
  PacketTemplate* t = static_cast<PacketTemplate*>(e);
  // Added and restored templates get a free name here, before the check that refuses empty ones.
  // checkSet has no such step, so a set that empties the name is refused.
  if (t->title.empty()) t->title = service().rawTemplates().freeName();
  return checkPacketTemplate(*t);
}

zl::message PacketTemplateTable::checkAdd(Entry* e) { return checkRestore(e); }

zl::message PacketTemplateTable::checkSet(Entry* e, Entry*) {
  return checkPacketTemplate(*static_cast<PacketTemplate*>(e));
}

zl::message PacketTemplateTable::checkRemove(Entry* e) {
  PacketTemplate* t = static_cast<PacketTemplate*>(e);
  delete t->resolver;
  t->resolver = nullptr;
  if (t->dynPort != 0xffffffffu) service().ports().releaseDynamicPort(t->dynPort);
  // Marks the port as given back, so that it is not released a second time.
  t->dynPort = 0xffffffffu;
  if (t->gen) {
    RawPacketTemplate* g = t->gen;
    t->gen = nullptr;
    // The mark has to be set before repointStreams runs, and the entry must stay in the table
    // until the streams have been dealt with, so remove comes last.
    g->removed = true;
    service().repointStreams(g);
    service().rawTemplates().remove(g);
  }
  return zl::message();
}

}  // namespace pgen
