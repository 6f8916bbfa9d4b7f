/*
 * Builds the IP, routing, BGP, IPv6, bridge and DHCP parts of the MIB from bus tables. The
 * register functions attach nodes to the agent's tree, and the nodes' callbacks run later. In a
 * SortedTableNode one callback turns a row message into the index that follows the table's OID, or
 * returns false to leave the row out, and the column callbacks turn the same row into values.
 * firstOf() makes a scalar from the first fitting object of a table. IPv4 addresses stay in
 * network order from the bus to the reply and are copied byte for byte.
 */
#include "services/snmp/ip_objects.h"

#include <string.h>
#include <unistd.h>

#include "core/addr.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"
#include "services/snmp/mib_sorted.h"
#include "services/snmp/mib_table.h"

namespace {

const zl::message_id F_DST(261);
const zl::message_id F_GW(269);
// This id and the next three are read inside nested address messages, never from the row itself.
// The same id therefore means the destination when taken from F_DST and the next hop when taken
// from F_GW.
const zl::be32_id F_NH4(0xFEFF20);
const zl::addr6_id F_NH6(0xFEFF21);
const zl::u32_id F_NH_IF(0xFEFF22);
const zl::u32_id F_PREFIX(0xFEFF25);
const zl::u32_id F_ROUTE_KIND(274);
const vector<uint32_t> kRoutes{44, 21};

// --- values and index parts ---------------------------------------------------

// An IPv4 address as the bus holds it (network order in memory).
void ipBytes(uint32_t be, unsigned char out[4]) { memcpy(out, &be, 4); }

SnmpValue ipValue(uint32_t be) {
  unsigned char b[4];
  ipBytes(be, b);
  SnmpValue v = SnmpValue::octets(string(reinterpret_cast<const char*>(b), 4));
  v.tag = ber::IPADDRESS;
  return v;
}

void appendIp(Oid& o, uint32_t be) {
  unsigned char b[4];
  ipBytes(be, b);
  for (unsigned char x : b) o.append(x);
}

void appendBytes(Oid& o, const unsigned char* b, unsigned n) {
  for (unsigned i = 0; i < n; ++i) o.append(b[i]);
}

// Prefix 24 gives ~((1 << 8) - 1) = 0xffffff00, put in network order for appendIp() and ipValue().
// Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined, and 32 or more
// gives all ones before the subtraction can wrap.
uint32_t maskOf(uint32_t prefix) {
  uint32_t host = prefix >= 32 ? 0xffffffffu : (prefix == 0 ? 0 : ~((1u << (32 - prefix)) - 1));
  return htonl(host);
}

MibColumn ipColumn(uint32_t field) {
  zl::be32_id f(field);
  return col::computed(ber::IPADDRESS, [f](const zl::message& r) { return ipValue(r.get(f, 0u)); });
}

// A flag that is missing counts as false, so a row with neither flag passes.
bool validAndEnabled(const zl::message& r) { return !r.get(STD_INVALID, false) && !r.get(STD_DISABLED, false); }

SnmpValue fromNested(const zl::message& r, const zl::message_id& nest, function<SnmpValue(const zl::message&)> f) {
  const zl::message* n = r.find(nest);
  return f(n ? *n : zl::message());
}

// The first object of a bus table that `accept` takes (get-all, one object
// a page), or none.
ScalarNode* firstOf(SnmpLooper* a, const Oid& oid, unsigned char tag, const vector<uint32_t>& path,
                    const zl::message& fields, function<SnmpValue(const zl::message&)> f,
                    function<bool(const zl::message&)> accept = function<bool(const zl::message&)>()) {
  // The closure copies the arguments it uses because it runs after firstOf() has returned. It
  // returns false, with v untouched, on an error reply or when no page holds an accepted object.
  return new ScalarNode(oid, tag, [=](SnmpValue& v) {
    bool first = true;
    uint32_t cookie = 0;
    // The page cap ends the search even if the service keeps handing out rising cookies.
    for (unsigned page = 0; page < 10000; ++page) {
      zl::message req;
      req.set(STD_FLAGS, 5u);
      // Merging here lets the caller's flags replace the default 5, while the path, command and
      // limit set afterwards cannot be changed by `fields`.
      req.merge(fields);
      req.set(SYS_TO, path);
      req.set(SYS_CMD, uint32_t(CMD_GETALL));
      req.set(STD_LIMIT, 1u);
      if (!first) req.set(STD_COOKIE, cookie);
      zl::message r = a->cachedExchange(req);
      if (zl::isError(r)) return false;
      for (const zl::message& o : r.get(STD_LIST, vector<zl::message>())) {
        if (accept && !accept(o)) continue;
        v = f(o);
        return true;
      }
      uint32_t next = r.get(STD_COOKIE, 0xffffffffu);
      // 0xffffffff or no cookie marks the last page. From the second page on a cookie must also
      // grow: after 3 and 7, another 7 ends the search, which would otherwise ask for the same
      // page again.
      if (next == 0xffffffffu || (!first && next <= cookie)) return false;
      cookie = next;
      first = false;
    }
    return false;
  });
}

zl::message fieldsOf(uint32_t flags) {
  zl::message m;
  m.set(STD_FLAGS, flags);
  return m;
}

// --- IP-MIB and IP-FORWARD-MIB ---------------------------------------------------

void ipv4Routes(SnmpLooper* a) {
  MibTree& mib = a->mib();
  zl::message fields = fieldsOf(5);
  // Field 0x81 is the only difference from the route request in ipv6(), which sends 3.
  fields.set(zl::u32_id(0x81), 2u);
  mib.add(countScalar(Oid("1.3.6.1.2.1.4.24.3"), ber::GAUGE32, a, kRoutes, fields));
  SortedTableNode* t = new SortedTableNode(Oid("1.3.6.1.2.1.4.24.4.1"), a, kRoutes, fields, [](const zl::message& r, Oid& i) {
    const zl::message* dst = r.find(F_DST);
    if (!validAndEnabled(r) || !dst || !dst->has(F_NH4)) return false;
    const zl::message* gw = r.find(F_GW);
    appendIp(i, dst->get(F_NH4, 0u));
    appendIp(i, maskOf(dst->get(F_PREFIX, 0u)));
    i.append(0);  // TOS
    appendIp(i, gw ? gw->get(F_NH4, 0u) : 0u);
    return true;
  });
  t->addColumn(1, col::computed(ber::IPADDRESS, [](const zl::message& r) {
                 return fromNested(r, F_DST, [](const zl::message& d) { return ipValue(d.get(F_NH4, 0u)); });
               }));
  t->addColumn(2, col::computed(ber::IPADDRESS, [](const zl::message& r) {
                 return fromNested(r, F_DST, [](const zl::message& d) { return ipValue(maskOf(d.get(F_PREFIX, 0u))); });
               }));
  t->addColumn(3, col::constant(SnmpValue::integer(0)));
  t->addColumn(4, col::computed(ber::IPADDRESS, [](const zl::message& r) {
                 return fromNested(r, F_GW, [](const zl::message& g) { return ipValue(g.get(F_NH4, 0u)); });
               }));
  t->addColumn(5, col::computed(ber::INTEGER, [](const zl::message& r) {
                 return fromNested(r, F_GW, [](const zl::message& g) { return SnmpValue::integer(int32_t(g.get(F_NH_IF, 0u))); });
               }));
  // Route kind 2 to 10: ipCidrRouteType and ipCidrRouteProto.
  static const int32_t type[] = {3, 4, 4, 1, 4, 1, 4, 4, 4};
  // Entry k - 2 belongs to kind k: kind 4 gives type 4 (remote) and protocol 8 (RIP). Both arrays
  // must keep nine entries to match the range test 2 to 10 below. Being static, they outlive this
  // function and need no capture in the callbacks.
  static const int32_t proto[] = {2, 3, 8, 1, 13, 1, 14, 3, 3};
  t->addColumn(6, col::computed(ber::INTEGER, [](const zl::message& r) {
                 uint32_t k = r.get(F_ROUTE_KIND, 0u);
                 return SnmpValue::integer(k >= 2 && k <= 10 ? type[k - 2] : 1);
               }));
  t->addColumn(7, col::computed(ber::INTEGER, [](const zl::message& r) {
                 uint32_t k = r.get(F_ROUTE_KIND, 0u);
                 return SnmpValue::integer(k >= 2 && k <= 10 ? proto[k - 2] : 1);
               }));
  t->addColumn(8, col::constant(SnmpValue::integer(0)));
  t->addColumn(9, col::constant(SnmpValue::objectId(Oid("0.0"))));
  t->addColumn(10, col::constant(SnmpValue::integer(0)));
  // Field 263 is the first metric; metrics 2 to 5 in the next columns are -1, the MIB's mark for
  // an unused metric.
  t->addColumn(11, col::u32(ber::INTEGER, 263));
  for (uint32_t c = 12; c <= 15; ++c) t->addColumn(c, col::constant(SnmpValue::integer(-1)));
  t->addColumn(16, col::constant(SnmpValue::integer(1)));
  mib.add(t);
}

void ipv4(SnmpLooper* a) {
  MibTree& mib = a->mib();
  // Forwarding is reported as on (1) and the default TTL as 255, whatever the configuration says.
  mib.addConstInteger(Oid("1.3.6.1.2.1.4.1"), 1);
  mib.addConstInteger(Oid("1.3.6.1.2.1.4.2"), 255);

  SortedTableNode* addr = new SortedTableNode(Oid("1.3.6.1.2.1.4.20.1"), a, vector<uint32_t>{20, 1}, fieldsOf(5),
                                              [](const zl::message& r, Oid& i) {
                                                if (!validAndEnabled(r)) return false;
                                                appendIp(i, r.get(zl::be32_id(1), 0u));
                                                return true;
                                              });
  addr->addColumn(1, ipColumn(1));
  addr->addColumn(2, col::u32(ber::INTEGER, 5));
  addr->addColumn(3, ipColumn(3));
  addr->addColumn(4, col::constant(SnmpValue::integer(1)));
  addr->addColumn(5, col::constant(SnmpValue::integer(65535)));
  mib.add(addr);

  // The index is the interface number, then the address, as in .5.192.0.2.7. Unlike the address
  // table's callback this one leaves no row out; column 4 marks the entry instead.
  SortedTableNode* arp = new SortedTableNode(Oid("1.3.6.1.2.1.4.22.1"), a, vector<uint32_t>{20, 8}, fieldsOf(5),
                                             [](const zl::message& r, Oid& i) {
                                               i.append(r.get(zl::u32_id(3), 0u));
                                               appendIp(i, r.get(zl::be32_id(1), 0u));
                                               return true;
                                             });
  arp->addColumn(1, col::u32(ber::INTEGER, 3));
  arp->addColumn(2, col::bytes(2));
  arp->addColumn(3, ipColumn(1));
  arp->addColumn(4, col::computed(ber::INTEGER, [](const zl::message& r) {
                   // Entries without bool 6 set are reported as invalid (2); only the others are
                   // split into dynamic (3) and static (4).
                   if (!r.get(zl::bool_id(6), false)) return SnmpValue::integer(2);
                   return SnmpValue::integer(r.get(STD_DYNAMIC, false) ? 3 : 4);
                 }));
  mib.add(arp);
  ipv4Routes(a);
}

// --- BGP4-MIB ---------------------------------------------------------------------------

void bgp(SnmpLooper* a) {
  MibTree& mib = a->mib();
  const vector<uint32_t> peers{44, 33};
  // The local AS and, below, the BGP identifier are read from the first peer in the list, so
  // without a peer neither callback delivers a value.
  mib.add(firstOf(a, Oid("1.3.6.1.2.1.15.2"), ber::INTEGER, peers, fieldsOf(1), [](const zl::message& r) {
    return SnmpValue::integer(int32_t(r.get(zl::u32_id(0x2C2003), 0u)));
  }));
  mib.add(firstOf(a, Oid("1.3.6.1.2.1.15.4"), ber::IPADDRESS, peers, fieldsOf(1),
                  [](const zl::message& r) { return ipValue(r.get(zl::be32_id(100), 0u)); }));
  const zl::message_id remote(0x2C2202);
  // Rows are keyed by the peer's address alone. A peer without a remote address is kept under
  // 0.0.0.0.
  SortedTableNode* t = new SortedTableNode(Oid("1.3.6.1.2.1.15.3.1"), a, peers, fieldsOf(1), [remote](const zl::message& r, Oid& i) {
    const zl::message* n = r.find(remote);
    appendIp(i, n ? n->get(F_NH4, 0u) : 0u);
    return true;
  });
  auto established = [](const zl::message& r) { return r.get(zl::u32_id(0x2C2108), 0u) == 6; };
  t->addColumn(1, col::computed(ber::IPADDRESS, [established](const zl::message& r) {
                 return ipValue(established(r) ? r.get(zl::be32_id(0x2C2103), 0u) : 0u);
               }));
  t->addColumn(2, col::computed(ber::INTEGER, [](const zl::message& r) {
                 uint32_t s = r.get(zl::u32_id(0x2C2108), 0u);
                 return SnmpValue::integer(s == 0 ? 1 : s == 6 ? 6 : 0);
               }));
  t->addColumn(3, col::constant(SnmpValue::integer(2)));
  t->addColumn(4, col::constant(SnmpValue::integer(4)));
  t->addColumn(5, col::computed(ber::IPADDRESS, [](const zl::message& r) {
                 const zl::message* n = r.find(zl::message_id(0x2C2106));
                 // The second address message is used when the first is missing; with neither, the
                 // column shows 0.0.0.0.
                 if (!n) n = r.find(zl::message_id(0x2C2201));
                 return ipValue(n ? n->get(F_NH4, 0u) : 0u);
               }));
  t->addColumn(6, col::u32(ber::INTEGER, 0x2C2208));
  t->addColumn(7, col::computed(ber::IPADDRESS, [remote](const zl::message& r) {
                 const zl::message* n = r.find(remote);
                 return ipValue(n ? n->get(F_NH4, 0u) : 0u);
               }));
  t->addColumn(8, col::u32(ber::INTEGER, 0x2C2209));
  t->addColumn(9, col::u32(ber::INTEGER, 0x2C2011));
  t->addColumn(12, col::computed(ber::COUNTER32, [established](const zl::message& r) {
                  return SnmpValue::number(ber::COUNTER32, established(r) ? uint32_t(r.get(zl::u64_id(0x2C210E), uint64_t(0))) : 0);
                }));
  t->addColumn(13, col::computed(ber::COUNTER32, [established](const zl::message& r) {
                  return SnmpValue::number(ber::COUNTER32, established(r) ? uint32_t(r.get(zl::u64_id(0x2C210D), uint64_t(0))) : 0);
                }));
  t->addColumn(16, col::computed(ber::GAUGE32, [established](const zl::message& r) {
                  uint32_t since = r.get(zl::u32_id(0x2C2109), 0u);
                  if (!established(r) || since == 0) return SnmpValue::number(ber::GAUGE32, 0);
                  // `since` is an uptime in hundredths of a second, while getUptime() is in
                  // seconds: 40000 at uptime 1000 gives 600. It must not lie ahead of the current
                  // uptime, as the unsigned difference would wrap.
                  return SnmpValue::number(ber::GAUGE32, zl::getUptime() - since / 100);
                }));
  t->addColumn(18, col::computed(ber::INTEGER, [established](const zl::message& r) {
                  return SnmpValue::integer(established(r) ? int32_t(r.get(zl::u32_id(0x2C2016), 0u)) : 0);
                }));
  t->addColumn(19, col::computed(ber::INTEGER, [established](const zl::message& r) {
                  return SnmpValue::integer(established(r) ? int32_t(r.get(zl::u32_id(0x2C2015), 0u)) : 0);
                }));
  mib.add(t);
}

// --- IPV6-MIB ---------------------------------------------------------------------------

void ipv6(SnmpLooper* a) {
  MibTree& mib = a->mib();
  const vector<uint32_t> interfaces{20, 0};
  mib.add(countScalar(Oid("1.3.6.1.2.1.55.1.3"), ber::GAUGE32, a, interfaces));
  IdTableNode* ifs = new IdTableNode(Oid("1.3.6.1.2.1.55.1.5.1"), a, interfaces, 0);
  ifs->addColumn(2, col::computed(ber::OCTETS, [](const zl::message& r) {
                   string d = r.get(zl::string_id(0x10006), string());
                   string c = r.get(STD_COMMENT, string());
                   // A comment is joined to the name, as in "ether1 - uplink"; without one the
                   // name stands alone with no dash.
                   if (!c.empty()) {
                     d += " - ";
                     d += c;
                   }
                   return SnmpValue::octets(d);
                 }));
  ifs->addConstColumn(3, SnmpValue::objectId(Oid("0.0")));
  ifs->addColumn(4, col::u32(ber::GAUGE32, 0x10069));
  ifs->addConstColumn(5, SnmpValue::number(ber::GAUGE32, 65535));
  ifs->addColumn(6, col::computed(ber::OCTETS, [](const zl::message& r) {
                   uint32_t id = r.get(STD_ID, 0u);
                   // The id is written lowest byte first by shifts, so id 5 is 05 00 00 00 on any
                   // host. Column 7 gives the length of this identifier in bits, 32, and has to
                   // change with it.
                   char b[4] = {char(id), char(id >> 8), char(id >> 16), char(id >> 24)};
                   return SnmpValue::octets(string(b, 4));
                 }));
  ifs->addConstColumn(7, SnmpValue::integer(32));
  ifs->addColumn(8, col::bytes(1001));
  ifs->addColumn(9, col::computed(ber::INTEGER, [](const zl::message& r) {
                   return SnmpValue::integer(r.get(STD_DISABLED, false) ? 2 : 1);
                 }));
  ifs->addColumn(10, col::computed(ber::INTEGER, [](const zl::message& r) {
                    return SnmpValue::integer(r.get(zl::bool_id(0x1000E), false) ? 1 : 2);
                  }));
  ifs->addConstColumn(11, SnmpValue::number(ber::TIMETICKS, 0));
  mib.add(ifs);

  SortedTableNode* prefixes = new SortedTableNode(Oid("1.3.6.1.2.1.55.1.7.1"), a, vector<uint32_t>{31, 2}, fieldsOf(5),
                                                  [](const zl::message& r, Oid& i) {
                                                    IPAddr6 p{};
                                                    if (const IPAddr6* x = r.find(zl::addr6_id(1))) p = *x;
                                                    // The index is the interface, the 16 address bytes
                                                    // and the prefix length, 18 sub-identifiers in all.
                                                    // The address has a fixed size and so takes no
                                                    // length in front.
                                                    i.append(r.get(zl::u32_id(3), 0u));
                                                    appendBytes(i, p.b, 16);
                                                    i.append(r.get(zl::u32_id(2), 0u));
                                                    return true;
                                                  });
  prefixes->addColumn(3, col::truth(4));
  prefixes->addColumn(4, col::truth(5));
  prefixes->addColumn(5, col::u32(ber::GAUGE32, 7));
  prefixes->addColumn(6, col::u32(ber::GAUGE32, 6));
  mib.add(prefixes);

  SortedTableNode* addrs = new SortedTableNode(Oid("1.3.6.1.2.1.55.1.8.1"), a, vector<uint32_t>{20, 37}, fieldsOf(5),
                                               [](const zl::message& r, Oid& i) {
                                                 if (!validAndEnabled(r)) return false;
                                                 IPAddr6 p{};
                                                 if (const IPAddr6* x = r.find(zl::addr6_id(1))) p = *x;
                                                 i.append(r.get(zl::u32_id(3), 0u));
                                                 appendBytes(i, p.b, 16);
                                                 return true;
                                               });
  addrs->addColumn(2, col::u32(ber::INTEGER, 2));
  addrs->addColumn(3, col::computed(ber::INTEGER, [](const zl::message& r) {
                     IPAddr6 p{};
                     if (const IPAddr6* x = r.find(zl::addr6_id(1))) p = *x;
                     // Tests for fe80::/10: the mask keeps the top two bits of the second byte, so
                     // fe80 to febf match and fec0 does not. Link-local addresses are reported as
                     // stateless (1), others as stateful (2).
                     bool linkLocal = p.b[0] == 0xfe && (p.b[1] & 0xc0) == 0x80;
                     return SnmpValue::integer(linkLocal ? 1 : 2);
                   }));
  addrs->addColumn(4, col::constant(SnmpValue::integer(0)));
  addrs->addColumn(5, col::constant(SnmpValue::integer(1)));
  mib.add(addrs);

  zl::message fields = fieldsOf(5);
  fields.set(zl::u32_id(0x81), 3u);
  mib.add(countScalar(Oid("1.3.6.1.2.1.55.1.9"), ber::GAUGE32, a, kRoutes, fields));
  SortedTableNode* routes = new SortedTableNode(Oid("1.3.6.1.2.1.55.1.11.1"), a, kRoutes, fields, [](const zl::message& r, Oid& i) {
    const zl::message* dst = r.find(F_DST);
    if (!validAndEnabled(r) || !dst || !dst->has(F_NH6)) return false;
    IPAddr6 p = dst->get(F_NH6, IPAddr6{});
    appendBytes(i, p.b, 16);
    i.append(dst->get(F_PREFIX, 0u));
    // The route's bus id comes last and keeps routes to the same prefix apart, as the next hop is
    // not part of this index.
    i.append(r.get(STD_ID, 0u));
    return true;
  });
  routes->addColumn(4, col::computed(ber::INTEGER, [](const zl::message& r) {
                      return fromNested(r, F_GW, [](const zl::message& g) { return SnmpValue::integer(int32_t(g.get(F_NH_IF, 0u))); });
                    }));
  routes->addColumn(5, col::computed(ber::OCTETS, [](const zl::message& r) {
                      return fromNested(r, F_GW, [](const zl::message& g) {
                        IPAddr6 p = g.get(F_NH6, IPAddr6{});
                        return SnmpValue::octets(string(reinterpret_cast<const char*>(p.b), 16));
                      });
                    }));
  // Type and protocol from the route kind.
  auto kind6 = [](const zl::message& r, int32_t& type, int32_t& proto) {
    // This first type stands only for kinds 4, 6 and 8; the other cases replace it. The codes are
    // those of IPV6-MIB and differ from the ones in ipv4Routes(), where RIP is 8 and not 5, so the
    // two cannot share a table.
    type = r.get(STD_DYNAMIC, false) ? 1 : 4;
    proto = 1;
    switch (r.get(F_ROUTE_KIND, 0u)) {
      case 2: type = 3; proto = 2; break;
      case 3: type = 1; proto = 3; break;
      case 4: proto = 5; break;
      case 6: proto = 6; break;
      case 8: proto = 7; break;
      default: type = 1; proto = 1; break;
    }
  };
  routes->addColumn(6, col::computed(ber::INTEGER, [kind6](const zl::message& r) {
                      int32_t t, p;
                      kind6(r, t, p);
                      return SnmpValue::integer(t);
                    }));
  routes->addColumn(7, col::computed(ber::INTEGER, [kind6](const zl::message& r) {
                      int32_t t, p;
                      kind6(r, t, p);
                      return SnmpValue::integer(p);
                    }));
  routes->addColumn(8, col::constant(SnmpValue::integer(0)));
  routes->addColumn(9, col::constant(SnmpValue::number(ber::GAUGE32, 0)));
  routes->addColumn(10, col::constant(SnmpValue::number(ber::GAUGE32, 0)));
  routes->addColumn(11, col::u32(ber::GAUGE32, 263));
  routes->addColumn(12, col::u32(ber::GAUGE32, 263));
  routes->addColumn(13, col::constant(SnmpValue::objectId(Oid("0.0"))));
  routes->addColumn(14, col::constant(SnmpValue::integer(1)));
  mib.add(routes);
}

// --- BRIDGE-MIB and Q-BRIDGE-MIB --------------------------------------------------

SnmpValue fdbStatus(const zl::message& r) {
  // The first match decides: an entry that is both dynamic and has bool 102 set is self (4), not
  // learned (3), and an invalid one is 2 whatever else it carries.
  if (r.get(STD_INVALID, false)) return SnmpValue::integer(2);
  if (r.get(zl::bool_id(102), false)) return SnmpValue::integer(4);
  return SnmpValue::integer(r.get(STD_DYNAMIC, false) ? 3 : 1);
}

void fdbColumns(SortedTableNode* t) {
  t->addColumn(1, col::bytes(2, 6));
  t->addColumn(2, col::computed(ber::INTEGER, [](const zl::message& r) {
                 // has() tells port id 0, shown as 1, from a missing port, shown as 0.
                 return SnmpValue::integer(r.has(zl::u32_id(105)) ? int32_t(r.get(zl::u32_id(105), 0u) + 1) : 0);
               }));
  t->addColumn(3, col::computed(ber::INTEGER, fdbStatus));
}

void appendMac(Oid& i, const zl::message& r) {
  // The index must hold six sub-identifiers for the address: a shorter value is filled up with
  // zeros and a longer one is cut.
  unsigned char mac[6] = {};
  if (const vector<unsigned char>* b = r.find(zl::raw_id(2)))
    for (unsigned k = 0; k < 6 && k < b->size(); ++k) mac[k] = (*b)[k];
  appendBytes(i, mac, 6);
}

}  // namespace

