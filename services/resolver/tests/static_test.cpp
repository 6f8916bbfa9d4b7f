// Static DNS entries: every kind answered from the cache or the scan list,
// the checks of add and set, and the store round trip.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/resolver/static_entries.h"

namespace {

// A literal that does not parse is reported with its text, and the test goes on with the name as
// it stands. EXPECT is used because ASSERT cannot return a value.
DnsName N(const char* t) {
  DnsName n;
  EXPECT_TRUE(nameFromText(t, n)) << t;
  return n;
}
// Copies by pointer and length, so a zero byte inside the text would not cut it short. The result
// can be compared with literals and printed by gtest.
std::string S(const string& s) { return std::string(s.c_str(), s.size()); }

// Fills only field 1 (name) and field 23 (type). Each test adds the data fields its type needs,
// and AddChecks uses the bare form to provoke the missing-data errors.
zl::message entry(const char* name, uint32_t type) {
  zl::message m;
  m.set(zl::string_id(1), string(name));
  m.set(zl::u32_id(23), type);
  return m;
}

// Each test gets an empty temporary root, a cache and an initialised table that writes into that
// cache. The cache is a member and the table a pointer, so TearDown can delete the table while the
// cache still exists.
struct StaticTest : testing::Test {
  char root[64];
  DnsCache cache;
  StaticTable* table = nullptr;

  void SetUp() override {
    strcpy(root, "/tmp/resolver-static-XXXXXX");
    ASSERT_TRUE(mkdtemp(root));
    // Set before the table is created, so construction and init() already run with the temporary
    // root.
    setenv("OMBRELIX_ROOT", root, 1);
    cache.setNow(1000);
    // gtest allows one stdout capture at a time, so this must be paired with the GetCapturedStdout
    // in TearDown.
    testing::internal::CaptureStdout();
    table = new StaticTable(cache);
    table->init();
  }
  void TearDown() override {
    // Deleted before the captured output is fetched, so lines printed by the destructor are
    // captured too.
    delete table;
    std::string out = testing::internal::GetCapturedStdout();
    // The captured log is shown for failing tests and dropped for passing ones.
    if (HasFailure()) std::cerr << out;
    std::string cmd = std::string("rm -rf ") + root;
    (void)system(cmd.c_str());
    unsetenv("OMBRELIX_ROOT");
  }
  zl::message add(zl::message m) { return table->cmdAddObj(m); }
  // Returns the new entry's id from the reply, or 0 when the reply carries none. A refused add is
  // reported with its error text but does not stop the test.
  unsigned addOk(zl::message m) {
    zl::message r = add(m);
    EXPECT_FALSE(zl::isError(r)) << S(zl::getError(r));
    return r.get(STD_ID, 0u);
  }
  std::string err(zl::message m) { return S(zl::getError(add(m))); }
  // Answers as the resolver reads them: static scan first, then the cache.
  std::string answer(const char* name, uint16_t type, StaticResult* out = nullptr) {
    // The cache is asked only when the scan gave no records. What goes to `out` is the scan's
    // result alone, so matched can be false even when the cache supplied the answer.
    vector<DnsRecord> ans;
    StaticResult r = table->lookupStatic(N(name), type, ans);
    if (out) *out = r;
    if (ans.empty()) {
      bool seen = false;
      ans = cache.resolve(N(name), type, true, seen, nullptr);
    }
    std::string s;
    // The record texts are joined without a separator. Each is already enclosed as
    // <name:type:ttl=data>, so the order and number of records can be read from one string.
    for (const DnsRecord& x : ans) s += S(recordText(x));
    return s;
  }
};

}  // namespace

