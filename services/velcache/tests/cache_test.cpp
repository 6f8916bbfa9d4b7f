// The object cache's pure parts: the object file layout and its reader,
// freshness, the lookup decision, ranges, the limits and the layout check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "services/velcache/cache.h"
#include "services/velcache/file_tree.h"
#include "tests/support/files.h"

namespace {

// Runs the cache's decision and layout functions on fixed inputs, mostly from tables whose `what`
// text names the row in a failure. The record built here is encoded to bytes, checked at fixed
// offsets and decoded again, while a second one is damaged one field at a time. The staleness and
// age rules are tested alone first, then through the lookup decision that combines them with the
// request's own conditions. Tests on the CacheDir fixture need real files and work in a temporary
// directory, made before each test and removed after it.
CacheMeta sample() {
  CacheMeta m;
  m.flags = META_SHARED | META_MUST_REVALIDATE;
  // The values set here all differ, so two fields swapped by the encoder show up as a wrong number
  // at an offset.
  m.contentLength = 5;
  m.responseTime = 1000;
  m.maxAge = 60;
  m.status = 203;
  m.date = 990;
  m.age = 3;
  m.expires = -1;
  m.lastModified = 500;
  return m;
}

TEST(CacheObject, FileLayoutIsTheVersionFourRecord) {
  string head = encodeCacheObject(sample(), "http://h/k", "OK", "\"e\"", "text/plain", "X-Cache: HIT\r\n\r\n");
  std::string b(head.data(), head.size());
  // Bytes are joined low byte first. The uint8_t cast keeps a byte of 0x80 or more from being
  // sign-extended into the upper bits.
  auto u16 = [&](size_t o) { return unsigned(uint8_t(b[o])) | unsigned(uint8_t(b[o + 1])) << 8; };
  // The 32-bit fields start at offsets such as 2 and 6, which are not aligned for an int32_t, so
  // they are copied out rather than read through a cast pointer. The copy takes the host's byte
  // order.
  auto i32 = [&](size_t o) { int32_t v; memcpy(&v, b.data() + o, 4); return v; };
  EXPECT_EQ(u16(0), 6u);      // flags: must-revalidate and the shared-cache bit
  EXPECT_EQ(i32(2), 5);       // body length
  EXPECT_EQ(i32(6), 16);      // stored header length
  EXPECT_EQ(i32(10), 1000);   // time of storing
  EXPECT_EQ(i32(14), 60);     // max-age
  EXPECT_EQ(u16(26), 203u);   // status
  EXPECT_EQ(i32(28), 990);    // Date
  EXPECT_EQ(i32(36), -1);     // Expires
  EXPECT_EQ(i32(40), 500);    // Last-Modified
  EXPECT_EQ(i32(44), 10);     // the key's length, then the key
  EXPECT_EQ(b.substr(48, 10), "http://h/k");
  EXPECT_EQ(b.size(), 44u + 4 + 10 + 4 + 2 + 4 + 3 + 4 + 10 + 16);

  // Every prefix asks for more; the whole decodes to what went in.
  for (size_t n = 0; n < b.size(); ++n) {
    CacheObjectHead h;
    long r = decodeCacheObject(b.data(), n, &h);
    // A short buffer must give a count above n, distinct from 0 for a complete head and -1 for a
    // refused one. An answer of n or less would tell a reader nothing about how much more to
    // fetch.
    ASSERT_GT(r, long(n)) << n;
  }
  CacheObjectHead h;
  ASSERT_EQ(decodeCacheObject(b.data(), b.size(), &h), 0);
  EXPECT_EQ(h.key, "http://h/k");
  EXPECT_EQ(h.reason, "OK");
  EXPECT_EQ(h.etag, "\"e\"");
  EXPECT_EQ(h.contentType, "text/plain");
  // The encoder writes no body, so the body's offset is exactly the end of the encoded bytes, here
  // 101.
  EXPECT_EQ(h.bodyOffset, b.size());
  EXPECT_EQ(h.meta.flags, 6);
}

// Each row overwrites one 32-bit field of a valid head, so the refusal can only come from that
// field. Offset 44 is the key's length, 6 the stored header's length and 2 the body length. The
// header has 16 bytes, so a length of 15 cuts off the last LF and the closing blank line is
// incomplete. Oversized lengths must give -1 and not a request for more bytes, although the buffer
// is far shorter than they claim.
TEST(CacheObject, BrokenHeadsAreRefused) {
  string good = encodeCacheObject(sample(), "k", "", "", "", "X-Cache: HIT\r\n\r\n");
  struct Case {
    const char* what;
    size_t offset;
    int32_t value;
  } cases[] = {
      {"string over 1 MiB", 44, 1048577},
      {"negative header length", 6, -1},
      {"header length over 1 MiB", 6, 1048577},
      {"header not ended", 6, 15},
      {"length below -1", 2, -2},
  };
  for (const Case& c : cases) {
    std::string b(good.data(), good.size());
    memcpy(&b[c.offset], &c.value, 4);
    CacheObjectHead h;
    EXPECT_EQ(decodeCacheObject(b.data(), b.size(), &h), -1) << c.what;
  }
}

// Names are matched without regard to case, as the second, lower-case Set-Cookie shows. The result
// starts with the X-Cache line, keeps the remaining fields in the order they were added and ends
// with the blank line that the decoder insists on.
TEST(CacheObject, StoredHeaderKeepsOnlyWhatTheCopyDoesNotSetAnew) {
  HeaderList hl;
  for (const char* n : {"Set-Cookie", "Content-Length", "Content-Type", "Date", "Age", "Content-Range", "set-cookie",
                        "Connection", "Keep-Alive"})
    hl.add(n, string("x"));
  hl.add("ETag", string("\"t\""));
  hl.add("Server", string("nginx"));
  EXPECT_EQ(std::string(storedHeaderText(hl).c_str()), "X-Cache: HIT\r\nETag: \"t\"\r\nServer: nginx\r\n\r\n");
}

// Expires, when present, settles the matter without a Last-Modified. A max-age that still holds
// does not: age 100 against max-age 100 passes, but the missing Last-Modified then makes the copy
// stale. The last rule allows 30 percent of the time from Last-Modified to Date: 1001 - 1 gives
// 300, so age 300 is already stale, while 1000 - 1 gives 299.7 and age 298 is fresh.
TEST(CacheFresh, Staleness) {
  struct Case {
    const char* what;
    // An expires or maxAge of -1 means the field is absent; an expires of 0 is present but
    // unreadable and counts as passed.
    int32_t expires, maxAge, date, lastModified, age;
    // A positive adjust demands spare freshness: 1990 + 11 is past 2000. A negative one grants
    // slack, and 10 - 20 must stay a negative age instead of wrapping to a huge one.
    int64_t now, adjust;
    int expect;
  } cases[] = {
      {"expires ahead", 2000, -1, 900, 0, 10, 1999, 0, 0},
      {"expires now", 2000, -1, 900, 0, 10, 2000, 0, 0},
      {"expires passed", 2000, -1, 900, 0, 10, 2001, 0, CC_STALE_EXPIRES},
      {"expires with min-fresh", 2000, -1, 900, 0, 10, 1990, 11, CC_STALE_EXPIRES},
      {"expires unreadable", 0, -1, 900, 100, 0, 1000, 0, CC_STALE_EXPIRES},
      {"max-age kept", -1, 100, 900, 0, 100, 1000, 0, CC_STALE_NO_LASTMOD},
      {"max-age passed", -1, 100, 900, 100, 101, 1000, 0, CC_STALE_MAXAGE},
      {"lifetime passed", -1, -1, 1000000, 1, 259201, 0, 0, CC_STALE_LIFETIME},
      {"last-modified rule fresh", -1, -1, 1000, 0 + 1, 298, 0, 0, 0},
      {"last-modified rule at 30%", -1, -1, 1001, 1, 300, 0, 0, CC_STALE_LASTMOD},
      {"last-modified after date", -1, -1, 1000, 1001, 0, 0, 0, CC_STALE_NO_LASTMOD},
      {"max-stale larger than the age", -1, 5, 1001, 1, 10, 0, -20, 0},
  };
  for (const Case& c : cases) {
    CacheMeta m;
    m.expires = c.expires;
    m.maxAge = c.maxAge;
    m.date = c.date;
    m.lastModified = c.lastModified;
    m.age = c.age;
    // The last value is the lifetime cap in seconds, so age 259201 is one too many even though 30
    // percent of 999999 would still allow it.
    FreshInput in{&m, c.now, c.adjust, 259200};
    EXPECT_EQ(cacheStaleness(in), c.expect) << c.what;
  }
}

// The age on arrival is the larger of the stored Age and the storing time minus Date, to which the
// time since storing is added. With a Date of 200 the difference is -90, which must count as 0 and
// leave just 120 - 110.
TEST(CacheFresh, CurrentAge) {
  CacheMeta m;
  m.date = 100;
  m.responseTime = 110;
  m.age = 4;
  EXPECT_EQ(cacheCurrentAge(m, 120), 20);  // (110 - 100) + 10
  m.age = 30;
  EXPECT_EQ(cacheCurrentAge(m, 120), 40);  // the stored Age is larger
  m.date = 200;                            // a Date after the storing time
  m.age = 0;
  EXPECT_EQ(cacheCurrentAge(m, 120), 10);
}

TEST(CacheFresh, LookupDecisions) {
  // A copy fresh for a long time (Last-Modified long before Date).
  CacheMeta fresh;
  fresh.date = 1000000;
  fresh.lastModified = 1;
  fresh.age = 10;
  // The age of 10 exceeds this max-age of 5, which makes the copy stale; a max-stale of 10 brings
  // it back within the limit.
  CacheMeta stale = fresh;
  stale.maxAge = 5;
  CacheMeta noCache = fresh;
  noCache.flags = META_NO_CACHE;
  CacheMeta nearly = fresh;
  // Min-fresh is added to the age: 10 + 10 passes 15, while 10 + 4 stays within it.
  nearly.maxAge = 15;
  CacheMeta mustRevalidate = stale;
  mustRevalidate.flags = META_MUST_REVALIDATE;
  string etag = "\"v1\"";
  struct Case {
    const char* what;
    const CacheMeta* stored;
    // A no-cache request still gets a fresh copy. For a stale one it turns the verdict from
    // revalidate into remove, as requestVary does.
    uint16_t reqFlags;
    int32_t reqMaxAge, reqMaxStale, reqMinFresh;
    bool vary, query;
    const char* inm;
    const char* ims;
    LookupVerdict expect;
  } cases[] = {
      {"fresh", &fresh, 0, -1, -1, -1, false, false, nullptr, nullptr, LV_SERVE},
      {"stale", &stale, 0, -1, -1, -1, false, false, nullptr, nullptr, LV_REVALIDATE},
      {"no-cache request, fresh", &fresh, META_NO_CACHE, -1, -1, -1, false, false, nullptr, nullptr, LV_SERVE},
      {"no-cache request, stale", &stale, META_NO_CACHE, -1, -1, -1, false, false, nullptr, nullptr, LV_REMOVE},
      {"vary request, stale", &stale, 0, -1, -1, -1, true, false, nullptr, nullptr, LV_REMOVE},
      {"must-revalidate request", &fresh, META_MUST_REVALIDATE, -1, -1, -1, false, false, nullptr, nullptr, LV_REVALIDATE},
      {"no-cache copy", &noCache, 0, -1, -1, -1, false, false, nullptr, nullptr, LV_REVALIDATE},
      {"query", &fresh, 0, -1, -1, -1, false, true, nullptr, nullptr, LV_REVALIDATE},
      {"max-age below the age", &fresh, 0, 9, -1, -1, false, false, nullptr, nullptr, LV_REVALIDATE},
      {"max-age above the age", &fresh, 0, 10, -1, -1, false, false, nullptr, nullptr, LV_SERVE},
      {"max-stale covers it", &stale, 0, -1, 10, -1, false, false, nullptr, nullptr, LV_SERVE},
      {"max-stale on must-revalidate", &mustRevalidate, 0, -1, 10, -1, false, false, nullptr, nullptr, LV_REVALIDATE},
      {"min-fresh passes max-age", &nearly, 0, -1, -1, 10, false, false, nullptr, nullptr, LV_REVALIDATE},
      {"min-fresh within max-age", &nearly, 0, -1, -1, 4, false, false, nullptr, nullptr, LV_SERVE},
      {"etag matches", &fresh, 0, -1, -1, -1, false, false, "\"v1\"", nullptr, LV_NOT_MODIFIED},
      {"weak etag matches", &fresh, 0, -1, -1, -1, false, false, "W/\"v1\"", nullptr, LV_NOT_MODIFIED},
      {"etag in a list", &fresh, 0, -1, -1, -1, false, false, "\"a\", \"v1\"", nullptr, LV_NOT_MODIFIED},
      {"star", &fresh, 0, -1, -1, -1, false, false, "*", nullptr, LV_NOT_MODIFIED},
      {"other etag", &fresh, 0, -1, -1, -1, false, false, "\"v2\"", nullptr, LV_REVALIDATE},
      {"unquoted item ends the list", &fresh, 0, -1, -1, -1, false, false, "v1, \"v1\"", nullptr, LV_REVALIDATE},
      {"modified since: later", &fresh, 0, -1, -1, -1, false, false, nullptr, "Fri, 02 Jan 1970 00:00:00 GMT",
       LV_NOT_MODIFIED},
      {"modified since: equal", &fresh, 0, -1, -1, -1, false, false, nullptr, "Thu, 01 Jan 1970 00:00:01 GMT",
       LV_NOT_MODIFIED},
      {"modified since: earlier", &fresh, 0, -1, -1, -1, false, false, nullptr, "Thu, 01 Jan 1970 00:00:00 GMT",
       LV_REVALIDATE},
      {"modified since: not a date", &fresh, 0, -1, -1, -1, false, false, nullptr, "yesterday", LV_SERVE},
  };
  for (const Case& c : cases) {
    CacheMeta req;
    req.flags = c.reqFlags;
    req.maxAge = c.reqMaxAge;
    req.maxStale = c.reqMaxStale;
    req.minFresh = c.reqMinFresh;
    // The lookup input holds pointers, so these strings must outlive the cacheDecide call. A
    // header that was not sent is passed as null, not as an empty string.
    string inm = c.inm ? c.inm : "", ims = c.ims ? c.ims : "";
    LookupInput in;
    in.stored = c.stored;
    in.storedEtag = &etag;
    in.request = &req;
    in.requestVary = c.vary;
    in.urlHasQuery = c.query;
    in.ifNoneMatch = c.inm ? &inm : nullptr;
    in.ifModifiedSince = c.ims ? &ims : nullptr;
    in.now = 1000000;
    int counter;
    EXPECT_EQ(cacheDecide(in, &counter), c.expect) << c.what;
  }
}

// A first of -1 asks for the last `last` bytes, so {-1, 7} of 100 bytes gives 93 to 99; a last of
// -1 runs to the end. Results keep the order asked, and an empty list means no range could be met.
TEST(CacheRanges, ResolvedAgainstTheLength) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> asked, expect;
  } cases[] = {
      {"inside", {{0, 9}}, {{0, 9}}},
      {"one byte", {{5, 5}}, {{5, 5}}},
      {"end past the length is clamped", {{90, 500}}, {{90, 99}}},
      {"open end", {{95, -1}}, {{95, 99}}},
      {"suffix", {{-1, 7}}, {{93, 99}}},
      {"suffix longer than the object", {{-1, 500}}, {{0, 99}}},
      {"start past the length", {{100, 200}}, {}},
      {"empty suffix", {{-1, 0}}, {}},
      {"unsatisfiable dropped, others kept", {{0, 1}, {200, 300}, {98, -1}}, {{0, 1}, {98, 99}}},
  };
  for (const Case& c : cases) {
    vector<ByteRange> asked;
    for (auto& p : c.asked) asked.push_back(ByteRange{p.first, p.second});
    vector<ByteRange> got = resolveRanges(asked, 100);
    std::vector<std::pair<int, int>> g;
    for (const ByteRange& b : got) g.push_back({b.first, b.last});
    EXPECT_EQ(g, c.expect) << c.what;
  }
}

