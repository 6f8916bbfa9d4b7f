// The "done query" service line written without the bus-form reply says the
// same as the line built from buildLocalReply.
#include <gtest/gtest.h>

#include <string>

#include "core/sstream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"
#include "services/resolver/resolver.h"

namespace {

// Builds the expected line from the fields of the bus reply, in a fixed order: id, name, IPv4
// address, IPv6 address, error text. A field that is absent adds nothing, not even a space.
// writeDoneLine must keep the same order and spacing.
std::string fromBusReply(const DnsResolver& res, const DnsRequest& r) {
  zl::message m = res.buildLocalReply(r);
  ostringstream os;
  os << "done query: #" << r.id;
  if (const string* n = m.find(zl::string_id(3))) os << " " << *n;
  if (m.has(zl::be32_id(4))) os << " " << m.getIPAddr(zl::be32_id(4)).str();
  if (const IPAddr6* a6 = m.find(zl::addr6_id(10))) os << " " << a6->str(false);
  if (const string* e = m.find(SYS_ERRSTR)) os << " " << *e;
  os << endl;
  return std::string(os.str().c_str());
}

// The line under test, written straight from the request.
std::string direct(const DnsResolver& res, const DnsRequest& r) {
  ostringstream os;
  res.writeDoneLine(os, r);
  return std::string(os.str().c_str());
}

DnsRecord record(const char* name, uint16_t type) {
  DnsRecord rec;
  EXPECT_TRUE(nameFromText(name, rec.name));
  rec.type = type;
  rec.ttl = 60;
  return rec;
}

}  // namespace

TEST(DoneLine, MatchesTheBusFormReply) {
  DnsCache cache;
  DnsResolver res(cache, *zl::getRunner());
  DnsRequest r;
  r.id = 0x2a;
  ASSERT_TRUE(nameFromText("www.example.com", r.name));

  // Success, server failure and name error each run through all the answer shapes, so records are
  // also present beside an error code.
  for (uint8_t rcode : {uint8_t(0), uint8_t(2), uint8_t(3)}) {
    r.rcode = rcode;
    r.qtype = DnsType::A;
    r.answers.clear();
    EXPECT_EQ(fromBusReply(res, r), direct(res, r));  // no record of the type
    // The A records belong to the alias target, not to the name asked for. With two addresses
    // present, both ways must also pick the same one.
    DnsRecord c = record("www.example.com", DnsType::CNAME);
    DnsName t;
    ASSERT_TRUE(nameFromText("b.example.com", t));
    c.setName(DnsType::CNAME, t);
    r.answers.push_back(c);
    DnsRecord a = record("b.example.com", DnsType::A);
    a.setA(IPAddr{htonl(0x0a000001)});
    r.answers.push_back(a);
    a.setA(IPAddr{htonl(0x0a000002)});
    r.answers.push_back(a);
    EXPECT_EQ(fromBusReply(res, r), direct(res, r));

    r.qtype = DnsType::AAAA;
    r.answers.clear();
    DnsRecord q = record("www.example.com", DnsType::AAAA);
    IPAddr6 v6{};
    v6.b[0] = 0x20;
    v6.b[1] = 0x01;
    v6.b[15] = 1;
    q.setAAAA(v6);
    r.answers.push_back(q);
    EXPECT_EQ(fromBusReply(res, r), direct(res, r));

    r.qtype = DnsType::PTR;
    r.answers.clear();
    DnsRecord p = record("1.0.0.10.in-addr.arpa", DnsType::PTR);
    DnsName host;
    ASSERT_TRUE(nameFromText("host.lan", host));
    p.setName(DnsType::PTR, host);
    r.answers.push_back(p);
    EXPECT_EQ(fromBusReply(res, r), direct(res, r));

    // No collected answers: the reply's answer section counts.
    r.qtype = DnsType::A;
    r.answers.clear();
    r.hasReply = true;
    r.reply = DnsMessage();
    r.reply.answer.push_back(a);
    EXPECT_EQ(fromBusReply(res, r), direct(res, r));
    // Without this the next pass would begin with a leftover reply, and its first comparison would
    // no longer cover a request without records.
    r.hasReply = false;
  }
}