// Adds one entry of each kind first and asks afterwards, so the answers also show that entries
// sharing the name example.lan do not disturb each other. No entry sets a TTL, and each answer
// carries 86400.
TEST_F(StaticTest, PlainEntriesOfEveryKind) {
  zl::message a = entry("example.lan", DnsType::A);
  // IPAddr holds network byte order, hence htonl: 0x0a000001 is 10.0.0.1.
  a.set(zl::be32_id(5), IPAddr{htonl(0x0a000001)});
  addOk(a);
  zl::message aaaa = entry("example.lan", DnsType::AAAA);
  IPAddr6 six;
  // The second argument is the text's length: "fd00::5" has 7 characters.
  six.fromStr("fd00::5", 7);
  aaaa.set(zl::addr6_id(19), six);
  addOk(aaaa);
  zl::message cn = entry("alias.lan", DnsType::CNAME);
  // This target is given with its final dot and the MX, SRV and NS names without. All are printed
  // with the dot.
  cn.set(zl::string_id(29), string("example.lan."));
  addOk(cn);
  zl::message txt = entry("example.lan", DnsType::TXT);
  txt.set(zl::string_id(30), string("hello \"world\""));
  addOk(txt);
  zl::message mx = entry("example.lan", DnsType::MX);
  mx.set(zl::u32_id(9), 10u);
  mx.set(zl::string_id(10), string("mail.example.lan"));
  addOk(mx);
  zl::message srv = entry("_sip._udp.example.lan", DnsType::SRV);
  // Fields 25, 26 and 27 are priority, weight and port, and field 28 below is the target, as the
  // expected text shows.
  srv.set(zl::u32_id(25), 1u), srv.set(zl::u32_id(26), 2u), srv.set(zl::u32_id(27), 5060u);
  srv.set(zl::string_id(28), string("sip.example.lan"));
  addOk(srv);
  zl::message ns = entry("sub.example.lan", DnsType::NS);
  ns.set(zl::string_id(31), string("ns.example.lan"));
  zl::message ttl = ns;
  addOk(ns);

  EXPECT_EQ(answer("example.lan", DnsType::A), "<example.lan.:A:86400=10.0.0.1>");
  // Names match in any case, and the answer repeats the spelling of the question, not that of the
  // entry.
  EXPECT_EQ(answer("EXAMPLE.lan", DnsType::A), "<EXAMPLE.lan.:A:86400=10.0.0.1>");
  // No PTR entry was added: the A entry also answers for its address, whose octets are written in
  // reverse order.
  EXPECT_EQ(answer("1.0.0.10.in-addr.arpa", DnsType::PTR), "<1.0.0.10.in-addr.arpa.:PTR:86400=example.lan.>");
  EXPECT_EQ(answer("example.lan", DnsType::AAAA), "<example.lan.:AAAA:86400=fd00::5>");
  // The AAAA entry does the same for IPv6, one label per hex digit with the lowest first, so
  // fd00::5 starts with 5 and ends in d.f.
  EXPECT_EQ(answer("5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa", DnsType::PTR),
            "<5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.:PTR:86400=example.lan.>");
  // An A question for an alias gets the CNAME first and then the A record of its target.
  EXPECT_EQ(answer("alias.lan", DnsType::A),
            "<alias.lan.:CNAME:86400=example.lan.><example.lan.:A:86400=10.0.0.1>");
  EXPECT_EQ(answer("example.lan", DnsType::TXT), "<example.lan.:TXT:86400=text:\"hello \\\"world\\\"\">");
  EXPECT_EQ(answer("example.lan", DnsType::MX), "<example.lan.:MX:86400=pref:10 exch:mail.example.lan.>");
  EXPECT_EQ(answer("_sip._udp.example.lan", DnsType::SRV),
            "<_sip._udp.example.lan.:SRV:86400=priority: 1 weight: 2 port: 5060 target: sip.example.lan.>");
  EXPECT_EQ(answer("sub.example.lan", DnsType::NS), "<sub.example.lan.:NS:86400=ns.example.lan.>");
  EXPECT_EQ(answer("other.lan", DnsType::A), "");

  // Removing takes the records (and the PTR) out of the cache.
  zl::message rm;
  // The A entry was added first, and first() returns it here.
  rm.set(STD_ID, table->first()->id());
  EXPECT_FALSE(zl::isError(table->cmdRemoveObj(rm)));
  EXPECT_EQ(answer("example.lan", DnsType::A), "");
  EXPECT_EQ(answer("1.0.0.10.in-addr.arpa", DnsType::PTR), "");
}

