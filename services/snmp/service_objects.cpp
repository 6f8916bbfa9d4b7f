/*
 * Registers objects for wireless interfaces and their clients, queues, connections, peers and
 * sessions. Each table is a bus path with request fields and a list of columns, and its rows are
 * fetched when a request arrives. The interface tables all read {20, 0} and differ by the kind
 * they ask for and filter on. Tables indexed by MAC address or merged from two services use a
 * SortedTableNode; the others take the bus id as index. Values kept in an interface's status come
 * from a second, cached request made by fromStatus. The session objects depend on which services
 * run at registration.
 */
#include "services/snmp/service_objects.h"

#include <stdlib.h>
#include <string.h>

#include "core/addr.h"
#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"
#include "services/snmp/mib_sorted.h"
#include "services/snmp/mib_table.h"

namespace {

const vector<uint32_t> kInterfaces{20, 0};
// The kind of an interface, sent with a request by fieldsOf and tested again by the table filters.
// As a field id it is separate from the command 0x10001 that fromStatus sends.
const zl::u32_id F_KIND(0x10001);
const char* const P = "1.3.6.1.4.1.50613.1.1.";

Oid priv(const char* tail) { return Oid((string(P) + tail).c_str()); }

zl::message fieldsOf(uint32_t flags, uint32_t kind = 0) {
  zl::message m;
  m.set(STD_FLAGS, flags);
  // Kind 0 stands for no restriction: the field is left out, not sent as 0.
  if (kind) m.set(F_KIND, kind);
  return m;
}

SnmpValue ipValue(uint32_t be) {
  SnmpValue v = SnmpValue::octets(string(reinterpret_cast<const char*>(&be), 4));
  v.tag = ber::IPADDRESS;
  return v;
}

MibColumn rate(uint32_t field) {
  zl::string_id f(field);
  // The service gives the rate as text. An absent field reads as an empty string, which
  // rateFromText turns into 0.
  return col::computed(ber::GAUGE32, [f](const zl::message& r) {
    return SnmpValue::number(ber::GAUGE32, rateFromText(r.get(f, string())));
  });
}

MibColumn ipColumn(uint32_t field) {
  zl::be32_id f(field);
  return col::computed(ber::IPADDRESS, [f](const zl::message& r) { return ipValue(r.get(f, 0u)); });
}

// A column of an interface's status reply (command 0x10001 to [20,0]).
MibColumn fromStatus(SnmpLooper* a, const MibColumn& c) {
  // The copy keeps the tag of c; only the reader is replaced by one that fetches the status first.
  // The lambda holds its own c because callers pass temporaries.
  MibColumn s = c;
  s.value = [a, c](const zl::message& row, SnmpValue& v) {
    zl::message req;
    req.set(SYS_TO, kInterfaces);
    req.set(SYS_CMD, 0x10001u);
    req.set(STD_ID, row.get(STD_ID, 0u));
    req.set(STD_FLAGS, 7u);
    // The request depends only on the row's id, so the wrapped columns of one row can share a
    // cached reply and need no exchange per cell.
    zl::message st = a->cachedExchange(req);
    // A failed status request does not remove the value: c then reads an empty message and answers
    // with its defaults for absent fields.
    if (zl::isError(st)) st = zl::message();
    // The interface's own name when the status has none.
    if (!st.has(zl::string_id(3103)) && row.has(zl::string_id(2003))) st.set(zl::string_id(3103), row.get(zl::string_id(2003), string()));
    // Set after the reply is in, so a column that reads STD_ID sees the row's id whatever the
    // status held.
    st.set(STD_ID, row.get(STD_ID, 0u));
    return c.value(st, v);
  };
  return s;
}

MibColumn firstOfArray32(uint32_t field) {
  zl::u32_array_id f(field);
  return col::computed(ber::INTEGER, [f](const zl::message& r) {
    const vector<uint32_t>* a = r.find(f);
    return SnmpValue::integer(a && !a->empty() ? int32_t((*a)[0]) : 0);
  });
}

void wireless(SnmpLooper* a) {
  MibTree& mib = a->mib();
  cout << "wireless snmp" << endl;
  auto kind35 = [](const zl::message& r) { return r.get(F_KIND, 0u) == 35; };
  auto ap = [](const zl::message& r) {
    // An interface without field 2002 does not pass and so falls into the second table. Since t1
    // takes ap and t3 its negation, each interface of kind 35 appears in exactly one of the two.
    if (!r.has(zl::u32_id(2002))) return false;
    uint32_t m = r.get(zl::u32_id(2002), 0u);
    return m == 0 || m == 6;
  };

  IdTableNode* t1 = new IdTableNode(priv("1.1.1"), a, kInterfaces, 0);
  t1->setRequestFields(fieldsOf(5, 35));
  // The kind in the request fields is only a wish to the service; this filter decides which
  // objects become rows.
  t1->setFilter([=](const zl::message& r) { return kind35(r) && ap(r); });
  t1->addColumn(2, fromStatus(a, rate(3102)));
  t1->addColumn(3, fromStatus(a, rate(3106)));
  t1->addColumn(4, fromStatus(a, col::computed(ber::INTEGER, [](const zl::message& s) {
                                uint32_t v = s.get(zl::u32_id(3105), 0u);
                                // A field that is 0 or absent is reported as 1; other values pass
                                // unchanged.
                                return SnmpValue::integer(v == 0 ? 1 : int32_t(v));
                              })));
  t1->addColumn(5, fromStatus(a, col::text(3103)));
  t1->addColumn(6, fromStatus(a, col::bytes(3104, 6)));
  t1->addColumn(7, fromStatus(a, col::u32(ber::INTEGER, 3212)));
  t1->addColumn(8, fromStatus(a, col::text(3211)));
  t1->addColumn(9, fromStatus(a, col::u32(ber::COUNTER32, 3145)));
  t1->addColumn(10, fromStatus(a, col::u32(ber::COUNTER32, 3146)));
  mib.add(t1);

  IdTableNode* t3 = new IdTableNode(priv("1.3.1"), a, kInterfaces, 0);
  t3->setRequestFields(fieldsOf(5, 35));
  t3->setFilter([=](const zl::message& r) { return kind35(r) && !ap(r); });
  t3->addColumn(2, fromStatus(a, rate(3102)));
  t3->addColumn(3, fromStatus(a, rate(3106)));
  t3->addColumn(4, fromStatus(a, col::text(3103)));
  t3->addColumn(5, fromStatus(a, col::bytes(3104, 6)));
  t3->addColumn(6, fromStatus(a, col::u32(ber::COUNTER32, 3110)));
  t3->addColumn(7, fromStatus(a, col::u32(ber::INTEGER, 3212)));
  t3->addColumn(8, fromStatus(a, col::text(3211)));
  t3->addColumn(9, fromStatus(a, col::u32(ber::INTEGER, 3157)));
  t3->addColumn(10, fromStatus(a, col::u32(ber::COUNTER32, 3147)));
  t3->addColumn(11, fromStatus(a, col::u32(ber::COUNTER32, 3154)));
  mib.add(t3);

  // Registered clients: index MAC (6 octets) and interface.
  auto macIndex = [](const zl::message& r, Oid& i) {
    const vector<unsigned char>* mac = r.find(zl::raw_id(1));
    if (!mac || !r.has(zl::u32_id(2))) return false;
    // Missing octets count as 0 and extra ones are ignored, so the index has a fixed length of
    // seven: MAC 02:00:00:00:00:0a on interface 3 gives 2.0.0.0.0.10.3. The loop appends, so i
    // must arrive empty. A client without MAC or interface gets no row.
    for (unsigned k = 0; k < 6; ++k) i.append(k < mac->size() ? (*mac)[k] : 0);
    i.append(r.get(zl::u32_id(2), 0u));
    return true;
  };
  const vector<uint32_t> clients{88, 1};
  // Rows are ordered by MAC address here, which has nothing to do with the order of bus ids, so an
  // IdTableNode could not walk them.
  SortedTableNode* reg = new SortedTableNode(priv("1.2.1"), a, clients, fieldsOf(7), macIndex);
  reg->addColumn(1, col::bytes(1, 6));
  auto oneWhenZero = [](uint32_t field) {
    zl::u32_id f(field);
    return col::computed(ber::INTEGER, [f](const zl::message& r) {
      uint32_t v = r.get(f, 0u);
      return SnmpValue::integer(v == 0 ? 1 : int32_t(v));
    });
  };
  reg->addColumn(3, oneWhenZero(7));
  reg->addColumn(4, col::u32(ber::COUNTER32, 51));
  reg->addColumn(5, col::u32(ber::COUNTER32, 61));
  reg->addColumn(6, col::u32(ber::COUNTER32, 50));
  reg->addColumn(7, col::u32(ber::COUNTER32, 60));
  reg->addColumn(8, rate(9));
  reg->addColumn(9, rate(8));
  reg->addColumn(10, col::text(34));
  reg->addColumn(11, col::computed(ber::TIMETICKS, [](const zl::message& r) {
                    // TimeTicks count hundredths of a second, hence the factor. The product is
                    // kept to 32 bits and wraps from 42949673 seconds on, about 497 days.
                    return SnmpValue::number(ber::TIMETICKS, uint32_t(r.get(zl::u32_id(10), 0u) * 100u));
                  }));
  reg->addColumn(12, col::u32(ber::INTEGER, 78));
  const uint32_t signal[] = {88, 85, 89, 86, 90, 87};
  // The order of the list ties fields to columns 13 to 18: 88 goes to column 13, 85 to 14 and 87
  // to 18.
  for (unsigned k = 0; k < 6; ++k) reg->addColumn(13 + k, col::u32(ber::INTEGER, signal[k]));
  reg->addColumn(19, oneWhenZero(40));
  reg->addColumn(20, col::text(33));
  mib.add(reg);
  // Uses the same request fields as the table, so count and rows answer the same question.
  mib.add(countScalar(priv("1.4"), ber::GAUGE32, a, clients, fieldsOf(7)));

  const vector<uint32_t> stations{88, 156};
  SortedTableNode* st = new SortedTableNode(priv("1.5.1"), a, stations, fieldsOf(7), macIndex);
  st->addColumn(1, col::bytes(1, 6));
  st->addColumn(3, col::u32(ber::TIMETICKS, 7));
  // These fields have 64 bits while the column is a Counter32; a counter of that type wraps, so
  // its low 32 bits are the right value.
  st->addColumn(4, col::low32(ber::COUNTER32, 10));
  st->addColumn(5, col::low32(ber::COUNTER32, 12));
  st->addColumn(6, col::low32(ber::COUNTER32, 9));
  st->addColumn(7, col::low32(ber::COUNTER32, 11));
  st->addColumn(8, rate(4));
  st->addColumn(9, rate(3));
  st->addColumn(10, col::u32(ber::INTEGER, 6));
  st->addColumn(11, col::u32(ber::INTEGER, 5));
  st->addColumn(12, col::text(13));
  st->addColumn(13, col::text(15));
  mib.add(st);
  mib.add(countScalar(priv("1.6"), ber::GAUGE32, a, stations, fieldsOf(7)));

  IdTableNode* k61 = new IdTableNode(priv("1.7.1"), a, kInterfaces, 0);
  k61->setRequestFields(fieldsOf(5, 61));
  k61->setFilter([](const zl::message& r) { return r.get(F_KIND, 0u) == 61; });
  k61->addColumn(2, col::u32(ber::COUNTER32, 0x7009));
  k61->addColumn(3, col::u32(ber::COUNTER32, 0x700A));
  k61->addColumn(4, col::text(0x7006));
  MibColumn ssid = col::text(0x7003);
  // Replaces the reader and keeps the tag set by col::text. When field 0x7002 is false or absent
  // the row has no value in this column, which is different from an empty string.
  ssid.value = [](const zl::message& r, SnmpValue& v) {
    if (!r.get(zl::bool_id(0x7002), false)) return false;
    v = SnmpValue::octets(r.get(zl::string_id(0x7003), string()));
    return true;
  };
  k61->addColumn(5, ssid);
  mib.add(k61);

  IdTableNode* k62 = new IdTableNode(priv("1.8.1"), a, kInterfaces, 0);
  k62->setRequestFields(fieldsOf(7, 62));
  k62->setFilter([](const zl::message& r) { return r.get(F_KIND, 0u) == 62; });
  k62->addColumn(2, col::u32(ber::INTEGER, 2000));
  k62->addColumn(3, col::text(2001));
  k62->addColumn(4, col::computed(ber::INTEGER, [](const zl::message& r) {
                   return SnmpValue::integer(r.get(zl::bool_id(3100), false) ? 1 : 0);
                 }));
  k62->addColumn(5, col::computed(ber::OCTETS, [](const zl::message& r) {
                   const vector<vector<unsigned char>>* b = r.find(zl::raw_array_id(3116));
                   // Several columns of this table show only the first element of an array. The
                   // check must come before the element is touched; a missing or empty array reads
                   // as an empty string.
                   if (!b || b->empty()) return SnmpValue::octets(string());
                   return SnmpValue::octets(string(reinterpret_cast<const char*>((*b)[0].data()), unsigned((*b)[0].size())));
                 }));
  k62->addColumn(6, col::u32(ber::INTEGER, 3105));
  k62->addColumn(7, firstOfArray32(3117));
  k62->addColumn(8, firstOfArray32(3118));
  k62->addColumn(9, firstOfArray32(3119));
  k62->addColumn(11, col::computed(ber::OCTETS, [](const zl::message& r) {
                    const vector<string>* s = r.find(zl::string_array_id(3120));
                    return SnmpValue::octets(s && !s->empty() ? (*s)[0] : string());
                  }));
  k62->addColumn(12, firstOfArray32(3124));
  k62->addColumn(13, col::computed(ber::GAUGE32, [](const zl::message& r) {
                    const vector<uint64_t>* s = r.find(zl::u64_array_id(3122));
                    // The division is done in 64 bits before the cast: 5180000000 does not fit a
                    // Gauge32, but the resulting 5180 does.
                    return SnmpValue::number(ber::GAUGE32, uint32_t((s && !s->empty() ? (*s)[0] : 0) / 1000000u));
                  }));
  mib.add(k62);

  IdTableNode* k64 = new IdTableNode(priv("1.9.1"), a, kInterfaces, 0);
  k64->setRequestFields(fieldsOf(7, 64));
  k64->setFilter([](const zl::message& r) { return r.get(F_KIND, 0u) == 64; });
  k64->addColumn(2, col::computed(ber::INTEGER, [](const zl::message& r) {
                   return SnmpValue::integer(r.get(zl::bool_id(3100), false) ? 1 : 0);
                 }));
  k64->addColumn(3, col::bytes(3101));
  k64->addColumn(4, col::u32(ber::INTEGER, 3102));
  k64->addColumn(5, col::u32(ber::INTEGER, 3104));
  k64->addColumn(6, col::u32(ber::INTEGER, 3108));
  k64->addColumn(8, col::computed(ber::GAUGE32, [](const zl::message& r) {
                   return SnmpValue::number(ber::GAUGE32, uint32_t(r.get(zl::u64_id(3112), uint64_t(0)) / 1000000u));
                 }));
  k64->addColumn(9, col::u32(ber::INTEGER, 3111));
  k64->addColumn(10, col::u32(ber::INTEGER, 3113));
  mib.add(k64);

  const vector<uint32_t> scans{88, 158};
  mib.add(countScalar(priv("1.10"), ber::GAUGE32, a, scans));
  IdTableNode* scan = new IdTableNode(priv("1.11.1"), a, scans, 0);
  scan->addColumn(2, col::text(2));
  scan->addColumn(3, col::text(1));
  scan->addColumn(4, col::computed(ber::OCTETS, [](const zl::message& r) {
                    string s;
                    const vector<unsigned char>* mac = r.find(zl::raw_id(5));
                    // A MAC address of exactly six bytes is preferred; otherwise the address in
                    // field 4 is printed, all zero when absent. Field 6 follows after a slash, so
                    // the text ends in "/0" when that field is missing.
                    if (mac && mac->size() == 6) {
                      MacAddr m{};
                      for (int k = 0; k < 6; ++k) m.b[k] = (*mac)[k];
                      s = m.str();
                    } else {
                      s = r.get(zl::addr6_id(4), IPAddr6{}).str(true);
                    }
                    s += "/";
                    s += to_string((unsigned long long)r.get(zl::u32_id(6), 0u));
                    return SnmpValue::octets(s);
                  }));
  scan->addColumn(5, col::u32(ber::INTEGER, 3));
  mib.add(scan);

  IdTableNode* radios = new IdTableNode(priv("10.1.1"), a, kInterfaces, 0);
  radios->setRequestFields(fieldsOf(5, 38));
  radios->setFilter([](const zl::message& r) { return r.get(F_KIND, 0u) == 38; });
  // The field numbers in these columns belong to the status reply, not to the interface record
  // that the filter sees.
  radios->addColumn(2, fromStatus(a, rate(3)));
  radios->addColumn(3, fromStatus(a, rate(2)));
  radios->addColumn(4, fromStatus(a, col::u32(ber::INTEGER, 5)));
  radios->addColumn(5, fromStatus(a, col::u32(ber::INTEGER, 1)));
  radios->addColumn(6, fromStatus(a, col::computed(ber::INTEGER, [](const zl::message& s) {
                                    return SnmpValue::integer(s.get(zl::bool_id(4), false) ? 1 : 0);
                                  })));
  mib.add(radios);
}

void queues(SnmpLooper* a) {
  MibTree& mib = a->mib();
  IdTableNode* simple = new IdTableNode(priv("2.1.1"), a, vector<uint32_t>{20, 9}, 0);
  simple->setRequestFields(fieldsOf(7));
  simple->addColumn(2, col::text(2));
  for (unsigned k = 0; k < 2; ++k) {
    simple->addColumn(3 + k, col::computed(ber::IPADDRESS, [k](const zl::message& r) {
                        const vector<uint32_t>* v = r.find(zl::u32_array_id(105));
                        return ipValue(v && v->size() >= 2 ? (*v)[k] : 0u);
                      }));
  }
  simple->addColumn(5, ipColumn(101));
  simple->addColumn(6, ipColumn(103));
  simple->addColumn(7, col::u32(ber::INTEGER, 104));
  simple->addColumn(8, col::counter64(300));
  simple->addColumn(9, col::counter64(200));
  const uint32_t c32[] = {301, 201, 313, 213, 302, 202};
  // Column 10 reads field 301, column 11 field 201, and so on to column 15 with field 202;
  // reordering the list would change what the columns mean.
  for (unsigned k = 0; k < 6; ++k) simple->addColumn(10 + k, col::u32(ber::COUNTER32, c32[k]));
  mib.add(simple);

  IdTableNode* tree = new IdTableNode(priv("2.2.1"), a, vector<uint32_t>{20, 12}, 0);
  tree->setRequestFields(fieldsOf(7));
  tree->addColumn(2, col::text(2));
  tree->addColumn(3, col::computed(ber::OCTETS, [](const zl::message& r) {
                    const vector<string>* s = r.find(zl::string_array_id(12));
                    return SnmpValue::octets(s && !s->empty() ? (*s)[0] : string());
                  }));
  tree->addColumn(4, col::u32(ber::INTEGER, 1));
  // Field 200 is given twice: its low 32 bits here as a Counter32, and the whole value in column 7
  // as a Counter64.
  tree->addColumn(5, col::low32(ber::COUNTER32, 200));
  tree->addColumn(6, col::u32(ber::COUNTER32, 201));
  tree->addColumn(7, col::counter64(200));
  tree->addColumn(8, col::u32(ber::COUNTER32, 213));
  tree->addColumn(9, col::u32(ber::COUNTER32, 202));
  mib.add(tree);
}

// The time from `field` (uptime seconds) until now, or back.
MibColumn since(uint32_t field, unsigned char tag = ber::INTEGER, uint32_t scale = 1) {
  zl::u32_id f(field);
  return col::computed(tag, [f, tag, scale](const zl::message& r) {
    // With an uptime of 5000 and a field of 4400 the result is 600, or 60000 with a scale of 100
    // for TimeTicks. An absent field counts as 0 and gives the whole uptime.
    return SnmpValue::number(tag, uint32_t((zl::getUptime() - r.get(f, 0u)) * scale));
  });
}

SnmpValue inetValue(const IPAddr6& a) {
  // An IPv4 address sits in the last four of the sixteen bytes, so the first twelve are skipped.
  // The length of the result, 4 or 16 octets, shows the family.
  if (a.isIPv4()) return SnmpValue::octets(string(reinterpret_cast<const char*>(a.b + 12), 4));
  return SnmpValue::octets(string(reinterpret_cast<const char*>(a.b), 16));
}

IPAddr6 v4or6(const zl::message& r, uint32_t v4, uint32_t v6) {
  IPAddr6 x{};
  // The IPv4 field wins when both are present. With neither, the address stays all zero.
  if (r.has(zl::be32_id(v4))) {
    x.setIPv4(r.get(zl::be32_id(v4), 0u));
  } else if (const IPAddr6* p = r.find(zl::addr6_id(v6))) {
    x = *p;
  }
  return x;
}

void connections(SnmpLooper* a) {
  MibTree& mib = a->mib();
  IdTableNode* c = new IdTableNode(priv("5.1.1"), a, vector<uint32_t>{63, 13}, 0);
  c->setRequestFields(fieldsOf(7));
  c->addColumn(2, col::u32(ber::INTEGER, 18));
  c->addColumn(3, col::text(1));
  c->addColumn(4, col::text(8));
  c->addColumn(5, ipColumn(2));
  c->addColumn(6, col::bytes(11, 6));
  c->addColumn(7, since(3));
  c->addColumn(8, col::computed(ber::INTEGER, [](const zl::message& r) {
                 // Field 4 is a moment on the uptime clock: 5600 at an uptime of 5000 leaves 600,
                 // and a moment already past gives a negative number. Without this check an absent
                 // field would read as minus the uptime.
                 if (!r.has(zl::u32_id(4))) return SnmpValue::integer(0);
                 return SnmpValue::integer(int32_t(r.get(zl::u32_id(4), 0u) - zl::getUptime()));
               }));
  c->addColumn(9, since(16));
  c->addColumn(10, col::u32(ber::INTEGER, 14));
  c->addColumn(11, col::u32(ber::INTEGER, 15));
  const uint32_t c64[] = {21, 23, 22, 24, 31, 32};
  for (unsigned k = 0; k < 6; ++k) c->addColumn(12 + k, col::counter64(c64[k]));
  c->addColumn(18, col::u32(ber::INTEGER, 17));
  c->addColumn(19, col::computed(ber::INTEGER, [](const zl::message& r) { return SnmpValue::integer(r.get(zl::bool_id(6), false) ? 1 : 2); }));
  c->addColumn(20, col::computed(ber::INTEGER, [](const zl::message& r) { return SnmpValue::integer(r.get(zl::bool_id(7), false) ? 1 : 2); }));
  c->addColumn(21, col::counter64(33));
  mib.add(c);

  const vector<uint32_t> peers{85, 9};
  mib.add(countScalar(priv("20.1.1"), ber::GAUGE32, a, peers, fieldsOf(7)));
  IdTableNode* t = new IdTableNode(priv("20.2.1"), a, peers, 0);
  t->setRequestFields(fieldsOf(7));
  auto state = [](const zl::message& r) {
    uint32_t s = r.get(zl::u32_id(4), 0u);
    // Maps 9, 10 and 12 to 2, 3 and 4; other values and an absent field become 1. Column 8 tests
    // for the mapped 2, so the two must change together.
    return s == 9 ? 2 : s == 10 ? 3 : s == 12 ? 4 : 1;
  };
  // Answers 1 for an IPv4 address or when field 9 is missing, and 2 otherwise. Columns 12 and 15
  // share it, so the second address is reported with the family of the first.
  auto kindOfFirst = col::computed(ber::INTEGER, [](const zl::message& r) {
    return SnmpValue::integer(v4or6(r, 1, 9).isIPv4() || !r.has(zl::addr6_id(9)) ? 1 : 2);
  });
  t->addColumn(2, col::text(21));
  t->addColumn(3, col::text(22));
  t->addColumn(4, col::truth(5));
  t->addColumn(5, col::truth(14));
  t->addColumn(6, col::u32(ber::GAUGE32, 20));
  t->addColumn(7, col::computed(ber::INTEGER, [state](const zl::message& r) { return SnmpValue::integer(state(r)); }));
  t->addColumn(8, col::computed(ber::TIMETICKS, [state](const zl::message& r) {
                 // In the other states field 6 is not read and the time is 0, so a start time
                 // still in the record does not show up as a running one.
                 if (state(r) != 2) return SnmpValue::number(ber::TIMETICKS, 0);
                 return SnmpValue::number(ber::TIMETICKS, uint32_t((zl::getUptime() - r.get(zl::u32_id(6), 0u)) * 100u));
               }));
  t->addColumn(9, since(15, ber::TIMETICKS, 100));
  t->addColumn(10, col::text(STD_NAME.num));
  t->addColumn(11, col::u32(ber::GAUGE32, 7));
  t->addColumn(12, kindOfFirst);
  t->addColumn(13, col::computed(ber::OCTETS, [](const zl::message& r) { return inetValue(v4or6(r, 1, 9)); }));
  t->addColumn(14, col::u32(ber::INTEGER, 12));
  t->addColumn(15, kindOfFirst);
  t->addColumn(16, col::computed(ber::OCTETS, [](const zl::message& r) { return inetValue(v4or6(r, 2, 10)); }));
  t->addColumn(17, col::u32(ber::INTEGER, 13));
  t->addColumn(18, col::constant(SnmpValue::integer(1)));
  t->addColumn(19, col::computed(ber::OCTETS, [](const zl::message& r) {
                  IPAddr6 x{};
                  // Wrapped as IPv4 so that inetValue answers in its four-octet form.
                  x.setIPv4(r.get(zl::be32_id(11), 0u));
                  return inetValue(x);
                }));
  const uint32_t c64b[] = {17, 16, 19, 18};
  for (unsigned k = 0; k < 4; ++k) t->addColumn(20 + k, col::counter64(c64b[k]));
  mib.add(t);
}

// Whether the bus root says service `s` runs.
bool runs(SnmpLooper* a, uint32_t s) {
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{1});
  m.set(zl::u32_id(3), s);
  zl::message r = a->exchangeCmd(m, 2, 6000);
  // A bus error counts as not running, the same as a reply without field 4.
  return !zl::isError(r) && r.get(zl::bool_id(4), false);
}