// The rows agree with 85 percent of what exceeds 51200 for disk, and 80 percent of the total less
// 32768 for memory, both rounded down to thousands. For 262144 that is 179302 and 176947, hence
// 179000 and 176000. Too small a size must give 0 and not wrap below zero.
TEST(CacheLimits, DiskAndMemory) {
  struct Case {
    uint64_t kib;
    uint32_t disk, ram;
  } cases[] = {
      {1000000, 806000, 767000},
      {262144, 179000, 176000},
      {51200, 0, 8000},      // disk: no more than the reserve
      {56000, 0, 12000},     // disk: 4000 after the rounding, below 5000
      {40000, 0, 0},         // memory: 80 percent below 32768
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cacheDiskLimitFor(c.kib), c.disk) << c.kib;
    EXPECT_EQ(cacheRamLimitFor(c.kib), c.ram) << c.kib;
  }
}

class CacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velcache-layout-XXXXXX";
    // mkdtemp writes the unique name over the X characters, so the template has to be a writable
    // array and not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { removeTree(string(root.c_str())); }
  // Makes the parent directories first, so a nested name such as a/ab/readme can be written in one
  // call. The path goes through a shell inside single quotes, so it must not contain one.
  void put(const std::string& rel, const std::string& text = "x") {
    std::string p = root + "/" + rel;
    std::string dir = p.substr(0, p.rfind('/'));
    std::string cmd = "/bin/mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    testsupport::writeText(p, text);
  }
  std::string root;
};

