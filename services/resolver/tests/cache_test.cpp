// DNS cache: storing rules, lookups with rotation and CNAME following,
// name-error markers, expiry, off-path records, the bus table and the
// memory limit.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/resolver/cache.h"
#include "services/resolver/memlimit.h"

namespace {

// A name that fails to parse is reported but does not stop the test, since EXPECT is not fatal;
// the helper then returns whatever `n` holds.
DnsName N(const char* t) {
  DnsName n;
  EXPECT_TRUE(nameFromText(t, n)) << t;
  return n;
}
DnsRecord A(const char* owner, uint32_t ip, uint32_t ttl = 300) {
  DnsRecord r;
  r.name = N(owner);
  r.ttl = ttl;
  r.setA(IPAddr{htonl(ip)});
  return r;
}
DnsRecord CN(const char* owner, const char* target, uint32_t ttl = 300) {
  DnsRecord r;
  r.name = N(owner);
  r.ttl = ttl;
  r.setName(DnsType::CNAME, N(target));
  return r;
}
// The preference is cut to 16 bits. Giving each call its own preference and exchange makes the
// records distinct, so the cache can't merge them as duplicates.
DnsRecord MX(const char* owner, unsigned pref, const char* exch) {
  DnsRecord r;
  r.name = N(owner);
  r.ttl = 300;
  r.setMx(uint16_t(pref), N(exch));
  return r;
}
// Undoes the byte swap of A(), so results compare directly with the numbers given there.
uint32_t ip(const DnsRecord& r) { return ntohl(r.a().addr); }

// Each test gets a fresh cache whose clock stands at 1000 and moves only through setNow(), so
// expiry times can be worked out exactly: a TTL of 10 ends at 1010. No test has to sleep for an
// entry to expire.
struct CacheTest : testing::Test {
  DnsCache cache;
  bool seen = false;
  void SetUp() override {
    cache.setNow(1000);
    testing::internal::CaptureStdout();
  }
  // The cache's log lines are kept out of the test output, except around a
  // failure (gtest writes its messages to the captured stream too).
  void TearDown() override {
    // The capture has to be ended on the passing path too: gtest allows one stdout capture at a
    // time, and the next test's SetUp() starts another.
    std::string out = testing::internal::GetCapturedStdout();
    if (!HasFailure()) return;
    // gtest's messages without the cache's per-entry lines, which can be
    // many.
    std::istringstream lines(out);
    std::string kept;
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("expired: ", 0) != 0 && l.rfind("del domain: ", 0) != 0 && l.rfind("need mem, del: ", 0) != 0)
        kept += l + "\n";
    // Only the last 8000 characters are printed, so a failure in a test with thousands of entries
    // stays readable.
    std::cerr << (kept.size() > 8000 ? kept.substr(kept.size() - 8000) : kept);
  }
  // `seen` is cleared before the lookup, so after the call it tells about this lookup alone; the
  // static-entry test reads it right after a get().
  vector<DnsRecord> get(const char* name, uint16_t type = DnsType::A, bool cname = true) {
    seen = false;
    return cache.resolve(N(name), type, cname, seen, nullptr);
  }
};

}  // namespace

TEST_F(CacheTest, SameRecordTwiceKeepsOneEntryWithLaterExpiry) {
  // The two flags of insert() mark the record as static and as authoritative; the string names the
  // address list that the record feeds.
  EXPECT_TRUE(cache.insert(A("a.lan", 1, 100), false, false, string()));
  // The result is false because no new entry is made, yet the call has an effect: the expiry moves
  // from 1100 to 1500, which the TTL of 500 below shows.
  EXPECT_FALSE(cache.insert(A("a.lan", 1, 500), false, false, string()));
  EXPECT_EQ(cache.entryCount(), 1u);
  vector<DnsRecord> r = get("a.lan");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ttl, 500u);
  // Authoritative: replaced (the shorter TTL now holds).
  EXPECT_TRUE(cache.insert(A("a.lan", 1, 50), false, true, string()));
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_EQ(get("a.lan")[0].ttl, 50u);
  // The TTL is cut to the max TTL.
  cache.setMaxTtl(60);
  cache.insert(A("b.lan", 2, 9999), false, false, string());
  EXPECT_EQ(get("b.lan")[0].ttl, 60u);
}