void registerIpObjects(SnmpLooper& agent) {
  ipv4(&agent);
  bgp(&agent);
  ipv6(&agent);
}

void registerBridgeObjects(SnmpLooper& agent) {
  SnmpLooper* a = &agent;
  MibTree& mib = agent.mib();
  zl::message bridges = fieldsOf(5);
  // The request asks for kind 12 and isBridge checks it again, so firstOf() passes over other
  // kinds if the service sends them.
  bridges.set(zl::u32_id(0x10001), 12u);
  const vector<uint32_t> interfaces{20, 0};
  auto isBridge = [](const zl::message& r) { return r.get(zl::u32_id(0x10001), 0u) == 12; };
  mib.add(firstOf(
      a, Oid("1.3.6.1.2.1.17.1.1"), ber::OCTETS, interfaces, bridges,
      [](const zl::message& r) {
        string mac(6, '\0');
        if (const vector<unsigned char>* b = r.find(zl::raw_id(1001)))
          for (unsigned k = 0; k < 6 && k < b->size(); ++k) mac[k] = char((*b)[k]);
        return SnmpValue::octets(mac);
      },
      isBridge));
  mib.add(firstOf(
      a, Oid("1.3.6.1.2.1.17.2.2"), ber::INTEGER, interfaces, bridges,
      [](const zl::message& r) { return SnmpValue::integer(int32_t(r.get(zl::u32_id(2), 0u))); }, isBridge));
  mib.addConstInteger(Oid("1.3.6.1.2.1.17.2.1"), 3);

  // Ports are numbered from 1, their bus ids from 0.
  const vector<uint32_t> ports{16, 2};
  // Disabled ports are left out of the two port tables that use this filter, while the spanning
  // tree table below sets no filter and reports them as disabled.
  auto enabled = [](const zl::message& r) { return !r.get(STD_DISABLED, false); };
  IdTableNode* base = new IdTableNode(Oid("1.3.6.1.2.1.17.1.4.1"), a, ports, 1);
  base->setFilter(enabled);
  base->addIndexColumn(1);
  base->addColumn(2, col::u32(ber::INTEGER, 3));
  base->addConstColumn(3, SnmpValue::objectId(Oid("0.0")));
  mib.add(base);

  IdTableNode* vlan = new IdTableNode(Oid("1.3.6.1.2.1.17.7.1.4.5.1"), a, ports, 1);
  vlan->setFilter(enabled);
  vlan->addColumn(1, col::u32(ber::GAUGE32, 19));
  vlan->addColumn(2, col::computed(ber::INTEGER, [](const zl::message& r) {
                    // The field counts from 0 and the column from 1, so 0 or a missing field gives
                    // 1.
                    return SnmpValue::integer(int32_t(r.get(zl::u32_id(20), 0u) + 1));
                  }));
  vlan->addColumn(3, col::truth(21));
  mib.add(vlan);

  IdTableNode* stp = new IdTableNode(Oid("1.3.6.1.2.1.17.2.15.1"), a, ports, 1);
  stp->setRequestFields(fieldsOf(2));
  stp->addIndexColumn(1);
  stp->addColumn(2, col::u32(ber::INTEGER, 2));
  stp->addColumn(3, col::computed(ber::INTEGER, [](const zl::message& r) {
                   if (r.get(STD_DISABLED, false)) return SnmpValue::integer(1);
                   bool fwd = r.get(zl::bool_id(205), false);
                   // Forwarding (5) wins over learning (4), and an enabled port with neither flag
                   // is blocking (2). The disabled test stands first so that leftover flags on a
                   // disabled port have no effect.
                   if (fwd || r.get(zl::bool_id(204), false)) return SnmpValue::integer(4 + (fwd ? 1 : 0));
                   return SnmpValue::integer(2);
                 }));
  stp->addColumn(4, col::computed(ber::INTEGER, [](const zl::message& r) {
                   return SnmpValue::integer(r.get(STD_DISABLED, false) ? 2 : 1);
                 }));
  stp->addColumn(5, col::u32(ber::INTEGER, 221));
  stp->addColumn(6, col::computed(ber::OCTETS, [](const zl::message& r) {
                   // A bridge identifier is two bytes of priority, high byte first, then the
                   // six-byte address: priority 32768 starts 80 00. Parts that are missing stay
                   // zero and the length stays 8.
                   string root(8, '\0');
                   if (r.has(zl::u32_id(209))) {
                     uint32_t prio = r.get(zl::u32_id(209), 0u);
                     root[0] = char(prio >> 8);
                     root[1] = char(prio);
                   }
                   if (const vector<unsigned char>* b = r.find(zl::raw_id(210)))
                     for (unsigned k = 0; k < 6 && k < b->size(); ++k) root[2 + k] = char((*b)[k]);
                   return SnmpValue::octets(root);
                 }));
  stp->addColumn(7, col::u32(ber::INTEGER, 211));
  stp->addColumn(9, col::computed(ber::OCTETS, [](const zl::message& r) {
                   uint32_t port = r.get(zl::u32_id(212), 0u);
                   // Two octets, high byte first, from the low 16 bits: 0x8001 becomes 80 01.
                   char b[2] = {char(port >> 8), char(port)};
                   return SnmpValue::octets(string(b, 2));
                 }));
  mib.add(stp);

  SortedTableNode* fdb = new SortedTableNode(Oid("1.3.6.1.2.1.17.4.3.1"), a, vector<uint32_t>{16, 3}, fieldsOf(5),
                                             [](const zl::message& r, Oid& i) {
                                               appendMac(i, r);
                                               return true;
                                             });
  fdbColumns(fdb);
  mib.add(fdb);
  SortedTableNode* qfdb = new SortedTableNode(Oid("1.3.6.1.2.1.17.7.1.2.2.1"), a, vector<uint32_t>{16, 101}, fieldsOf(5),
                                              [](const zl::message& r, Oid& i) {
                                                // Field 6 comes before the address, so one address
                                                // can have a row for each value of it; the table
                                                // above is keyed by the address alone.
                                                i.append(r.get(zl::u32_id(6), 0u));
                                                appendMac(i, r);
                                                return true;
                                              });
  fdbColumns(qfdb);
  mib.add(qfdb);
}