// One foreign entry at any tested depth is enough to fail the check. An object's name need not
// begin with the letters of its directories: 0123... is accepted under a/ab.
TEST_F(CacheDir, OnlyTheCachesOwnLayoutCounts) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool layout;
  } cases[] = {
      {"empty", {}, true},
      {"the cache's files", {".type", "version", "hash_list1", "a/ab/0123456789abcdef0123456789abcdef",
                             "a/ab/0123456789abcdef0123456789abcdef_t"}, true},
      {"a dot-file", {".type", ".profile"}, false},
      {"a foreign file", {"notes.txt"}, false},
      {"a foreign name in a hex directory", {"a/ab/readme"}, false},
      {"a non-hex directory", {"g/x"}, false},
  };
  for (const Case& c : cases) {
    // Every row starts from an empty root. A foreign file left by an earlier row would make the
    // later ones false whatever their own files were.
    removeTree(string(root.c_str()));
    mkdir(root.c_str(), 0755);
    for (const std::string& f : c.files) put(f);
    EXPECT_EQ(cacheLayoutOnly(string(root.c_str())), c.layout) << c.what;
  }
  // A symbolic link is foreign too, whatever it points at.
  removeTree(string(root.c_str()));
  mkdir(root.c_str(), 0755);
  // The link is called "a", a name accepted for a directory, so it must be refused for being a
  // link and not for its name.
  ASSERT_EQ(symlink("/etc", (root + "/a").c_str()), 0);
  EXPECT_FALSE(cacheLayoutOnly(string(root.c_str())));
}

TEST_F(CacheDir, VersionFileIsReadOnlyAtVersionFour) {
  std::string v(20, '\0');
  v[0] = 4;
  v[4] = 0x10;  // total 16
  put("version", v);
  // Reserved starts at 1 so that the 0 expected below proves the call stored a value.
  uint64_t total = 0, reserved = 1;
  EXPECT_TRUE(readCacheVersion(string(root.c_str()), &total, &reserved, true));
  EXPECT_EQ(total, 16u);
  EXPECT_EQ(reserved, 0u);
  v[0] = 3;
  put("version", v);
  EXPECT_FALSE(readCacheVersion(string(root.c_str()), &total, &reserved, true));
  put("version", v.substr(0, 19));
  EXPECT_FALSE(readCacheVersion(string(root.c_str()), &total, &reserved, true));
}

}  // namespace