TEST_F(CacheTest, TwentyFirstMxDropsOldest) {
  for (unsigned i = 0; i < 21; ++i) {
    std::string ex = "mx" + std::to_string(i) + ".lan";
    cache.insert(MX("m.lan", i, ex.c_str()), false, false, string());
  }
  vector<DnsRecord> r = get("m.lan", DnsType::MX);
  EXPECT_EQ(r.size(), 20u);
  // Preference 0 was stored first. Its absence shows that the oldest record made room, rather than
  // the 21st being refused.
  for (const DnsRecord& x : r) EXPECT_NE(x.mx().preference, 0u);
  // A records are not capped.
  for (unsigned i = 0; i < 25; ++i) cache.insert(A("many.lan", i + 1), false, false, string());
  EXPECT_EQ(get("many.lan").size(), 25u);
}

TEST_F(CacheTest, LookupsRotateAndMatchCaseInsensitively) {
  cache.insert(A("Two.LAN", 1), false, false, string());
  cache.insert(A("two.lan", 2), false, false, string());
  vector<DnsRecord> first = get("two.lan"), second = get("TWO.lan"), third = get("two.lan");
  ASSERT_EQ(first.size(), 2u);
  // With two records the order repeats every second lookup: the first and third answers start with
  // the same address, the second with the other one. The differing case of the names must not
  // start a separate rotation.
  EXPECT_NE(ip(first[0]), ip(second[0]));
  EXPECT_EQ(ip(first[0]), ip(third[0]));
  EXPECT_TRUE(second[0].name == N("TWO.lan"));  // owner = the name asked
}

TEST_F(CacheTest, CnameChainsAndLoops) {
  cache.insert(CN("www.lan", "web.lan"), false, false, string());
  cache.insert(CN("web.lan", "host.lan"), false, false, string());
  cache.insert(A("host.lan", 7, 100), false, false, string());
  vector<DnsRecord> r = get("www.lan");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].type, DnsType::CNAME);
  EXPECT_EQ(r[2].type, DnsType::A);
  EXPECT_TRUE(r[2].name == N("host.lan"));
  // Without CNAME following, the answer is the alias record of the asked name alone.
  EXPECT_EQ(get("www.lan", DnsType::A, false).size(), 1u);
  // The chain ends at host.lan, which has no AAAA record, so the result is empty rather than the
  // two CNAMEs without an address.
  EXPECT_TRUE(get("www.lan", DnsType::AAAA).empty());
  // Two aliases that point at each other: the lookup has to end, and it gives nothing rather than
  // a partial chain.
  cache.insert(CN("l1.lan", "l2.lan"), false, false, string());
  cache.insert(CN("l2.lan", "l1.lan"), false, false, string());
  EXPECT_TRUE(get("l1.lan").empty());
}

TEST_F(CacheTest, ExpiredEntriesHideThenGoAfterGrace) {
  // Stored at 1000 with TTL 10, the entry expires at 1010. It still answers at 1010, is hidden at
  // 1011 but stays in memory, and at 1014 is past the grace period, so maintain() deletes it.
  cache.insert(A("e.lan", 1, 10), false, false, string());
  cache.setNow(1010);
  EXPECT_EQ(get("e.lan").size(), 1u);  // expiry not before now
  cache.setNow(1011);
  EXPECT_TRUE(get("e.lan").empty());
  cache.maintain();
  EXPECT_EQ(cache.entryCount(), 1u);  // kept until 3 s past expiry
  cache.setNow(1014);
  cache.maintain();
  EXPECT_EQ(cache.entryCount(), 0u);
  EXPECT_EQ(cache.root()->firstChild(), nullptr);  // empty nodes go too
}

TEST_F(CacheTest, StaticEntriesBlockDynamicAndSurviveFlush) {
  DnsRecord s = A("s.lan", 5, 86400);
  EXPECT_TRUE(cache.insert(s, true, false, string()));
  // Even an authoritative answer can't replace or join a static entry.
  EXPECT_FALSE(cache.insert(A("s.lan", 6), false, true, string()));
  // The block covers the whole name, not just the type: an MX is refused although the static
  // record is an A.
  EXPECT_FALSE(cache.insert(MX("s.lan", 1, "x.lan"), false, false, string()));
  // A dynamic entry gives flush() something to remove, so the count of 1 shows that it tells the
  // two kinds apart.
  cache.insert(A("d.lan", 1), false, false, string());
  cache.flush();
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_EQ(get("s.lan").size(), 1u);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(cache.removeStatic(s));
  EXPECT_TRUE(get("s.lan").empty());
}