void registerDhcpObjects(SnmpLooper& agent) {
  SnmpLooper* a = &agent;
  MibTree& mib = agent.mib();
  mib.addConstString(Oid("1.3.6.1.2.1.9999.1.1.1.1"), string("Ombrelix DHCP server"));
  // Tested once, at registration: adding or removing the marker file later does not change the
  // object until the objects are registered again.
  bool noObjectId = access(zl::rootPath("/pckg/branding/etc/snmp_no_sysObjectID").c_str(), F_OK) == 0;
  mib.addConstOid(Oid("1.3.6.1.2.1.9999.1.1.1.2"), noObjectId ? Oid("0.0") : Oid("1.3.6.1.4.1.50613.1"));

  const vector<uint32_t> leases{23, 1};
  const zl::be32_id F_LEASE(101), F_GIVEN(111);
  const zl::u32_id F_EXPIRES(103), F_KIND(104);
  SortedTableNode* t = new SortedTableNode(Oid("1.3.6.1.2.1.9999.1.1.6.4.1"), a, leases, fieldsOf(5),
                                           [=](const zl::message& r, Oid& i) {
                                             if (!r.has(F_LEASE) && !r.has(F_GIVEN)) return false;
                                             // A dynamic lease that is not bound is no row.
                                             if (r.get(STD_DYNAMIC, false) && r.get(F_KIND, 0u) != 4) return false;
                                             appendIp(i, r.get(F_LEASE, 0u));
                                             return true;
                                           });
  t->addColumn(4, col::computed(ber::INTEGER, [=](const zl::message& r) {
                 // Dynamic is tested first, so the kind matters only for other leases: 1 when it
                 // is 4, else 3.
                 if (r.get(STD_DYNAMIC, false)) return SnmpValue::integer(2);
                 return SnmpValue::integer(r.get(F_KIND, 0u) == 4 ? 1 : 3);
               }));
  t->addColumn(5, col::computed(ber::GAUGE32, [=](const zl::message& r) {
                 uint32_t e = r.get(F_EXPIRES, 0u);
                 // 0xffffffff means no expiry and is passed on as it is. Other times are uptimes
                 // in seconds: 5000 at uptime 4700 leaves 300, and a time already past gives 0
                 // instead of wrapping.
                 if (e == 0xffffffffu) return SnmpValue::number(ber::GAUGE32, e);
                 uint32_t now = zl::getUptime();
                 return SnmpValue::number(ber::GAUGE32, e > now ? e - now : 0);
               }));
  t->addColumn(7, col::computed(ber::INTEGER, [=](const zl::message& r) {
                 if (r.get(F_KIND, 0u) != 4) return SnmpValue::integer(1);
                 // A bound lease is 2 when it has no end and 3 when it has one; a missing expiry
                 // reads as 0 and counts as having one.
                 return SnmpValue::integer(r.get(F_EXPIRES, 0u) != 0xffffffffu ? 3 : 2);
               }));
  t->addColumn(8, col::computed(ber::OCTETS, [](const zl::message& r) {
                 const vector<unsigned char>* hw = r.find(zl::raw_id(100));
                 // Without the address the result is empty, not the two leading bytes alone.
                 if (!hw) return SnmpValue::octets(string());
                 string s("\x01\x06", 2);
                 s.append(reinterpret_cast<const char*>(hw->data()), unsigned(hw->size()));
                 return SnmpValue::octets(s);
               }));
  mib.add(t);
  mib.add(countScalar(Oid("1.3.6.1.4.1.50613.1.1.6.1"), ber::GAUGE32, a, leases));
}