void sessions(SnmpLooper* a) {
  // Asked once, at registration. A service that starts later adds no rows until registration runs
  // again, and when neither runs the table and its count are not registered at all.
  bool radius = runs(a, 27), ppp = runs(a, 63);
  if (!radius && !ppp) return;
  SortedTableNode* t = new SortedTableNode(Oid("1.3.6.1.4.1.9.9.150.1.1.3.1"), a);
  auto source = [t](uint32_t service, uint32_t handler, uint32_t mask, uint32_t number, uint32_t address) {
    t->addSource(vector<uint32_t>{service, handler}, zl::message(), [=](const zl::message& o, Oid& i, zl::message& row) {
      // The mask bits mark the source, so equal numbers do not clash: 5 becomes 0x81000005 from
      // {27, 103} and 0x80000005 from {63, 13}. Number and address have different field ids in the
      // two services; the row puts the address in field 2 for both, which lets one set of columns
      // serve them.
      i = Oid{(o.get(zl::u32_id(number), 0u) & ~mask) | mask};
      row.set(zl::string_id(1), o.get(zl::string_id(1), string()));
      row.set(zl::be32_id(2), o.get(zl::be32_id(address), 0u));
      return true;
    });
  };
  if (radius) source(27, 103, 0x81000000u, 11, 7);
  if (ppp) source(63, 13, 0x80000000u, 12, 2);
  t->addColumn(2, col::text(1));
  t->addColumn(3, ipColumn(2));
  a->mib().add(t);
  a->mib().add(new ScalarNode(Oid("1.3.6.1.4.1.9.9.150.1.1.1"), ber::GAUGE32, [t](SnmpValue& v) {
    Oid next;
    SnmpValue x;
    uint32_t n = 0;
    // Counts the rows by walking column 2 of the table itself. The bare suffix 2 sorts before each
    // instance of that column, so the first row is included, and the loop ends when getNext fails
    // or moves on to column 3. Column 2 gives a value even for an absent name, so no row is
    // skipped. The scalar keeps a pointer to t, which must therefore stay alive as long as it
    // does.
    Oid at{2};
    while (t->getNext(at, next, x) && next[0] == 2) {
      ++n;
      at = next;
    }
    v = SnmpValue::number(ber::GAUGE32, n);
    return true;
  }));
}

}  // namespace

