/*
 * Fills the agent's MIB tree with UPS and web proxy objects whose values are worked out at read
 * time from bus records. UPS scalars and the alarm table go through firstUps(), which fetches one
 * record with the agent's cachedExchange(), and a converter then turns a field into an SnmpValue.
 * The line tables and the proxy objects leave the fetching to IdTableNode and recordScalar and
 * supply only the conversion. Numbers meant for an INTEGER pass through integerOf(), which keeps
 * them from turning negative. The nodes hold a plain pointer to the agent, so it must outlive
 * them.
 */
#include "services/snmp/ups_proxy_objects.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"
#include "services/snmp/mib_table.h"

namespace {

const vector<uint32_t> kUps{54, 1};
const vector<uint32_t> kProxy{96, 1};
const zl::bool_id F_REPLACE_BATTERY(27);
const zl::bool_id F_OVERLOAD(30);
const zl::bool_id F_BATTERY_LOW(31);

// The first UPS of the table; false when there is none or the service does
// not answer.
bool firstUps(SnmpLooper* a, zl::message& ups) {
  // Asks for at most one entry, so list[0] is all that is needed. An error reply and an empty list
  // both give false and leave `ups` untouched.
  zl::message req;
  req.set(SYS_TO, kUps);
  req.set(SYS_CMD, uint32_t(CMD_GETALL));
  req.set(STD_FLAGS, 5u);
  req.set(STD_LIMIT, 1u);
  zl::message r = a->cachedExchange(req);
  if (zl::isError(r)) return false;
  vector<zl::message> list = r.get(STD_LIST, vector<zl::message>());
  if (list.empty()) return false;
  ups = list[0];
  return true;
}

// Builds a scalar that fetches the UPS record on each read and hands it to `f`. Since `f` runs
// only after firstUps() succeeds, converters need not handle a missing UPS. Both `a` and `f` are
// captured by value because the node outlives this call.
ScalarNode* upsScalar(SnmpLooper* a, const char* oid, unsigned char tag, function<SnmpValue(const zl::message&)> f) {
  return new ScalarNode(Oid(oid), tag, [a, f](SnmpValue& v) {
    zl::message ups;
    if (!firstUps(a, ups)) return false;
    v = f(ups);
    return true;
  });
}

// Caps before the cast: 0x80000000 would otherwise come out as a negative number, and here it
// becomes 2147483647.
SnmpValue integerOf(uint32_t v) { return SnmpValue::integer(int32_t(v > 0x7fffffffu ? 0x7fffffffu : v)); }

// A table column computed as field * mul / div, rounded down; `div` must not be 0. With 1 and 100
// a field of 23050 gives 230.
MibColumn scaled(uint32_t field, uint32_t mul, uint32_t div) {
  zl::u32_id f(field);
  return col::computed(ber::INTEGER, [f, mul, div](const zl::message& r) {
    // Multiplied in 64 bits, then capped before narrowing: 500000000 * 10 is 5000000000, which a
    // bare cast to 32 bits would wrap to 705032704.
    uint64_t v = uint64_t(r.get(f, 0u)) * mul / div;
    return integerOf(v > 0xffffffffu ? 0xffffffffu : uint32_t(v));
  });
}

// upsAlarmEntry: one row per alarm of the first UPS (1 replace battery,
// 2 battery low, 3 output overload), column 2 the alarm's OID.
class UpsAlarms : public MibNode {
 public:
  explicit UpsAlarms(SnmpLooper* a) : MibNode(Oid("1.3.6.1.2.1.33.1.6.2.1")), agent_(a) {}

