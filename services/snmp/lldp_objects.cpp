/*
 * Publishes LLDP objects and a private neighbour table by turning other services' reply messages
 * into MIB values. Registration adds local scalars and a port table, then two remote tables that
 * share one row source and index, then the private table. Column callbacks derive their value from
 * the numbered fields of a row message, while most local scalars send a request through
 * cachedExchange when read. The system description is different: it is put together once, during
 * registration.
 */
#include "services/snmp/lldp_objects.h"

#include <unistd.h>

#include "core/addr.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "services/snmp/agent.h"
#include "services/snmp/mib_sorted.h"
#include "services/snmp/mib_table.h"

namespace {

const uint32_t kDiscovery = 10;
const vector<uint32_t> kNeighbours{kDiscovery, 1};
const vector<uint32_t> kInterfaces{20, 0};
const zl::be32_id F_IPV4(1);
const zl::raw_id F_MAC(2);
const zl::u32_id F_LOCAL_PORT(4);
const zl::addr6_id F_IPV6(14);

// A missing field, or one that is not exactly six bytes long, leaves the address as initialised,
// so the column still yields address text instead of failing.
string macText(const vector<unsigned char>* b) {
  MacAddr m{};
  if (b && b->size() == 6)
    for (int i = 0; i < 6; ++i) m.b[i] = (*b)[i];
  return m.str();
}

// The field id is captured by value because the callback runs after this function has returned. A
// row without the field reads as mask 0 and gives one zero octet.
MibColumn capabilities(uint32_t field) {
  zl::u32_id f(field);
  return col::computed(ber::OCTETS, [f](const zl::message& r) {
    return SnmpValue::octets(string(1, char(lldpCapabilityOctet(r.get(f, 0u)))));
  });
}

// [10,0] command 1: the router's announced capabilities (1 supported, 2
// enabled); an error reply reads as none.
ScalarNode* ownCapabilities(SnmpLooper* a, const Oid& oid, uint32_t field) {
  zl::u32_id f(field);
  // Returning true even after an error reply keeps the object present in a walk.
  return new ScalarNode(oid, ber::OCTETS, [a, f](SnmpValue& v) {
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{kDiscovery, 0});
    req.set(SYS_CMD, 1u);
    zl::message r = a->cachedExchange(req);
    uint32_t mask = zl::isError(r) ? 0 : r.get(f, 0u);
    v = SnmpValue::octets(string(1, char(lldpCapabilityOctet(mask))));
    return true;
  });
}

void localSystem(SnmpLooper* a) {
  MibTree& mib = a->mib();
  mib.add(new ScalarNode(Oid("1.0.8802.1.1.2.1.3.3"), ber::OCTETS, [a](SnmpValue& v) {
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{24, 1});
    req.set(SYS_CMD, uint32_t(CMD_GET));
    req.set(STD_FLAGS, 5u);
    zl::message r = a->cachedExchange(req);
    // Failing here makes a get answer noSuchInstance and lets a walk move on to the next node.
    if (zl::isError(r)) return false;
    v = SnmpValue::octets(r.get(zl::string_id(12), string()));
    return true;
  }));

  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{24, 2});
  req.set(SYS_CMD, uint32_t(CMD_GET));
  req.set(STD_FLAGS, 5u);
  zl::message res = a->cachedExchange(req);
  // An empty message stands in for a failed reply, so both lookups below give empty strings and
  // the fixed words remain.
  if (zl::isError(res)) res = zl::message();
  string descr;
  // access returns 0 when the marker file exists, and the first word is then left out.
  if (access(zl::rootPath("/pckg/branding/etc/snmp_no_sysObjectID").c_str(), F_OK) != 0) descr = "Belvanti ";
  descr += "Ombrelix ";
  descr += res.get(zl::string_id(22), string());
  descr += " ";
  descr += res.get(zl::string_id(44), string());
  mib.addConstString(Oid("1.0.8802.1.1.2.1.3.4"), descr);

  mib.add(ownCapabilities(a, Oid("1.0.8802.1.1.2.1.3.5"), 1));
  mib.add(ownCapabilities(a, Oid("1.0.8802.1.1.2.1.3.6"), 2));

  IdTableNode* ports = new IdTableNode(Oid("1.0.8802.1.1.2.1.3.7.1"), a, kInterfaces, 0);
  // This subtype tells a manager how to read column 3, so the two columns must change together.
  ports->addConstColumn(2, SnmpValue::integer(3));  // macAddress
  ports->addColumn(3, col::computed(ber::OCTETS, [](const zl::message& r) {
                     return SnmpValue::octets(macText(r.find(zl::raw_id(1001))));
                   }));
  ports->addColumn(4, col::text(0x10006));
  mib.add(ports);
}