TEST_F(StaticTest, NxdomainStaysForTheEntrysLife) {
  unsigned id = addOk(entry("blocked.lan", DnsType::NXDOMAIN));
  // An address for a name below the blocked one is put into the cache after the entry was added.
  // The checks that follow show that x.blocked.lan is still a name error.
  cache.insert([] {
    DnsRecord r;
    nameFromText("x.blocked.lan", r.name);
    r.ttl = 60;
    r.setA(IPAddr{1});
    return r;
  }(), false, false, string());
  EXPECT_TRUE(cache.isNameError(N("blocked.lan")));
  EXPECT_TRUE(cache.isNameError(N("x.blocked.lan")));
  // Moves the clock on by 200000, more than the 86400 that static answers carry as TTL. Neither
  // maintain() nor flush() may drop the name error; only removing the entry does.
  cache.setNow(1000 + 200000);
  cache.maintain();
  cache.flush();
  EXPECT_TRUE(cache.isNameError(N("blocked.lan")));
  zl::message rm;
  rm.set(STD_ID, id);
  table->cmdRemoveObj(rm);
  EXPECT_FALSE(cache.isNameError(N("blocked.lan")));
}

TEST_F(StaticTest, RegexpSubdomainFwdAndNxdomainScan) {
  zl::message sub = entry("Example.LAN", DnsType::A);
  sub.set(zl::be32_id(5), IPAddr{htonl(0x0a000002)});
  // Field 35 makes the entry answer for names below it at any depth, so B.A.example.lan matches.
  // xexample.lan does not, because it merely ends in the same letters without a label boundary.
  sub.set(zl::bool_id(35), true);
  addOk(sub);
  zl::message re1;
  // Regexp entries use field 22 in place of the name in field 1, so the messages are built without
  // entry().
  re1.set(zl::string_id(22), string("ads[0-9]+\\.example\\.com"));
  re1.set(zl::u32_id(23), uint32_t(DnsType::A));
  re1.set(zl::be32_id(5), IPAddr{htonl(0x7f000001)});
  re1.set(zl::string_id(36), string("seen"));
  addOk(re1);
  // Copied after field 36 was set, so both entries carry the address list "seen". Both patterns
  // match ads12.example.com, which gives the two answers below.
  zl::message re2 = re1;
  re2.set(zl::string_id(22), string("ads.*"));
  re2.set(zl::be32_id(5), IPAddr{htonl(0x7f000002)});
  addOk(re2);
  zl::message fwd = entry("corp.internal", DnsType::FWD);
  fwd.set(zl::be32_id(32), IPAddr{htonl(0xc0a80001)});
  fwd.set(zl::bool_id(35), true);
  addOk(fwd);
  zl::message nx;
  // The optional group lets the pattern match tracker.net itself as well as names below it.
  nx.set(zl::string_id(22), string("(.*\\.)?tracker\\.net"));
  nx.set(zl::u32_id(23), uint32_t(DnsType::NXDOMAIN));
  addOk(nx);

  StaticResult r;
  EXPECT_EQ(answer("a.example.lan", DnsType::A, &r), "<a.example.lan.:A:86400=10.0.0.2>");
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(answer("B.A.example.lan", DnsType::A), "<B.A.example.lan.:A:86400=10.0.0.2>");
  EXPECT_EQ(answer("xexample.lan", DnsType::A, &r), "");
  EXPECT_FALSE(r.matched);
  // Two regexp entries both answer, in table order.
  EXPECT_EQ(answer("ADS12.example.com", DnsType::A, &r),
            "<ADS12.example.com.:A:86400=127.0.0.1><ADS12.example.com.:A:86400=127.0.0.2>");
  EXPECT_EQ(S(r.addressList), "seen");
  // Whole-text match only.
  EXPECT_EQ(answer("xads1.example.com", DnsType::A), "");
  // A forward entry yields no record, only the server to ask, so the checks look at the
  // StaticResult and ignore the text.
  answer("host.Corp.Internal", DnsType::A, &r);
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(ntohl(r.forward4.addr), 0xc0a80001u);
  EXPECT_TRUE(r.hasForward());
  answer("x.tracker.net", DnsType::A, &r);
  EXPECT_TRUE(r.nameError);
  // Asked with AAAA to show that the name error does not depend on the question's type.
  answer("tracker.net", DnsType::AAAA, &r);
  EXPECT_TRUE(r.nameError);
}