TEST_F(CacheTest, NameErrorMarkers) {
  cache.insertNameError(N("gone.lan"), 30);
  EXPECT_TRUE(cache.isNameError(N("gone.lan")));
  // A marker covers every name below its own, in any letter case, but not the parent: lan itself
  // stays free.
  EXPECT_TRUE(cache.isNameError(N("x.y.GONE.lan")));
  EXPECT_FALSE(cache.isNameError(N("lan")));
  // A dynamic record below a marked name is refused, so the marker keeps covering the subtree.
  EXPECT_FALSE(cache.insert(A("a.gone.lan", 1), false, false, string()));
  // A static record clears a dynamic marker on its way.
  EXPECT_TRUE(cache.insert(A("gone.lan", 1), true, false, string()));
  EXPECT_FALSE(cache.isNameError(N("gone.lan")));
  // A name with children gets no dynamic marker, and its dynamic children go.
  cache.insert(A("kid.parent.lan", 1), false, false, string());
  cache.insertNameError(N("parent.lan"), 30);
  EXPECT_TRUE(get("kid.parent.lan").empty());
  // Markers expire and are flushed.
  cache.insertNameError(N("brief.lan"), 5);
  // The marker was stored at 1000 for 5 seconds, so at 1006 it has run out.
  cache.setNow(1006);
  EXPECT_FALSE(cache.isNameError(N("brief.lan")));
  // The 500 seconds are far from over when flush() runs, so it is the flush and not the clock that
  // removes this marker.
  cache.insertNameError(N("flushed.lan"), 500);
  cache.flush();
  EXPECT_FALSE(cache.isNameError(N("flushed.lan")));
}

TEST_F(CacheTest, StaticNameErrorLastsAndCoversChildren) {
  // Stored before the marker is set, so the test also covers a name that already has a record of
  // its own.
  cache.insert(A("www.blocked.lan", 1), false, false, string());
  cache.addStaticNameError(N("blocked.lan"), 10);
  EXPECT_TRUE(cache.isNameError(N("blocked.lan")));
  EXPECT_TRUE(cache.isNameError(N("www.blocked.lan")));
  // The clock goes 100000 seconds ahead, far past the 10 given with the marker. Neither time,
  // maintenance nor a flush removes it; removeStaticNameError() does.
  cache.setNow(1000 + 100000);
  cache.maintain();
  cache.flush();
  EXPECT_TRUE(cache.isNameError(N("blocked.lan")));
  EXPECT_FALSE(cache.insert(A("new.blocked.lan", 2), false, false, string()));
  EXPECT_TRUE(cache.removeStaticNameError(N("blocked.lan")));
  EXPECT_FALSE(cache.isNameError(N("blocked.lan")));
}

// The path starts at the question and follows the CNAME to cdn.example.net; the NS record counts
// because its owner is a parent of the asked name, and the address of ns1 because that NS record
// names it.
TEST_F(CacheTest, ReplyStoresOnlyRecordsOnThePath) {
  DnsMessage reply;
  reply.setQr(true), reply.setRa(true);
  reply.questions.push_back(DnsQuestion{N("www.example.com"), DnsType::A, DnsClass::IN});
  reply.answer.push_back(CN("www.example.com", "cdn.example.net"));
  reply.answer.push_back(A("cdn.example.net", 10));
  reply.answer.push_back(A("bank.example.org", 66));  // off the path
  DnsRecord ns;
  ns.name = N("example.com"), ns.ttl = 300, ns.setName(DnsType::NS, N("ns1.example.com"));
  reply.authority.push_back(ns);
  DnsRecord evilNs = ns;
  evilNs.name = N("bank.example.org");
  reply.authority.push_back(evilNs);
  reply.additional.push_back(A("ns1.example.com", 53));
  reply.additional.push_back(A("victim.example.org", 66));
  // The four are the CNAME, the address of cdn.example.net, the NS record of example.com and the
  // address of ns1. The two bank.example.org records and the one of victim.example.org are
  // dropped.
  EXPECT_EQ(cache.insertReply(reply, string()), 4u);
  EXPECT_EQ(get("www.example.com").size(), 2u);
  // Authority and additional records fill those sections only: they never
  // answer a question.
  EXPECT_TRUE(get("ns1.example.com").empty());
  EXPECT_TRUE(get("example.com", DnsType::NS).empty());
  // The last argument admits records that came from the authority and additional sections. Without
  // it the same two lookups give nothing, as checked just above.
  EXPECT_EQ(cache.resolve(N("ns1.example.com"), DnsType::A, true, seen, nullptr, true).size(), 1u);
  EXPECT_EQ(cache.resolve(N("example.com"), DnsType::NS, true, seen, nullptr, true).size(), 1u);
  EXPECT_TRUE(get("bank.example.org").empty());
  EXPECT_TRUE(get("bank.example.org", DnsType::NS).empty());
  EXPECT_TRUE(get("victim.example.org").empty());
  // Truncated and failed replies are not stored.
  DnsMessage tc = reply;
  // A name not asked before makes sure that an answer found later could only come from these two
  // replies.
  tc.questions[0].name = N("other.example.com");
  tc.answer[0] = A("other.example.com", 1);
  tc.setTc(true);
  EXPECT_EQ(cache.insertReply(tc, string()), 0u);
  // TC is cleared first, so that the failure code alone is the reason for the refusal.
  tc.setTc(false), tc.setRcode(DnsRcode::SERVFAIL);
  EXPECT_EQ(cache.insertReply(tc, string()), 0u);
  EXPECT_TRUE(get("other.example.com").empty());
}

