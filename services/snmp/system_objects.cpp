/*
 * Fills the agent's MIB tree with the system group and snmpEngineID. Constants are computed once
 * during registration, which exchanges a message with the system service for the version text. The
 * scalars instead run callbacks on access: uptime and name come through the agent's cached
 * exchange, while contact, location and engine ID come from the agent itself. Only the name takes
 * a setter, which sends the new value to the system service.
 */
#include "services/snmp/system_objects.h"

#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "services/snmp/agent.h"

namespace {

const unsigned kSystemService = 24;
const zl::u32_id F_UPTIME(1);      // [24,2]: seconds since the system started
const zl::string_id F_VERSION(25); // [24,2]: the system's version text
const zl::string_id F_IDENTITY(12);  // [24,1]: the router's name

zl::message getRequest(unsigned handler) {
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{kSystemService, handler});
  m.set(SYS_CMD, uint32_t(CMD_GET));
  m.set(STD_FLAGS, 5u);
  return m;
}

}  // namespace

void registerSystemObjects(SnmpLooper& agent) {
  MibTree& mib = agent.mib();
  // The callbacks copy this pointer and use it after this function returns, so the agent must
  // outlive them.
  SnmpLooper* a = &agent;

  // sysDescr is fixed when the agent starts.
  zl::message res = agent.exchangeMessage(getRequest(2), 3000);
  // An error reply leaves the description as this prefix alone; registration still goes on.
  string descr("Ombrelix ");
  if (!zl::isError(res)) descr += res.get(F_VERSION, string());
  mib.addConstString(Oid("1.3.6.1.2.1.1.1"), descr);

  // Only the file's existence counts, and it is tested once, so creating or removing it later
  // doesn't change the registered value.
  bool noObjectId = access(zl::rootPath("/pckg/branding/etc/snmp_no_sysObjectID").c_str(), F_OK) == 0;
  mib.addConstOid(Oid("1.3.6.1.2.1.1.2"), noObjectId ? Oid("0.0") : Oid("1.3.6.1.4.1.50613.1"));

  mib.addScalar(Oid("1.3.6.1.2.1.1.3"), ber::TIMETICKS, [a](SnmpValue& v) {
    zl::message r = a->cachedExchange(getRequest(2));
    if (zl::isError(r)) return false;
    // TimeTicks are hundredths of a second: 1234 seconds give 123400. The 32-bit product wraps
    // after 42949672 seconds, about 497 days.
    v = SnmpValue::number(ber::TIMETICKS, uint32_t(r.get(F_UPTIME, 0u) * 100u));
    return true;
  });
  mib.addScalar(Oid("1.3.6.1.2.1.1.4"), ber::OCTETS, [a](SnmpValue& v) {
    v = SnmpValue::octets(a->contact());
    return true;
  });
  mib.addScalar(
      Oid("1.3.6.1.2.1.1.5"), ber::OCTETS,
      [a](SnmpValue& v) {
        zl::message r = a->cachedExchange(getRequest(1));
        if (zl::isError(r)) return false;
        v = SnmpValue::octets(r.get(F_IDENTITY, string()));
        return true;
      },
      [a](const SnmpValue& v) -> unsigned {
        // Counts bytes, before anything is sent: 255 pass, 256 are refused.
        if (v.bytes.size() > 255) return mib::WRONG_LENGTH;
        zl::message m;
        m.set(SYS_TO, vector<uint32_t>{kSystemService, 1});
        m.set(SYS_CMD, uint32_t(CMD_SET));
        m.set(F_IDENTITY, v.bytes);
        zl::message r = a->exchangeMessage(m, 6000);
        return zl::isError(r) ? unsigned(mib::COMMIT_FAILED) : unsigned(mib::NO_ERROR);
      });
  mib.addScalar(Oid("1.3.6.1.2.1.1.6"), ber::OCTETS, [a](SnmpValue& v) {
    v = SnmpValue::octets(a->location());
    return true;
  });
  mib.addConstInteger(Oid("1.3.6.1.2.1.1.7"), 78);

  // snmpEngineID: the engine ID as it is now.
  mib.addScalar(Oid("1.3.6.1.6.3.10.2.1.1"), ber::OCTETS, [a](SnmpValue& v) {
    v = SnmpValue::octets(a->engineId());
    return true;
  });
}