// Each row breaks a rule, and the error text is compared in full. Some rows break several rules
// and so fix the order of the checks: the empty message has no type either, and bad..name has no
// address, yet both are refused for the name.
TEST_F(StaticTest, AddChecks) {
  struct Case {
    zl::message m;
    const char* error;
  } cases[] = {
      {zl::message(), "name or regexp required"},
      {[] {
         zl::message m = entry("a.lan", DnsType::A);
         m.set(zl::string_id(22), string("x"));
         return m;
       }(),
       "only name or regexp allowed"},
      {[] {
         zl::message m;
         m.set(zl::string_id(22), string("x"));
         m.set(zl::bool_id(35), true);
         return m;
       }(),
       "name required for match-subdomain"},
      {entry("bad..name", DnsType::A), "bad name"},
      {entry("a.lan", DnsType::A), "bad A data: IPv4 address expected"},
      {entry("a.lan", DnsType::AAAA), "bad AAAA data: IPv6 address expected"},
      {entry("a.lan", DnsType::CNAME), "bad CNAME data"},
      {entry("a.lan", DnsType::MX), "bad MX data"},
      {entry("a.lan", DnsType::NS), "bad NS data"},
      {entry("a.lan", DnsType::SRV), "bad SRV data"},
      {[] {
         zl::message m = entry("a.lan", DnsType::TXT);
         // One byte over the limit of 255, since a TXT string's length is held in one byte. The
         // end of the test adds 255 bytes and expects success.
         m.set(zl::string_id(30), string(256u, 't'));
         return m;
       }(),
       "bad TXT data: text longer than 255 bytes"},
      {[] {
         zl::message m = entry("fw.lan", DnsType::FWD);
         // Written in another case than the entry's name, to show that the comparison ignores
         // case.
         m.set(zl::string_id(34), string("FW.lan"));
         return m;
       }(),
       "bad FWD: forward-to matches name"},
      {[] {
         zl::message m;
         m.set(zl::string_id(22), string("ns[0-9]\\.lan"));
         m.set(zl::u32_id(23), uint32_t(DnsType::FWD));
         // ns1.lan matches the entry's own pattern ns[0-9]\.lan, so the forward target would
         // itself be forwarded.
         m.set(zl::string_id(34), string("ns1.lan"));
         return m;
       }(),
       "bad FWD: forward-to matches regexp"},
  };
  for (Case& c : cases) EXPECT_EQ(err(c.m), c.error);
  zl::message badRe;
  badRe.set(zl::string_id(22), string("a("));
  badRe.set(zl::u32_id(23), uint32_t(DnsType::NXDOMAIN));
  // The unclosed group must be refused, but the wording of the message is left open.
  EXPECT_NE(err(badRe), "");
  zl::message txt = entry("a.lan", DnsType::TXT);
  txt.set(zl::string_id(30), string(255u, 't'));
  addOk(txt);
}