TEST_F(CacheTest, NegativeEntryFromSoa) {
  DnsMessage reply;
  reply.setQr(true), reply.setRcode(DnsRcode::NXDOMAIN);
  DnsName q = N("nope.example.com");
  reply.questions.push_back(DnsQuestion{q, DnsType::A, DnsClass::IN});
  DnsRecord offPath;
  DnsSoa s;
  s.minimum = 5;
  offPath.name = N("example.org"), offPath.ttl = 900, offPath.setSoa(s);
  reply.authority.push_back(offPath);
  // The only SOA so far belongs to example.org, which is no parent of nope.example.com, so no
  // marker is made from it.
  EXPECT_FALSE(cache.insertNameErrorFromReply(reply, q));
  DnsRecord soa = offPath;
  soa.name = N("example.com");
  s.minimum = 60;
  soa.setSoa(s);
  // The off-path SOA stays in front of this one, so the second call has to pass over it to find
  // the one that applies.
  reply.authority.push_back(soa);
  EXPECT_TRUE(cache.insertNameErrorFromReply(reply, q));
  EXPECT_TRUE(cache.isNameError(q));
  // The marker ends at 1060. Had the record's own TTL of 900 been used, it would still hold at
  // 1061.
  cache.setNow(1061);  // TTL = min(900, 60)
  EXPECT_FALSE(cache.isNameError(q));
}

TEST_F(CacheTest, AddressListFeedsAndWithdrawal) {
  cache.insert(A("f.lan", 0x0a000001, 10), false, false, string("lst"));
  vector<DnsListFeed> feeds;
  bool s = false;
  // Given a list to fill, resolve() reports every answer that belongs to an address list, with the
  // name in its full form ending in a dot.
  cache.resolve(N("f.lan"), DnsType::A, true, s, &feeds);
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_EQ(std::string(feeds[0].list.c_str()), "lst");
  EXPECT_EQ(std::string(feeds[0].name.c_str()), "f.lan.");
  EXPECT_TRUE(feeds[0].addr.isIPv4());
  std::string withdrawn;
  cache.setAddressListHook([&](const string& l, const IPAddr6& a, const string& n) {
    withdrawn = std::string(l.c_str()) + " " + std::string(a.str(true).c_str()) + " " + n.c_str();
  });
  // The entry expired at 1010 and its 3 seconds of grace end at 1013. The hook runs when
  // maintain() deletes the entry.
  cache.setNow(1014);
  cache.maintain();
  EXPECT_EQ(withdrawn, "lst 10.0.0.1 f.lan.");
}

