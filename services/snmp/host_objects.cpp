/*
 * Publishes uptime, memory size and processor rows as MIB objects backed by the system service.
 * Each scalar callback fetches the resources object when its value is asked for and fails on an
 * error reply. The two processor tables give IdTableNode the same path and index offset, so a
 * processor has the same row index in both.
 */
#include "services/snmp/host_objects.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/snmp/agent.h"
#include "services/snmp/mib_table.h"

namespace {

const unsigned kSystemService = 24;
const zl::u32_id F_UPTIME(1);  // seconds
const zl::u32_id F_MEMORY(2);  // KiB
const uint32_t F_LOAD = 6;     // a processor's load, percent

zl::message resources() {
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{kSystemService, 2});
  m.set(SYS_CMD, uint32_t(CMD_GET));
  m.set(STD_FLAGS, 5u);
  return m;
}

}  // namespace

void registerHostObjects(SnmpLooper& agent) {
  MibTree& mib = agent.mib();
  // The callbacks keep this pointer and run later, so the agent has to outlive the nodes.
  SnmpLooper* a = &agent;
  mib.addScalar(Oid("1.3.6.1.2.1.25.1.1"), ber::TIMETICKS, [a](SnmpValue& v) {
    zl::message r = a->cachedExchange(resources());
    if (zl::isError(r)) return false;
    // TimeTicks are hundredths of a second: 10 s gives 1000. The 32-bit product wraps after about
    // 497 days, as TimeTicks do.
    v = SnmpValue::number(ber::TIMETICKS, uint32_t(r.get(F_UPTIME, 0u) * 100u));
    return true;
  });
  mib.addScalar(Oid("1.3.6.1.2.1.25.2.2"), ber::INTEGER, [a](SnmpValue& v) {
    zl::message r = a->cachedExchange(resources());
    if (zl::isError(r)) return false;
    v = SnmpValue::integer(int32_t(r.get(F_MEMORY, 0u)));
    return true;
  });

  const vector<uint32_t> processors{kSystemService, 2};
  IdTableNode* dev = new IdTableNode(Oid("1.3.6.1.2.1.25.3.2.1"), a, processors, 1);
  dev->addIndexColumn(1);
  dev->addConstColumn(2, SnmpValue::objectId(Oid("1.3.6.1.2.1.25.3.1.3")));  // hrDeviceProcessor
  dev->addConstColumn(3, SnmpValue::octets(string()));
  dev->addConstColumn(4, SnmpValue::objectId(Oid("0.0")));
  dev->addConstColumn(5, SnmpValue::integer(2));  // running
  dev->addConstColumn(6, SnmpValue::number(ber::COUNTER32, 0));
  mib.add(dev);

  IdTableNode* cpu = new IdTableNode(Oid("1.3.6.1.2.1.25.3.3.1"), a, processors, 1);
  cpu->addConstColumn(1, SnmpValue::objectId(Oid("0.0")));
  cpu->addU32Column(2, ber::INTEGER, F_LOAD);
  mib.add(cpu);
}