TEST_F(StaticTest, DuplicatesAndSets) {
  zl::message a = entry("dup.lan", DnsType::A);
  a.set(zl::be32_id(5), IPAddr{htonl(0x0a000003)});
  unsigned id = addOk(a);
  EXPECT_EQ(err(a), "entry already exists");
  zl::message off = a;
  // A disabled entry does not count as a duplicate, so the same data is accepted a second time
  // under another id.
  off.set(STD_DISABLED, true);
  unsigned offId = addOk(off);
  // Enabling the disabled twin is refused and leaves it as it was.
  zl::message en;
  en.set(STD_ID, offId);
  en.set(STD_DISABLED, false);
  EXPECT_EQ(S(zl::getError(table->cmdSetObj(en))), "entry already exists");
  // A set that changes the address re-files the entry and the cache.
  zl::message set;
  set.set(STD_ID, id);
  set.set(zl::be32_id(5), IPAddr{htonl(0x0a000004)});
  EXPECT_FALSE(zl::isError(table->cmdSetObj(set)));
  EXPECT_EQ(answer("dup.lan", DnsType::A), "<dup.lan.:A:86400=10.0.0.4>");
  EXPECT_FALSE(zl::isError(table->cmdSetObj(en)));  // no longer a duplicate
  // The dynamic flag cannot change.
  zl::message dyn;
  dyn.set(STD_ID, id);
  dyn.set(STD_DYNAMIC, true);
  EXPECT_EQ(S(zl::getError(table->cmdSetObj(dyn))), "cannot change dynamic entry");
  // FWD keeps the form that changed.
  zl::message fwd = entry("fw.lan", DnsType::FWD);
  fwd.set(zl::be32_id(32), IPAddr{htonl(0x01020304)});
  unsigned fid = addOk(fwd);
  zl::message six;
  six.set(STD_ID, fid);
  IPAddr6 a6;
  a6.fromStr("2001:db8::53", 12);
  // The set carries only the IPv6 form. The entry must then lose its IPv4 forward address, field
  // 32, instead of keeping both.
  six.set(zl::addr6_id(33), a6);
  EXPECT_FALSE(zl::isError(table->cmdSetObj(six)));
  zl::message got = table->getObject(fid);
  EXPECT_FALSE(got.has(zl::be32_id(32)));
  EXPECT_TRUE(got.get(zl::addr6_id(33), IPAddr6{}) == a6);
}

TEST_F(StaticTest, StoreRoundTripAndOlderForms) {
  // The blanks around the name are there on purpose: the entry must come back from the store as
  // "stored.lan".
  zl::message a = entry("  stored.lan ", DnsType::A);
  a.set(zl::be32_id(5), IPAddr{htonl(0x0a000005)});
  a.set(STD_COMMENT, string("kept"));
  addOk(a);
  zl::message dyn = entry("dyn.lan", DnsType::A);
  dyn.set(zl::be32_id(5), IPAddr{htonl(0x0a000006)});
  dyn.set(STD_DYNAMIC, true);
  // Starts as true, so the EXPECT_FALSE below proves that the listener was called, and with false,
  // when the dynamic entry was added.
  bool leave = true;
  table->setLeaveListener([&](bool allowed) { leave = allowed; });
  addOk(dyn);
  EXPECT_FALSE(leave);
  delete table;
  // A new cache and a new table, so whatever is found below can only have come from the store.
  DnsCache fresh;
  table = new StaticTable(fresh);
  table->init();
  ASSERT_EQ(table->count(), 1u);  // the dynamic entry was never stored
  const StaticEntry* e = static_cast<const StaticEntry*>(table->first());
  EXPECT_EQ(S(e->nameText), "stored.lan");
  EXPECT_EQ(S(e->comment), "kept");
  bool seen = false;
  EXPECT_EQ(fresh.resolve(N("stored.lan"), DnsType::A, true, seen, nullptr).size(), 1u);
  // `fresh` is a local and ends before TearDown runs, so the table using it must be deleted here.
  delete table;
  table = new StaticTable(cache);  // the fixture's cache outlives it
  table->init();
  // Older forms: type from the first data field; field 21 makes field 1 a regexp.
  StaticEntry old;
  zl::message m;
  m.set(zl::string_id(1), string("x.lan"));
  // No field 23 is given: the type A has to follow from the IPv4 address in field 5.
  m.set(zl::be32_id(5), IPAddr{htonl(1)});
  old.load(m, 0);
  EXPECT_EQ(old.type, uint32_t(DnsType::A));
  zl::message r;
  r.set(zl::string_id(1), string("re.*"));
  r.set(zl::bool_id(21), true);
  StaticEntry oldRe;
  oldRe.load(r, 0);
  EXPECT_EQ(S(oldRe.regexp), "re.*");
  EXPECT_EQ(S(oldRe.nameText), "");
}