TEST_F(CacheTest, BusTableFindByAddressAndFlush) {
  cache.insert(A("h.lan", 0x0a000009, 100), false, false, string());
  zl::message req;
  req.set(zl::be32_id(5), IPAddr{htonl(0x0a000009)});
  // Command 2 looks an entry up by the address in field 5. The reply has the name without the
  // final dot in field 1, unlike the list feeds, which keep it.
  zl::message r = cache.table().cmdUnknown(req, 2);
  ASSERT_FALSE(zl::isError(r));
  EXPECT_EQ(std::string(r.get(zl::string_id(1), string()).c_str()), "h.lan");
  EXPECT_EQ(r.get(zl::u32_id(2), 0u), 1u);
  EXPECT_FALSE(r.get(zl::bool_id(3), true));
  req.set(zl::be32_id(5), IPAddr{htonl(0x0a000008)});
  r = cache.table().cmdUnknown(req, 2);
  EXPECT_EQ(zl::getErrno(r), unsigned(ERR_NOTFOUND));
  EXPECT_EQ(cache.table().get_policy(1), 0x80u);
  EXPECT_EQ(cache.table().get_policy(2), 0x40u);
  cache.insertNameError(N("neg.lan"), 100);
  // Ids are handed out in storing order, so the marker stored right after the A record has the
  // next id. It sets field 20 and has no field 2.
  zl::message neg = cache.table().getObject(cache.table().first()->id() + 1);
  EXPECT_TRUE(neg.get(zl::bool_id(20), false));
  EXPECT_FALSE(neg.has(zl::u32_id(2)));
  // Command 1 needs no fields and flushes the cache; the marker goes along with the A record.
  cache.table().cmdUnknown(zl::message(), 1);
  EXPECT_EQ(cache.entryCount(), 0u);
}

// The standard table commands: paged listing in id order, get and count,
// a gone entry announced as removed, changes refused.
TEST_F(CacheTest, BusTableListsInPagesAndRefusesChanges) {
  for (unsigned i = 0; i < 5; ++i) {
    std::string name = "p" + std::to_string(i) + ".lan";
    cache.insert(A(name.c_str(), i + 1), false, false, string());
  }
  CacheTable& t = cache.table();
  std::vector<std::string> names;
  std::vector<unsigned> ids;
  zl::message req;
  req.set(STD_LIMIT, 2u);
  // Five entries at two per page take three pages. Each reply's cookie goes into the next request,
  // and the last page has none; the bound of ten ends the test even if a cookie kept coming back.
  for (unsigned pages = 0; pages < 10; ++pages) {
    zl::message page = t.cmdGetAll(req);
    ASSERT_FALSE(zl::isError(page));
    const vector<zl::message>* list = page.find(STD_LIST);
    ASSERT_TRUE(list);
    EXPECT_LE(list->size(), 2u);
    for (const zl::message& m : *list) {
      names.push_back(m.get(zl::string_id(1), string()).c_str());
      ids.push_back(m.get(STD_ID, 0u));
    }
    if (!page.has(STD_COOKIE)) break;
    req.set(STD_COOKIE, page.get(STD_COOKIE, 0u));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"p0.lan", "p1.lan", "p2.lan", "p3.lan", "p4.lan"}));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  EXPECT_EQ(t.cmdGetCount(zl::message()).get(STD_COUNT, 0u), 5u);
  zl::message get;
  get.set(STD_ID, ids[2]);
  EXPECT_EQ(std::string(t.cmdGetObj(get).get(zl::string_id(1), string()).c_str()), "p2.lan");
  // The entry is made to expire at the current time, so at 1010 its grace period is over and
  // maintain() deletes it.
  cache.expireNow(N("p2.lan"), DnsType::A);
  cache.setNow(1010);
  cache.maintain();
  EXPECT_EQ(zl::getErrno(t.cmdGetObj(get)), unsigned(ERR_NOTFOUND));
  // For the same id the command reports an error, while getObject() still gives a record that says
  // the entry was removed.
  EXPECT_EQ(t.getObject(ids[2]).get(STD_REMOVED, 0u), 1u);
  EXPECT_EQ(t.cmdGetCount(zl::message()).get(STD_COUNT, 0u), 4u);
  zl::message add;
  add.set(zl::string_id(1), string("x.lan"));
  EXPECT_EQ(zl::getErrno(t.cmdAddObj(add)), unsigned(ERR_NOTIMP));
  EXPECT_EQ(zl::getErrno(t.cmdRemoveObj(get)), unsigned(ERR_NOTIMP));
  EXPECT_EQ(zl::getErrno(t.cmdSetObj(get)), unsigned(ERR_NOTIMP));
}