// lldpRemEntry and lldpRemManAddrEntry: index time mark (always 0), local
// port, neighbour id.
void remote(SnmpLooper* a) {
  zl::message fields;
  fields.set(zl::u32_id(0x10002), 2u);
  // Local port 3 with neighbour id 7 gives the index 0.3.7. A row without an id gets no index,
  // while a missing port counts as 0.
  SortedTableNode::IndexOf index = [](const zl::message& r, Oid& i) {
    if (!r.has(STD_ID)) return false;
    i = Oid{0, r.get(F_LOCAL_PORT, 0u), r.get(STD_ID, 0u)};
    return true;
  };
  SortedTableNode* rem = new SortedTableNode(Oid("1.0.8802.1.1.2.1.4.1.1"), a, kNeighbours, fields, index);
  rem->addColumn(4, col::constant(SnmpValue::integer(4)));  // chassis id: macAddress
  rem->addColumn(5, col::computed(ber::OCTETS, [](const zl::message& r) { return SnmpValue::octets(macText(r.find(F_MAC))); }));
  rem->addColumn(6, col::constant(SnmpValue::integer(5)));  // port id: interfaceName
  rem->addColumn(7, col::text(15));
  rem->addColumn(9, col::text(6));
  rem->addColumn(10, col::text(16));
  rem->addColumn(11, capabilities(17));
  rem->addColumn(12, capabilities(18));
  a->mib().add(rem);

  SortedTableNode* man = new SortedTableNode(Oid("1.0.8802.1.1.2.1.4.2.1"), a, kNeighbours, fields, index);
  // Address family 2 is IPv6 and 1 is IPv4. Column 2 tests the same field, so type and address
  // agree, and IPv6 wins when a row has both.
  man->addColumn(1, col::computed(ber::INTEGER, [](const zl::message& r) {
                   return SnmpValue::integer(r.has(F_IPV6) ? 2 : 1);
                 }));
  man->addColumn(2, col::computed(ber::OCTETS, [](const zl::message& r) {
                   if (const IPAddr6* v6 = r.find(F_IPV6)) return SnmpValue::octets(v6->str(false));
                   return SnmpValue::octets(r.getIPAddr(F_IPV4).str());
                 }));
  a->mib().add(man);
}

// The private neighbour table, keyed by the neighbour id.
void neighbours(SnmpLooper* a) {
  IdTableNode* t = new IdTableNode(Oid("1.3.6.1.4.1.50613.1.1.11.1.1"), a, kNeighbours, 0);
  t->addColumn(2, col::computed(ber::IPADDRESS, [](const zl::message& r) {
                 uint32_t be = r.get(F_IPV4, 0u);
                 SnmpValue v = SnmpValue::octets(string(reinterpret_cast<const char*>(&be), 4));
                 v.tag = ber::IPADDRESS;
                 return v;
               }));
  t->addColumn(3, col::bytes(2));
  t->addColumn(4, col::text(7));
  t->addColumn(5, col::text(8));
  t->addColumn(6, col::text(6));
  t->addColumn(7, col::text(11));
  t->addColumn(8, col::u32(ber::INTEGER, 4));
  a->mib().add(t);
}

}  // namespace

// Mirrors the bit order: mask 0x14 has bits 2 and 4 set, which become 0x20 and 0x08, giving 0x28.
// Bits 8 and up are ignored.
unsigned char lldpCapabilityOctet(uint32_t mask) {
  unsigned char o = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (mask & (1u << bit)) o |= (unsigned char)(0x80u >> bit);
  return o;
}

// The callbacks keep this pointer to the agent, so it must stay valid for as long as they can be
// called.
void registerLldpObjects(SnmpLooper& agent) {
  localSystem(&agent);
  remote(&agent);
  neighbours(&agent);
}