uint32_t rateFromText(const string& text) {
  const char* s = text.c_str();
  const char* m = strchr(s, 'M');
  // Text without an M, including the empty text of an absent field, gives a rate of 0.
  if (!m) return 0;
  uint64_t whole = strtoul(s, nullptr, 10);
  uint64_t frac = 0;
  const char* dot = strchr(s, '.');
  // A dot counts only in front of the M. The digits after it are taken as tenths, so the code
  // relies on there being just one: "5.5Mbps" is 5 * 1000000 + 5 * 100000 = 5500000.
  if (dot && dot < m) frac = strtoul(dot + 1, nullptr, 10);
  uint64_t r = whole * 1000000u + frac * 100000u;
  unsigned n = text.size();
  // The last two characters may scale the rate: "54Mbps*2" gives 108000000 and "54Mbps/4" gives
  // 13500000. The length check keeps the index n - 2 inside the text.
  if (n > 3) {
    if (s[n - 2] == '*' && s[n - 1] == '2') r *= 2;
    else if (s[n - 2] == '/' && s[n - 1] == '2') r /= 2;
    else if (s[n - 2] == '/' && s[n - 1] == '4') r /= 4;
  }
  // The sum is kept in 64 bits so that it can be capped and does not wrap: "2401.9Mbps*2" is
  // 4803800000 and returns 4294967295, the largest Gauge32.
  return r > 0xffffffffu ? 0xffffffffu : uint32_t(r);
}

void registerServiceObjects(SnmpLooper& agent) {
  wireless(&agent);
  queues(&agent);
  connections(&agent);
  sessions(&agent);
}