// A full cache keeps taking answers: each new one replaces the least
// recently used dynamic entries, and the count of bytes held, which the heap
// counter confirms, never passes the limit.
TEST_F(CacheTest, FullCacheReplacesTheLeastRecentlyUsed) {
  const size_t limit = 256 * 1024;
  cache.setLimit(limit);
  size_t before = heapBytesInUse();
  const unsigned n = 20000;
  size_t most = 0;
  for (unsigned i = 0; i < n; ++i) {
    std::string name = "host" + std::to_string(i) + ".flood.example";
    EXPECT_TRUE(cache.insert(A(name.c_str(), i + 1), false, false, string())) << i;
    // The peak is taken after every insert, because a value read at the end would miss a time when
    // the limit was passed.
    most = cache.bytesHeld() > most ? cache.bytesHeld() : most;
  }
  EXPECT_LE(most, limit);
  // Eviction frees little more than the new entry needs: a full cache stays within 1 KiB of its
  // limit.
  EXPECT_GT(cache.bytesHeld(), limit - 1024);
  size_t grown = heapBytesInUse() - before;
  // The cache's own count may differ from the real growth of the heap by a tenth at most.
  EXPECT_NEAR(double(grown), double(cache.bytesHeld()), double(cache.bytesHeld()) * 0.1);
  EXPECT_GT(cache.entryCount(), 500u);
  EXPECT_LT(cache.entryCount(), n);
  EXPECT_EQ(get(("host" + std::to_string(n - 1) + ".flood.example").c_str()).size(), 1u);
  EXPECT_TRUE(get("host0.flood.example").empty());
  // A name asked again is kept over the names stored after it.
  unsigned oldest = n - cache.entryCount();
  auto host = [](unsigned i) { return "host" + std::to_string(i) + ".flood.example"; };
  // This lookup is what protects the entry, as it makes it the most recently used. If 1500 entries
  // were left, `oldest` would be 18500, and the ten inserts would then start evicting at 18501.
  ASSERT_EQ(get(host(oldest).c_str()).size(), 1u);
  for (unsigned i = n; i < n + 10; ++i) cache.insert(A(host(i).c_str(), 1), false, false, string());
  EXPECT_EQ(get(host(oldest).c_str()).size(), 1u);
  EXPECT_TRUE(get(host(oldest + 1).c_str()).empty());
  EXPECT_TRUE(cache.hasRoom());
  // A large answer takes the place of as many small ones as it needs.
  std::vector<unsigned char> blob(20000, 'x');
  DnsRecord big;
  big.name = N("big.flood.example");
  big.ttl = 300;
  // The raw record of 20000 bytes needs many small entries to go for one insert, and must itself
  // still be there afterwards.
  big.setRaw(99, blob.data(), unsigned(blob.size()));
  EXPECT_TRUE(cache.insert(big, false, false, string()));
  EXPECT_EQ(get("big.flood.example", 99).size(), 1u);
  EXPECT_LE(cache.bytesHeld(), limit);
  // Nothing is left once every entry has gone, nodes included.
  cache.flush();
  EXPECT_EQ(cache.bytesHeld(), 0u);
  // Static entries are never evicted: when they fill the limit, no dynamic
  // entry can be stored.
  cache.setLimit(2048);
  // Static entries are accepted even beyond the limit: all 50 are stored, which leaves no dynamic
  // entry to evict and so no room.
  for (unsigned i = 0; i < 50; ++i) {
    std::string name = "static" + std::to_string(i) + ".lan";
    cache.insert(A(name.c_str(), i + 1), true, false, string());
  }
  EXPECT_FALSE(cache.hasRoom());
  EXPECT_FALSE(cache.insert(A("dynamic.lan", 1), false, false, string()));
  EXPECT_EQ(cache.entryCount(), 50u);
}

// Heap bytes per cached A record, nodes included, for names like those of
// the benchmark's fill (m<i>.bench.test).
TEST_F(CacheTest, MemoryPerEntry) {
  // The limit is far above what the test stores, so no eviction distorts the figure.
  cache.setLimit(size_t(1) << 30);
  const unsigned n = 20000;
  // The first 1000 entries create the shared parent nodes and let the cache's structures grow, so
  // that the measured part shows the cost of further entries.
  for (unsigned i = 0; i < 1000; ++i) {
    std::string name = "n" + std::to_string(i) + ".bench.test";
    cache.insert(A(name.c_str(), i + 1), false, false, string());
  }
  size_t before = heapBytesInUse();
  for (unsigned i = 0; i < n; ++i) {
    std::string name = "m" + std::to_string(i) + ".bench.test";
    cache.insert(A(name.c_str(), i + 1), false, false, string());
  }
  size_t per = (heapBytesInUse() - before) / n;
  RecordProperty("bytes_per_entry", std::to_string(per));
  // Written to stderr because the fixture captures stdout and drops it when the test passes.
  std::cerr << "cache memory per entry: " << per << " bytes (A record)\n";
  EXPECT_EQ(cache.entryCount(), n + 1000);
  EXPECT_LE(per, 150u);
}

