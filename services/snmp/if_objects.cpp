/*
 * Serves the interface list of the network service as the standard interface tables, a private
 * statistics table and three per-kind tables. A table is given its bus path and request flags, and
 * its columns turn one row message into SNMP values. For stacked interfaces rateOf() goes to
 * lowerRate(), which asks the agent for the interface below; the speed and status columns share
 * that result. Writable columns work the other way: their toMessage callback checks a SET value
 * and fills the message to send.
 */
#include "services/snmp/if_objects.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/snmp/agent.h"
#include "services/snmp/mib_table.h"

namespace {

const uint32_t kNetwork = 20;
const zl::u32_id F_KIND(0x10001);
const uint32_t F_NAME = 0x10006;
const uint32_t F_MTU = 0x10069;
const uint32_t F_PHYS = 1001;
const zl::bool_id F_RUNNING(0x1000E);
const zl::bool_id F_LINK(1105);
const zl::u32_id F_LINK_MODE(1152);
const zl::u32_id F_RATE_CODE(1102);
const zl::u32_id F_ON(2);                   // kind 3: the interface it runs on
const zl::u32_id F_PARENT(2002);            // kind 30: the VLAN's interface
const zl::u32_array_id F_MEMBERS(2001);     // kind 40: the bond's members
const zl::u64_id F_RADIO_RATE(3112);        // kinds 62, 64: bit/s
const zl::u32_id F_CHANGED_A(0x10038);
const zl::u32_id F_CHANGED_B(0x10037);

const vector<uint32_t> kInterfaces{kNetwork, 0};

zl::message flagsMessage(uint32_t flags) {
  zl::message m;
  m.set(STD_FLAGS, flags);
  return m;
}

// The interface that `row` runs on (kinds 3, 30, 40); false when it names none.
bool lowerOf(const zl::message& row, uint32_t& id) {
  switch (row.get(F_KIND, 0u)) {
    case 3:
      if (!row.has(F_ON)) return false;
      id = row.get(F_ON, 0u);
      return true;
    case 30:
      if (!row.has(F_PARENT)) return false;
      id = row.get(F_PARENT, 0u);
      return true;
    // A bond has a list of members; the first stands for the bond, and a missing or empty list
    // means there is nothing below.
    case 40: {
      const vector<uint32_t>* m = row.find(F_MEMBERS);
      if (!m || m->empty()) return false;
      id = (*m)[0];
      return true;
    }
  }
  return false;
}

// The defaults are what callers get when the interface below is not named or cannot be read: rate
// 0 and not disabled.
struct Rate {
  uint64_t bps = 0;
  bool lowerDown = false;  // the interface below is disabled
};

// The rate of an interface that takes it from the one below: that one's
// rate code, following one more level when it too sits on another.
Rate lowerRate(SnmpLooper* agent, uint32_t id) {
  Rate r;
  zl::message below;
  // At most two fetches, enough for a VLAN on a bond: the first reads the bond, the second its
  // first member. The bound also ends the walk when interfaces refer to each other in a circle.
  for (int depth = 0; depth < 2; ++depth) {
    zl::message req;
    req.set(SYS_TO, kInterfaces);
    req.set(SYS_CMD, uint32_t(CMD_GETOBJ));
    req.set(STD_ID, id);
    req.set(STD_FLAGS, 7u);
    below = agent->cachedExchange(req);
    // An error on either fetch leaves rate 0 and lowerDown false, so operStatus() goes on to the
    // row's own link and running flags.
    if (zl::isError(below)) return r;
    uint32_t next = 0;
    if (depth == 1 || !lowerOf(below, next)) break;
    id = next;
  }
  // Both values come from the last interface reached, not from one passed on the way.
  r.bps = interfaceRate(below.get(F_RATE_CODE, 0u));
  r.lowerDown = below.get(STD_DISABLED, false);
  return r;
}

// The kind picks the source: a rate code, a fixed rate, a radio rate already in bit/s, or the
// interface below. Kinds without a case, and stacked ones that name nothing below, give 0.
Rate rateOf(SnmpLooper* agent, const zl::message& row) {
  Rate r;
  uint32_t kind = row.get(F_KIND, 0u);
  switch (kind) {
    case 1:
      r.bps = interfaceRate(row.get(F_RATE_CODE, 0u));
      break;
    case 19:
    case 20:
      r.bps = 2000000;
      break;
    case 35:
      r.bps = 50000000;
      break;
    case 62:
    case 64:
      r.bps = uint32_t(row.get(F_RADIO_RATE, uint64_t(0)));
      break;
    case 3:
    case 30:
    case 40: {
      uint32_t id = 0;
      if (lowerOf(row, id)) r = lowerRate(agent, id);
      break;
    }
  }
  return r;
}

// Gives IANA ifType numbers, such as 6 for Ethernet, 135 for a VLAN and 161 for a bond; a kind
// with no case becomes 1, other.
uint32_t ifType(uint32_t kind) {
  switch (kind) {
    case 1:
      return 6;
    case 10: case 11: case 16: case 18: case 33: case 34: case 19: case 20:
      return 23;
    case 12:
      return 209;
    case 17: case 21: case 43: case 55: case 56: case 59:
      return 131;
    case 30:
      return 135;
    case 35: case 62: case 64:
      return 71;
    case 40:
      return 161;
  }
  return 1;
}

uint32_t adminStatus(const zl::message& row) { return row.get(STD_DISABLED, false) ? 2 : 1; }

// The first matching test decides, in the order disabled, lower interface disabled, no link,
// running. A disabled VLAN on a disabled port therefore shows 2 (down), not 7 (lowerLayerDown),
// and the lower interface is not even asked for.
uint32_t operStatus(SnmpLooper* agent, const zl::message& row) {
  if (row.get(STD_DISABLED, false)) return 2;
  uint32_t kind = row.get(F_KIND, 0u);
  if (kind == 3 || kind == 30 || kind == 40) {
    if (rateOf(agent, row).lowerDown) return 7;
  }
  // A row without the link flag, or with link mode 1, skips this test and is judged by its running
  // flag alone.
  if (row.has(F_LINK) && row.get(F_LINK_MODE, 0u) != 1) {
    if (!row.get(F_LINK, false)) return 6;
  }
  return row.get(F_RUNNING, false) ? 1 : 2;
}

// Whole Mbit/s, rounded down: 2500000000 bit/s gives 2500 and a rate below 1 Mbit/s gives 0.
uint32_t highSpeed(SnmpLooper* agent, const zl::message& row) { return uint32_t(rateOf(agent, row).bps / 1000000u); }

// The first element of the 64-bit statistic array `field` (absent: 0).
MibColumn statistic(uint32_t field) {
  zl::u64_array_id f(field);
  return col::computed(ber::COUNTER64, [f](const zl::message& row) {
    const vector<uint64_t>* a = row.find(f);
    return SnmpValue::number(ber::COUNTER64, a && !a->empty() ? (*a)[0] : 0);
  });
}

void ifTable(SnmpLooper* a) {
  IdTableNode* t = new IdTableNode(Oid("1.3.6.1.2.1.2.2.1"), a, kInterfaces, 0);
  t->setRequestFields(flagsMessage(7));
  t->addIndexColumn(1);
  t->addColumn(2, col::text(F_NAME));
  t->addColumn(3, col::computed(ber::INTEGER, [](const zl::message& r) {
                 return SnmpValue::integer(int32_t(ifType(r.get(F_KIND, 0u))));
               }));
  t->addColumn(4, col::u32(ber::INTEGER, F_MTU));
  // Gauge32 stops at 4294967295, so a 10 Gbit/s port shows that maximum here; ifXTable column 15
  // shows it as 10000.
  t->addColumn(5, col::computed(ber::GAUGE32, [a](const zl::message& r) {
                 uint64_t bps = rateOf(a, r).bps;
                 return SnmpValue::number(ber::GAUGE32, bps > 0xffffffffu ? 0xffffffffu : bps);
               }));
  t->addColumn(6, col::bytes(F_PHYS));
  MibColumn admin = col::computed(ber::INTEGER, [](const zl::message& r) {
    return SnmpValue::integer(int32_t(adminStatus(r)));
  });
  // A SET of 1 clears the disabled flag and 2 sets it. Other numbers, 3 (testing) among them, are
  // refused and leave `out` untouched.
  admin.toMessage = [](const zl::message&, const SnmpValue& v, zl::message& out) -> unsigned {
    if (v.num != 1 && v.num != 2) return mib::WRONG_VALUE;
    out.set(STD_DISABLED, v.num == 2);
    return mib::NO_ERROR;
  };
  t->addColumn(7, admin);
  t->addColumn(8, col::computed(ber::INTEGER, [a](const zl::message& r) {
                 return SnmpValue::integer(int32_t(operStatus(a, r)));
               }));
  t->addColumn(9, col::computed(ber::TIMETICKS, [](const zl::message& r) {
                 uint32_t x = r.get(F_CHANGED_A, 0u), y = r.get(F_CHANGED_B, 0u);
                 return SnmpValue::number(ber::TIMETICKS, x > y ? x : y);
               }));
  // Ids 0x100FC to 0x100FF are also read by ifXTable columns 6, 7, 10 and 11, which show them as
  // Counter64; keep both tables on the same ids.
  t->addColumn(10, col::low32(ber::COUNTER32, 0x100FC));
  t->addColumn(11, col::low32(ber::COUNTER32, 0x100FE));
  t->addColumn(13, col::u32(ber::COUNTER32, 0x100F8));
  t->addColumn(14, col::u32(ber::COUNTER32, 0x100FA));
  t->addColumn(16, col::low32(ber::COUNTER32, 0x100FD));
  t->addColumn(17, col::low32(ber::COUNTER32, 0x100FF));
  t->addColumn(19, col::u32(ber::COUNTER32, 0x100F9));
  t->addColumn(20, col::u32(ber::COUNTER32, 0x100FB));
  for (uint32_t n : {12u, 15u, 18u}) t->addConstColumn(n, SnmpValue::number(ber::COUNTER32, 0));
  t->addConstColumn(21, SnmpValue::number(ber::GAUGE32, 0));
  t->addConstColumn(22, SnmpValue::objectId(Oid("0.0")));
  a->mib().add(t);
}

void ifXTable(SnmpLooper* a) {
  IdTableNode* t = new IdTableNode(Oid("1.3.6.1.2.1.31.1.1.1"), a, kInterfaces, 0);
  t->setRequestFields(flagsMessage(15));
  t->addColumn(1, col::text(F_NAME));
  // The 32-bit multicast and broadcast counters are fixed at 0; columns 8, 9, 12 and 13 below show
  // the 64-bit ones from the statistic arrays.
  for (uint32_t n = 2; n <= 5; ++n) t->addConstColumn(n, SnmpValue::number(ber::COUNTER32, 0));
  t->addColumn(6, col::counter64(0x100FC));
  t->addColumn(7, col::counter64(0x100FE));
  t->addColumn(8, statistic(1102));
  t->addColumn(9, statistic(1100));
  t->addColumn(10, col::counter64(0x100FD));
  t->addColumn(11, col::counter64(0x100FF));
  t->addColumn(12, statistic(1119));
  t->addColumn(13, statistic(1117));
  t->addColumn(15, col::computed(ber::GAUGE32, [a](const zl::message& r) {
                  return SnmpValue::number(ber::GAUGE32, highSpeed(a, r));
                }));
  // ifAlias is the interface's comment; a SET sends it as the comment.
  MibColumn alias = col::text(STD_COMMENT.num);
  // The limit counts bytes, not characters: 64 pass and 65 fail. An empty string passes and is
  // sent as an empty comment.
  alias.toMessage = [](const zl::message&, const SnmpValue& v, zl::message& out) -> unsigned {
    if (v.bytes.size() > 64) return mib::WRONG_LENGTH;
    out.set(STD_COMMENT, v.bytes);
    return mib::NO_ERROR;
  };
  t->addColumn(18, alias);
  a->mib().add(t);
}

// The private statistics: column number and the statistic it shows.
void privateStatistics(SnmpLooper* a) {
  IdTableNode* t = new IdTableNode(Oid("1.3.6.1.4.1.50613.1.1.14.1.1"), a, kInterfaces, 0);
  t->setRequestFields(flagsMessage(15));
  t->addIndexColumn(1);
  t->addColumn(2, col::text(F_NAME));
  t->addColumn(90, col::u32(ber::COUNTER32, 0x10039));
  struct Run {
    uint32_t column, field, n;
  };
  // A run is n neighbouring columns fed from n neighbouring fields: {15, 1137, 7} makes columns 15
  // to 21 from fields 1137 to 1143. Runs must not overlap each other or column 90, which is added
  // above.
  static const Run runs[] = {
      {11, 1162, 1}, {12, 1161, 1}, {13, 1164, 1}, {14, 1163, 1}, {15, 1137, 7}, {31, 1116, 1}, {32, 1144, 1},
      {33, 1105, 1}, {34, 1107, 8}, {42, 1100, 5}, {47, 1106, 1}, {48, 1115, 1}, {49, 1145, 7}, {61, 1129, 1},
      {62, 1152, 1}, {63, 1159, 1}, {64, 1121, 8}, {72, 1117, 4}, {76, 1130, 7}, {83, 1153, 6}, {89, 1160, 1},
      {91, 1198, 1},
  };
  for (const Run& r : runs)
    for (uint32_t i = 0; i < r.n; ++i) t->addColumn(r.column + i, statistic(r.field + i));
  a->mib().add(t);
}

// Kind filters of the per-kind tables: the request names the kind, and the
// rows are checked again in case the service sends others.
zl::message kindRequest(uint32_t kind, uint32_t flags) {
  zl::message m = flagsMessage(flags);
  m.set(F_KIND, kind);
  return m;
}

void perKindTables(SnmpLooper* a) {
  // Ethernet with PoE state (field 1129 present).
  IdTableNode* poe = new IdTableNode(Oid("1.3.6.1.4.1.50613.1.1.15.1.1"), a, kInterfaces, 0);
  poe->setRequestFields(kindRequest(1, 5));
  poe->setFilter([](const zl::message& r) { return r.get(F_KIND, 0u) == 1 && r.has(zl::u32_id(1129)); });
  poe->addIndexColumn(1);
  poe->addColumn(2, col::text(F_NAME));
  poe->addColumn(3, col::u32(ber::INTEGER, 1129));
  poe->addColumn(4, col::u32(ber::INTEGER, 1127));
  poe->addColumn(5, col::u32(ber::INTEGER, 1126));
  poe->addColumn(6, col::u32(ber::INTEGER, 1128));
  a->mib().add(poe);

  // Kind 58 interfaces.
  IdTableNode* k58 = new IdTableNode(Oid("1.3.6.1.4.1.50613.1.1.16.1.1"), a, kInterfaces, 0);
  k58->setRequestFields(kindRequest(58, 2));
  k58->setFilter([](const zl::message& r) { return r.get(F_KIND, 0u) == 58; });
  k58->addColumn(2, col::u32(ber::INTEGER, 25));
  // The division drops the remainder: 257 gives 25, and a missing field gives 0.
  k58->addColumn(3, col::computed(ber::INTEGER, [](const zl::message& r) {
                   return SnmpValue::integer(int32_t(r.get(zl::u32_id(27), 0u) / 10));
                 }));
  k58->addColumn(4, col::u32(ber::INTEGER, 26));
  k58->addColumn(5, col::u32(ber::INTEGER, 19));
  // A missing field reads as 0xffffffff, which becomes -1 in the signed INTEGER and stays apart
  // from a real 0.
  k58->addColumn(6, col::computed(ber::INTEGER, [](const zl::message& r) {
                   return SnmpValue::integer(int32_t(r.get(zl::u32_id(32), 0xffffffffu)));
                 }));
  k58->addColumn(7, col::u32(ber::INTEGER, 28));
  k58->addColumn(8, col::u32(ber::INTEGER, 38));
  k58->addColumn(9, col::u32(ber::INTEGER, 31));
  k58->addColumn(10, col::u32(ber::INTEGER, 20));
  k58->addColumn(11, col::text(23));
  k58->addColumn(12, col::text(22));
  k58->addColumn(13, col::text(24));
  // String 16 is preferred; string 59 takes its place when 16 is missing or empty.
  k58->addColumn(14, col::computed(ber::OCTETS, [](const zl::message& r) {
                   string s = r.get(zl::string_id(16), string());
                   return SnmpValue::octets(s.empty() ? r.get(zl::string_id(59), string()) : s);
                 }));
  a->mib().add(k58);

  // Ethernet with a link state (bool 1105 true).
  IdTableNode* link = new IdTableNode(Oid("1.3.6.1.4.1.50613.1.1.19.1.1"), a, kInterfaces, 0);
  link->setRequestFields(kindRequest(1, 5));
  link->setFilter([](const zl::message& r) { return r.get(F_KIND, 0u) == 1 && r.get(F_LINK, false); });
  link->addColumn(2, col::text(F_NAME));
  link->addColumn(3, col::computed(ber::INTEGER, [](const zl::message& r) {
                    return SnmpValue::integer(r.get(zl::bool_id(1106), false) ? 1 : 0);
                  }));
  link->addColumn(4, col::computed(ber::INTEGER, [](const zl::message& r) {
                    return SnmpValue::integer(r.get(zl::bool_id(1107), false) ? 1 : 0);
                  }));
  for (uint32_t i = 0; i < 4; ++i) link->addColumn(5 + i, col::u32(ber::GAUGE32, 1118 + i));
  link->addColumn(9, col::u32(ber::INTEGER, 1122));
  link->addColumn(10, col::u32(ber::INTEGER, 1123));
  link->addColumn(11, col::text(1113));
  a->mib().add(link);
}

}  // namespace

uint64_t interfaceRate(uint32_t code) {
  static const uint64_t rates[] = {10000000ull,   100000000ull,   1000000000ull,  2500000000ull,
                                   5000000000ull, 10000000000ull, 25000000000ull, 40000000000ull,
                                   50000000000ull, 100000000000ull};
  // The range test comes first because code - 1 is the array index: code 4 reads rates[3], 2.5
  // Gbit/s, while 0 and 11 never reach the array.
  return code >= 1 && code <= 10 ? rates[code - 1] : 0;
}

void registerInterfaceObjects(SnmpLooper& agent) {
  SnmpLooper* a = &agent;
  // The count uses ifTable's path and flags, so ifNumber and the table ask for the same list.
  agent.mib().add(countScalar(Oid("1.3.6.1.2.1.2.1"), ber::INTEGER, a, kInterfaces, flagsMessage(7)));
  ifTable(a);
  ifXTable(a);
  privateStatistics(a);
  perKindTables(a);
}