  bool get(const Oid& suffix, SnmpValue& out) override {
    // The suffix must be exactly {2, alarm id}. A row exists only while its alarm is on, so {2, 3}
    // is found only during an overload.
    if (suffix.size() != 2 || suffix[0] != 2) return false;
    vector<uint32_t> ids = alarms();
    for (uint32_t id : ids) {
      if (id == suffix[1]) {
        out = SnmpValue::objectId(descr(id));
        return true;
      }
    }
    return false;
  }
  bool getNext(const Oid& suffix, Oid& instance, SnmpValue& out) override {
    // Column 2 is the last one, so a suffix in a higher column has no successor here.
    if (!suffix.empty() && suffix[0] > 2) return false;
    // An empty suffix, a lower column or a bare {2} starts at the first alarm; otherwise the
    // search goes on after the given id. With alarms 1 and 3 on, {2, 1} leads to {2, 3}, and {2,
    // 3} ends the table.
    bool fromStart = suffix.size() < 2 || suffix[0] < 2;
    for (uint32_t id : alarms()) {
      if (!fromStart && id <= suffix[1]) continue;
      instance = Oid{2, id};
      out = SnmpValue::objectId(descr(id));
      return true;
    }
    return false;
  }

 private:
  // The ids must be pushed in ascending order, because getNext() returns the first one above the
  // given id. Without a UPS record the list is empty, and so is the table.
  vector<uint32_t> alarms() {
    vector<uint32_t> ids;
    zl::message ups;
    if (!firstUps(agent_, ups)) return ids;
    if (ups.get(F_REPLACE_BATTERY, false)) ids.push_back(1);
    if (ups.get(F_BATTERY_LOW, false)) ids.push_back(2);
    if (ups.get(F_OVERLOAD, false)) ids.push_back(3);
    return ids;
  }
  static Oid descr(uint32_t id) {
    // Indexed by alarm id; entry 0 only fills the place, as ids start at 1. Id 2 gives the OID
    // ending in 6.3.3. A new alarm id needs an entry here too.
    static const uint32_t kinds[] = {0, 1, 3, 8};  // upsAlarmBatteryBad, ...BatteryLow, ...OutputOverload
    return Oid("1.3.6.1.2.1.33.1.6.3").append(kinds[id]);
  }
  SnmpLooper* agent_;
};

}  // namespace

void registerUpsObjects(SnmpLooper& agent) {
  SnmpLooper* a = &agent;
  MibTree& mib = agent.mib();
  mib.add(upsScalar(a, "1.3.6.1.2.1.33.1.1.2", ber::OCTETS,
                    [](const zl::message& u) { return SnmpValue::octets(u.get(zl::string_id(8), string())); }));
  mib.add(upsScalar(a, "1.3.6.1.2.1.33.1.1.3", ber::OCTETS,
                    [](const zl::message& u) { return SnmpValue::octets(u.get(zl::string_id(9), string())); }));
  // upsBatteryStatus: batteryLow (3) when the unit says so, else batteryNormal (2).
  mib.add(upsScalar(a, "1.3.6.1.2.1.33.1.2.1", ber::INTEGER,
                    [](const zl::message& u) { return SnmpValue::integer(u.get(F_BATTERY_LOW, false) ? 3 : 2); }));
  // Whole minutes, rounded down: 150 gives 2, and anything under 60 gives 0.
  mib.add(upsScalar(a, "1.3.6.1.2.1.33.1.2.3", ber::INTEGER,
                    [](const zl::message& u) { return integerOf(u.get(zl::u32_id(23), 0u) / 60); }));
  mib.add(upsScalar(a, "1.3.6.1.2.1.33.1.2.4", ber::INTEGER,
                    [](const zl::message& u) { return integerOf(u.get(zl::u32_id(12), 0u)); }));
  // Hundredths of a volt as tenths.
  mib.add(upsScalar(a, "1.3.6.1.2.1.33.1.2.5", ber::INTEGER,
                    [](const zl::message& u) { return integerOf(u.get(zl::u32_id(13), 0u) / 10); }));
  // upsBatteryTemperature: hundredths of a degree as whole degrees.
  mib.add(upsScalar(a, "1.3.6.1.2.1.33.1.2.7", ber::INTEGER,
                    [](const zl::message& u) { return integerOf(u.get(zl::u32_id(21), 0u) / 100); }));
  // upsAlarmsPresent. It counts the same three flags as UpsAlarms::alarms(), so the count matches
  // the rows; a new alarm has to be added in both places.
  mib.add(upsScalar(a, "1.3.6.1.2.1.33.1.6.1", ber::GAUGE32, [](const zl::message& u) {
    uint32_t n = 0;
    for (const zl::bool_id& f : {F_REPLACE_BATTERY, F_BATTERY_LOW, F_OVERLOAD}) n += u.get(f, false) ? 1 : 0;
    return SnmpValue::number(ber::GAUGE32, n);
  }));
  mib.addConstInteger(Oid("1.3.6.1.2.1.33.1.3.2"), 1);
  mib.addConstInteger(Oid("1.3.6.1.2.1.33.1.4.3"), 1);

  // The input and output line tables: one line per UPS, numbered from 1.
  IdTableNode* in = new IdTableNode(Oid("1.3.6.1.2.1.33.1.3.3.1"), a, kUps, 1);
  // The frequency column is in tenths of a hertz, hence the factor 10: 50 becomes 500. The voltage
  // column divides hundredths down to whole volts.
  in->addColumn(2, scaled(17, 10, 1));
  in->addColumn(3, scaled(14, 1, 100));
  mib.add(in);
  IdTableNode* out = new IdTableNode(Oid("1.3.6.1.2.1.33.1.4.4.1"), a, kUps, 1);
  out->addColumn(2, scaled(15, 1, 100));
  out->addColumn(5, scaled(16, 1, 1));
  mib.add(out);

  mib.add(new UpsAlarms(a));
}