// Runs the maintenance in a child process; false when it has not ended
// within `seconds`.
bool maintenanceEnds(DnsCache& cache, unsigned seconds) {
  // Empties the buffer before the fork, so the child doesn't inherit text that the parent has yet
  // to write.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(2);
    cache.maintain();
    // _exit() skips exit handlers and buffered output, which belong to the parent's test run.
    _exit(0);
  }
  // Polls every 10 ms, so 5 seconds make 500 rounds. A child that crashes or ends with another
  // status gives false as well.
  for (unsigned t = 0; t < seconds * 100; ++t) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  // Collects the killed child, so that no zombie process stays behind.
  waitpid(pid, nullptr, 0);
  return false;
}

// One entry that costs more than the whole excess still goes, and a pass
// ends; a large excess is worked off over several passes of bounded work.
TEST_F(CacheTest, MaintenanceFreesAtLeastOneEntryAndEnds) {
  std::vector<unsigned char> blob(60000, 'x');
  DnsRecord big;
  big.name = N("big.lan");
  big.ttl = 300;
  big.setRaw(99, blob.data(), unsigned(blob.size()));
  cache.setLimit(size_t(1) << 30);
  ASSERT_TRUE(cache.insert(big, false, false, string()));
  cache.insert(A("small.lan", 1), false, false, string());
  // The excess is 2000 bytes, but the least recently used entry is the one of 60000. Evicting it
  // frees far more than needed, and small.lan must survive.
  cache.setLimit(cache.bytesHeld() - 2000);
  ASSERT_TRUE(maintenanceEnds(cache, 5)) << "the maintenance did not end";
  // The first run changed only the child's copy; this one does the eviction here.
  cache.maintain();
  EXPECT_EQ(get("small.lan").size(), 1u);
  EXPECT_EQ(cache.entryCount(), 1u);

  cache.setLimit(size_t(1) << 30);
  const unsigned n = DnsCache::kEvictPerPass * 2 + 100;
  for (unsigned i = 0; i < n; ++i) {
    std::string name = "h" + std::to_string(i) + ".lan";
    cache.insert(A(name.c_str(), i + 1), false, false, string());
  }
  // With a limit of 0 everything is excess, so only the bound per pass decides how much goes.
  cache.setLimit(0);
  cache.maintain();
  // The extra 1 is small.lan, left from the first part. With k for kEvictPerPass, 2k + 101 entries
  // become k + 101, then 101, then none after the third pass.
  EXPECT_EQ(cache.entryCount(), n + 1 - DnsCache::kEvictPerPass);
  cache.maintain();
  cache.maintain();
  EXPECT_EQ(cache.entryCount(), 0u);
  EXPECT_EQ(cache.bytesHeld(), 0u);
}

TEST(HeapCounter, CountsEveryAllocationPath) {
  if (!heapCounterInterposed()) GTEST_SKIP() << "sanitizer build: allocator figure comes from the sanitizer";
  size_t base = heapBytesInUse();
  void* a = malloc(1000);
  void* b = calloc(10, 100);
  void* c = nullptr;
  ASSERT_EQ(posix_memalign(&c, 64, 1000), 0);
  void* d = aligned_alloc(64, 1024);
  // Keep the compiler from pairing up and dropping the calls.
  asm volatile("" : : "r"(a), "r"(b), "r"(c), "r"(d) : "memory");
  // The four blocks ask for 1000, 1000, 1000 and 1024 bytes, 4024 together, so a path that isn't
  // counted would leave the figure short.
  EXPECT_GE(heapBytesInUse(), base + 4000);
  a = realloc(a, 100000);
  asm volatile("" : : "r"(a) : "memory");
  EXPECT_GE(heapBytesInUse(), base + 100000);
  free(a), free(b), free(c), free(d);
  // The slack of 512 bytes leaves room for small allocations made by others in the meantime, while
  // any of the four blocks left counted would exceed it.
  EXPECT_LT(heapBytesInUse(), base + 512);
}