void registerProxyObjects(SnmpLooper& agent) {
  SnmpLooper* a = &agent;
  MibTree& mib = agent.mib();
  struct Kib {
    const char* oid;
    uint32_t field;
  };
  static const Kib kib[] = {
      {"1.3.6.1.4.1.3495.1.1.1", 113}, {"1.3.6.1.4.1.3495.1.1.2", 111}, {"1.3.6.1.4.1.3495.1.3.2.5", 123},
      {"1.3.6.1.4.1.3495.1.3.2.12", 121}, {"1.3.6.1.4.1.3495.1.3.2.13", 122},
  };
  // KiB figures as bytes (INTEGER: capped at 2^31 - 1).
  for (const Kib& k : kib) {
    // Captured by value in the lambda, which runs long after the loop variable is gone.
    zl::u32_id f(k.field);
    mib.add(recordScalar(Oid(k.oid), ber::INTEGER, a, kProxy, 7, [f](const zl::message& r) {
      // The product needs 64 bits: 4194304 KiB is 2^32 bytes and would wrap to 0. From 2097152 KiB
      // (2 GiB) on, integerOf() reports 2147483647.
      uint64_t bytes = uint64_t(r.get(f, 0u)) * 1024u;
      return integerOf(bytes > 0xffffffffu ? 0xffffffffu : uint32_t(bytes));
    }));
  }
  // Seconds since the proxy started; 0 while it does not run.
  mib.add(recordScalar(Oid("1.3.6.1.4.1.3495.1.1.3"), ber::INTEGER, a, kProxy, 7, [](const zl::message& r) {
    // Without this test a missing start time would read as 0, and the result would be the uptime
    // of the whole system.
    if (!r.has(zl::u32_id(100))) return SnmpValue::integer(0);
    return integerOf(zl::getUptime() - r.get(zl::u32_id(100), 0u));
  }));
  // Plain figures that need no scaling, only the cap; the field number picks the OID.
  for (uint32_t field : {103u, 102u}) {
    zl::u32_id f(field);
    const char* oid = field == 103 ? "1.3.6.1.4.1.3495.1.3.2.2" : "1.3.6.1.4.1.3495.1.3.2.10";
    mib.add(recordScalar(Oid(oid), ber::INTEGER, a, kProxy, 7,
                         [f](const zl::message& r) { return integerOf(r.get(f, 0u)); }));
  }
}
