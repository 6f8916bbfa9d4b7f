// The object cache end to end: curl through the real velcache to nginx and
// to a scripted origin, with the RAM cache on its tmpfs (the test runs in a
// mount namespace of its own) and the disk cache in the test's runtime root.
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <utime.h>

#include "platform/qmsg/store.h"
#include "services/velcache/cache.h"
#include "services/velcache/tests/proxy_env.h"

namespace {

using vc::Env;

struct Reply {
  int code = -1;
  std::string head;  // the response header as received
  std::string body;
  bool hit() const { return head.find("X-Cache: HIT") != std::string::npos; }
  bool has(const std::string& text) const { return head.find(text) != std::string::npos; }
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
    files = env.root + "/origin";
    netns::runWait({"/bin/mkdir", "-p", files});
    ASSERT_TRUE(env.startCacheOrigin(files));
  }

  // An object of the scripted origin: its extra header lines and body.
  void object(const std::string& name, const std::string& head, const std::string& body) {
    vc::writeText(files + "/" + name + ".head", head);
    vc::writeText(files + "/" + name + ".body", body);
  }
  std::string originUrl(const std::string& name) const {
    return std::string("http://") + Env::kOrigin + ":" + std::to_string(Env::kCachePort) + "/" + name;
  }
  // Requests of the scripted origin for a path so far.
  int originRequests(const std::string& name) {
    std::istringstream in(vc::readText(files + "/requests.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.compare(0, name.size() + 2, "/" + name + " ") == 0 || line == "/" + name) ++n;
    return n;
  }
  std::string lastOriginRequest(const std::string& name) {
    std::istringstream in(vc::readText(files + "/requests.log"));
    std::string line, last;
    while (std::getline(in, line))
      if (line.compare(0, name.size() + 2, "/" + name + " ") == 0) last = line;
    return last;
  }

  Reply get(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-D", env.root + "/head.out", "-o", env.root + "/body.out", "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    unlink((env.root + "/head.out").c_str());
    unlink((env.root + "/body.out").c_str());
    vc::Result r = env.curl(args);
    Reply out;
    out.code = atoi(r.out.c_str());
    out.head = vc::readText(env.root + "/head.out");
    out.body = vc::readText(env.root + "/body.out");
    return out;
  }
  std::string status() { return env.zcon({"96,1", "get", "u32:STD_FLAGS=7"}); }

  Env env;
  std::string files;
};

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('a' + (i * 7 + i / 26) % 26);
  return s;
}

const char* kOld = "Last-Modified: Mon, 06 Jan 2020 10:00:00 GMT\nETag: \"v1\"\n";

TEST_F(CacheTest, RamCacheLivesOnItsOwnTmpfs) {
  env.startProxy();
  std::string mounts = vc::readText("/proc/self/mountinfo");
  std::string dir = env.root + "/ram/velcache_cache";
  size_t at = mounts.find(" " + dir + " ");
  ASSERT_NE(at, std::string::npos) << mounts;
  EXPECT_NE(mounts.find("tmpfs", at), std::string::npos);
  EXPECT_EQ(vc::readText(dir + "/.type"), "web-proxy");
  struct stat st;
  EXPECT_EQ(stat((dir + "/f/ff").c_str(), &st), 0);
  // Disabling the proxy lets the tmpfs go.
  int rc = 0;
  env.zcon({"96,1", "set", "bool:1=false"}, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(vc::waitFor([&] { return vc::readText("/proc/self/mountinfo").find(" " + dir + " ") == std::string::npos; }));
}

// Which responses are kept: the second request is a hit exactly when the
// first one was stored.
TEST_F(CacheTest, WhatIsStored) {
  env.startProxy();
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> request;
    bool stored;
  } cases[] = {
      {"plain", kOld, {}, true},
      {"future-expires", std::string(kOld) + "Expires: {now+7200}\n", {}, true},
      {"past-expires", std::string(kOld) + "Expires: {now-10}\n", {}, false},
      {"bad-expires", std::string(kOld) + "Expires: soon\n", {}, false},
      {"vary", std::string(kOld) + "Vary: Accept-Language\n", {}, false},
      {"no-store", std::string(kOld) + "Cache-Control: no-store\n", {}, false},
      {"private", std::string(kOld) + "Cache-Control: private\n", {}, false},
      {"no-validator", "", {}, false},
      {"cookie-plain", kOld, {"-H", "Cookie: s=1"}, false},
      {"cookie-public", std::string(kOld) + "Cache-Control: public\n", {"-H", "Cookie: s=1"}, true},
      {"cookie-smaxage", std::string(kOld) + "Cache-Control: s-maxage=600\n", {"-H", "Cookie: s=1"}, true},
      {"authorization", kOld, {"-H", "Authorization: Basic eDp5"}, false},
      {"get-with-body", kOld, {"-X", "GET", "--data-binary", "abc"}, false},
      {"dynamic.php", kOld, {}, false},  // the default cache rules
  };
  for (const Case& c : cases) {
    object(c.name, c.head, pattern(3000));
    Reply a = get(originUrl(c.name), c.request);
    ASSERT_EQ(a.code, 200) << c.name;
    EXPECT_FALSE(a.hit()) << c.name;
    Reply b = get(originUrl(c.name), c.request);
    EXPECT_EQ(b.code, 200) << c.name;
    EXPECT_EQ(b.body, pattern(3000)) << c.name;
    EXPECT_EQ(b.hit(), c.stored) << c.name << "\n" << b.head;
    EXPECT_EQ(originRequests(c.name), c.stored ? 1 : 2) << c.name;
  }
  // A cookie request does not get a copy made for someone else, and its own
  // answer is not kept for others.
  Reply b = get(originUrl("plain"), {"-H", "Cookie: s=2"});
  EXPECT_FALSE(b.hit());
  object("personal", kOld, "for s=3 only\n");
  get(originUrl("personal"), {"-H", "Cookie: s=3"});
  EXPECT_FALSE(get(originUrl("personal")).hit());
}

TEST_F(CacheTest, StoredCopyDropsSetCookieAndKeepsTheRest) {
  env.startProxy();
  object("sc", std::string(kOld) + "Set-Cookie: id=secret\nX-Origin: yes\nContent-Type: text/plain\n", "cookie body\n");
  Reply a = get(originUrl("sc"));
  EXPECT_TRUE(a.has("Set-Cookie: id=secret")) << a.head;
  Reply b = get(originUrl("sc"));
  ASSERT_TRUE(b.hit()) << b.head;
  EXPECT_FALSE(b.has("Set-Cookie")) << b.head;
  EXPECT_TRUE(b.has("X-Origin: yes")) << b.head;
  EXPECT_TRUE(b.has("Content-type: text/plain")) << b.head;
  EXPECT_TRUE(b.has("Content-length: 12")) << b.head;
  EXPECT_TRUE(b.has("Age: ")) << b.head;
  EXPECT_EQ(b.body, "cookie body\n");
}

TEST_F(CacheTest, LargestObjectSizeIsInclusive) {
  env.startProxy();
  int rc = 0;
  env.zcon({"96,1", "set", "u32:26=4"}, &rc);
  ASSERT_EQ(rc, 0);
  object("four", kOld, pattern(4096 + 1023));  // 4 KiB when counted in whole KiB
  object("five", kOld, pattern(5120));
  get(originUrl("four"));
  get(originUrl("five"));
  EXPECT_TRUE(get(originUrl("four")).hit());
  EXPECT_FALSE(get(originUrl("five")).hit());
}

TEST_F(CacheTest, RamObjectOverHalfTheLimitIsKept) {
  env.startProxy();
  int rc = 0;
  env.zcon({"96,1", "set", "u32:12=200"}, &rc);  // KiB
  ASSERT_EQ(rc, 0);
  object("big", kOld, pattern(150 * 1024));
  get(originUrl("big"));
  Reply r = get(originUrl("big"));
  EXPECT_TRUE(r.hit()) << env.log();
  EXPECT_EQ(r.body, pattern(150 * 1024));
}

TEST_F(CacheTest, StaleCopyIsRevalidatedAndServedWithAgeZero) {
  env.startProxy();
  // Expires in the second it is stored: stale right after.
  object("exp", std::string(kOld) + "Expires: {now+1}\n", pattern(2000));
  get(originUrl("exp"));
  Reply r;
  ASSERT_TRUE(vc::waitFor([&] {
    r = get(originUrl("exp"));
    return originRequests("exp") == 2;
  }, 6000));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, pattern(2000));
  EXPECT_TRUE(r.hit()) << r.head;
  EXPECT_TRUE(r.has("Age: 0")) << r.head;
  EXPECT_NE(lastOriginRequest("exp").find("If-None-Match: \"v1\""), std::string::npos) << lastOriginRequest("exp");
  std::string st = status();
  EXPECT_NE(st.find("0x107 u32 = 1"), std::string::npos) << st;  // 263: stale because Expires passed
}

TEST_F(CacheTest, HitsFollowTheStoredFileWhenItIsReplaced) {
  env.startProxy();
  // A body sent with the header, and one sent from the file.
  for (size_t size : {size_t(900), size_t(70000)}) {
    std::string name = "r" + std::to_string(size);
    std::string first = pattern(size), second = "new " + pattern(size + 10);
    object(name, std::string(kOld) + "Cache-Control: max-age=3600\n", first);
    get(originUrl(name));
    Reply hit = get(originUrl(name));
    ASSERT_TRUE(hit.hit()) << size;
    ASSERT_EQ(hit.body, first) << size;
    // Revalidated against a changed origin: the new answer replaces the
    // stored file, and every later hit is the new copy.
    object(name, "Last-Modified: Mon, 06 Jan 2020 11:00:00 GMT\nETag: \"v2\"\nCache-Control: max-age=3600\n", second);
    Reply changed = get(originUrl(name), {"-H", "Cache-Control: must-revalidate"});
    EXPECT_EQ(changed.body, second) << size;
    for (int i = 0; i < 3; ++i) {
      Reply r = get(originUrl(name));
      EXPECT_TRUE(r.hit()) << size << "\n" << r.head;
      EXPECT_EQ(r.body, second) << size;
      EXPECT_TRUE(r.has("ETag: \"v2\"")) << size << "\n" << r.head;
    }
    EXPECT_EQ(originRequests(name), 2) << size;
  }
}

// A client answered from the cache within one read waits for its next
// request the idle time, not the deadline of a request header under way.
TEST_F(CacheTest, ClientAnsweredFromTheCacheGetsTheIdleTime) {
  env.startProxy();
  object("ka", std::string(kOld) + "Cache-Control: max-age=3600\n", pattern(500));
  get(originUrl("ka"));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET " + originUrl("ka") + " HTTP/1.1\r\nHost: " + Env::kOrigin + "\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string got;
  auto began = std::chrono::steady_clock::now();
  while (got.find(pattern(500)) == std::string::npos && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ASSERT_NE(got.find("X-Cache: HIT"), std::string::npos) << got;
  ASSERT_NE(got.find(pattern(500)), std::string::npos) << got;
  // The header deadline is 30 s, the idle time 300 s.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 40000), 0) << "closed after a hit";
  close(fd);
}

TEST_F(CacheTest, ConditionalRequestsAgainstAFreshCopy) {
  env.startProxy();
  object("c", kOld, pattern(1500));
  get(originUrl("c"));
  struct Case {
    std::vector<std::string> headers;
    int code;
    int originAfter;  // origin requests for /c after this case
  } cases[] = {
      {{"-H", "If-None-Match: \"v1\""}, 304, 1},
      {{"-H", "If-None-Match: W/\"v1\""}, 304, 1},
      {{"-H", "If-None-Match: *"}, 304, 1},
      {{"-H", "If-None-Match: \"x\", \"v1\""}, 304, 1},
      {{"-H", "If-Modified-Since: Tue, 07 Jan 2020 10:00:00 GMT"}, 304, 1},
      {{"-H", "If-Modified-Since: Mon, 06 Jan 2020 10:00:00 GMT"}, 304, 1},
      // Not a date: ignored, the copy is served.
      {{"-H", "If-Modified-Since: yesterday"}, 200, 1},
      // Older than the copy: the origin is asked (with the client's own header).
      {{"-H", "If-Modified-Since: Sun, 05 Jan 2020 10:00:00 GMT"}, 200, 2},
      {{"-H", "If-None-Match: \"other\""}, 200, 3},
  };
  for (const Case& c : cases) {
    Reply r = get(originUrl("c"), c.headers);
    EXPECT_EQ(r.code, c.code) << c.headers[1] << "\n" << r.head;
    if (c.code == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(r.has("ETag: \"v1\"")) << r.head;
    } else {
      EXPECT_EQ(r.body, pattern(1500)) << c.headers[1];
    }
    EXPECT_EQ(originRequests("c"), c.originAfter) << c.headers[1];
  }
}

TEST_F(CacheTest, UnreachableOriginGetsTheStaleCopyWithWarnings) {
  env.startProxy();
  // A copy the origin wants confirmed before each use.
  object("w", std::string(kOld) + "Cache-Control: no-cache\n", "warm\n");
  get(originUrl("w"));
  for (netns::Process& p : env.others) p.stop();
  ASSERT_TRUE(vc::waitFor([&] { return !env.peerCanConnect(Env::kCachePort); }));
  Reply r = get(originUrl("w"));
  EXPECT_EQ(r.code, 200) << r.head;
  EXPECT_EQ(r.body, "warm\n");
  EXPECT_TRUE(r.has("Warning: 110 Response is stale")) << r.head;
  EXPECT_TRUE(r.has("Warning: 111 Revalidation failed")) << r.head;
  // Without a copy the client hears the error.
  EXPECT_EQ(get(originUrl("never")).code, 504);
}

TEST_F(CacheTest, ClearCommandEmptiesTheCacheAndStatusCounts) {
  env.startProxy();
  object("k", kOld, pattern(2048));
  get(originUrl("k"));
  EXPECT_TRUE(get(originUrl("k")).hit());
  std::string st = status();
  EXPECT_NE(st.find("0x80 u32 = 1"), std::string::npos) << st;   // 128 hits
  EXPECT_NE(st.find("0x81 u32 = 1"), std::string::npos) << st;   // 129 misses
  EXPECT_NE(st.find("0x100 u32 = 1"), std::string::npos) << st;  // 256 stored
  EXPECT_NE(st.find("0x6f u32 = "), std::string::npos) << st;    // 111 total size
  EXPECT_NE(st.find("0x14 u32 = 1"), std::string::npos) << st;   // running with a cache
  int rc = 0;
  env.zcon({"96,1", "2"}, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(get(originUrl("k")).hit());
  EXPECT_EQ(originRequests("k"), 2);
}

class NginxCacheTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!env.startNginx()) GTEST_SKIP() << "needs nginx and openssl";
    env.startProxy();
  }
  // A static file last changed long ago: fresh by the Last-Modified rule.
  std::string oldFile(const std::string& name, const std::string& body) {
    std::string path = env.www + "/srv/" + name;
    vc::writeText(path, body);
    utimbuf t{1577836800, 1577836800};
    utime(path.c_str(), &t);
    return std::string("http://") + Env::kOrigin + "/srv/" + name;
  }
  int nginxRequests(const std::string& path) {
    std::istringstream in(vc::readText(env.nginxLog));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find("GET " + path + " ") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(NginxCacheTest, RangesAreServedFromTheCopy) {
  std::string body = pattern(50000);
  std::string url = oldFile("r.bin", body);
  Reply first = get(url);
  ASSERT_EQ(first.body, body);
  struct Case {
    const char* range;
    int code;
    std::string contentRange;  // single part
    std::string expect;        // single-part body
  } cases[] = {
      {"0-9", 206, "bytes 0-9/50000", body.substr(0, 10)},
      {"5-5", 206, "bytes 5-5/50000", body.substr(5, 1)},
      {"49990-60000", 206, "bytes 49990-49999/50000", body.substr(49990)},
      {"-7", 206, "bytes 49993-49999/50000", body.substr(49993)},
      {"49000-", 206, "bytes 49000-49999/50000", body.substr(49000)},
      {"60000-70000", 416, "", ""},
  };
  for (const Case& c : cases) {
    Reply r = get(url, {"-r", c.range});
    EXPECT_EQ(r.code, c.code) << c.range << "\n" << r.head;
    if (c.code == 206) {
      EXPECT_TRUE(r.hit()) << c.range;
      EXPECT_TRUE(r.has("Content-range: " + c.contentRange)) << c.range << "\n" << r.head;
      EXPECT_EQ(r.body, c.expect) << c.range;
    }
  }
  // Two ranges: a multipart body, its parts byte-exact.
  Reply m = get(url, {"-r", "0-3,100-104"});
  EXPECT_EQ(m.code, 206);
  EXPECT_TRUE(m.has("multipart/byteranges; boundary=")) << m.head;
  EXPECT_NE(m.body.find("Content-range: bytes 0-3/50000\r\n\r\n" + body.substr(0, 4) + "\r\n--"), std::string::npos)
      << m.body;
  EXPECT_NE(m.body.find("Content-range: bytes 100-104/50000\r\n\r\n" + body.substr(100, 5) + "\r\n--"),
            std::string::npos);
  size_t declared = size_t(atol(m.head.substr(m.head.find("Content-length: ") + 16).c_str()));
  EXPECT_EQ(declared, m.body.size());
  // Seventeen ranges: the whole object.
  std::string many;
  for (int i = 0; i < 17; ++i) many += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
  Reply w = get(url, {"-r", many});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, body);
  EXPECT_EQ(nginxRequests("/srv/r.bin"), 1);
}

TEST_F(NginxCacheTest, NewFileIsRevalidatedWithItsEtag) {
  // Changed just now: never fresh by the Last-Modified rule.
  std::string path = env.www + "/srv/new.txt";
  vc::writeText(path, "version one\n");
  std::string url = std::string("http://") + Env::kOrigin + "/srv/new.txt";
  get(url);
  Reply again = get(url);
  EXPECT_EQ(again.body, "version one\n");
  EXPECT_TRUE(again.hit()) << again.head;
  EXPECT_TRUE(again.has("Age: 0")) << again.head;
  EXPECT_EQ(nginxRequests("/srv/new.txt"), 2);
  // A changed file comes back new and replaces the copy.
  vc::writeText(path, "version two, longer\n");
  Reply changed = get(url);
  EXPECT_EQ(changed.body, "version two, longer\n");
  EXPECT_TRUE(changed.has("X-Cache-Lookup: HIT")) << changed.head;
  Reply after = get(url);
  EXPECT_EQ(after.body, "version two, longer\n");
  EXPECT_TRUE(after.hit());
}

TEST_F(NginxCacheTest, HttpTenClientsAndPipelinedHits) {
  std::string url = oldFile("p.txt", "pipelined\n");
  get(url);
  std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string got = Env::raw(req + req + "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t n = 0;
  for (size_t p = 0; (p = got.find("X-Cache: HIT\r\n", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 3u) << got;
  got = Env::raw("GET " + url + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET " + url + " HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.0 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: Keep-Alive\r\nKeep-Alive: 300\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("pipelined\nHTTP/1.0 200 OK"), std::string::npos) << got;
  EXPECT_EQ(nginxRequests("/srv/p.txt"), 1);
}

// The disk cache in the runtime root's user files.
class DiskCacheTest : public CacheTest {
 protected:
  std::string dir() const { return env.root + "/var/pckg/webcache"; }
  // The set builds the directory tree before it answers.
  void useDisk(int* rc) { env.zcon({"96,1", "set", "bool:13=true", "str:14=webcache"}, rc, 30000); }
};

TEST_F(DiskCacheTest, CopiesSurviveARestart) {
  env.startProxy();
  int rc = 0;
  useDisk(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(vc::waitFor([&] { return vc::readText(dir() + "/.type") == "web-proxy"; })) << env.log();
  object("long", std::string(kOld) + "Cache-Control: max-age=7200\n", pattern(10000));
  object("short", std::string(kOld) + "Cache-Control: max-age=60\n", pattern(100));
  object("expires", std::string(kOld) + "Expires: {now+600}\n", pattern(100));
  object("plain", kOld, pattern(5000));
  for (const char* n : {"long", "short", "expires", "plain"}) get(originUrl(n));
  env.stopProxy();
  env.startProxy();
  // The stored ones are still there; the short-lived ones never were.
  EXPECT_TRUE(get(originUrl("long")).hit()) << env.log();
  EXPECT_TRUE(get(originUrl("plain")).hit());
  EXPECT_FALSE(get(originUrl("short")).hit());
  EXPECT_FALSE(get(originUrl("expires")).hit());
  EXPECT_EQ(originRequests("long"), 1);
  // The version file carries the total.
  std::string v = vc::readText(dir() + "/version");
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v[0], 4);
}

TEST_F(DiskCacheTest, LeftoverTemporaryFileDoesNotBlockItsObject) {
  env.startProxy();
  int rc = 0;
  useDisk(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(vc::waitFor([&] { return vc::readText(dir() + "/.type") == "web-proxy"; }));
  // What a crash in the middle of storing leaves behind.
  std::string hex = Cache::keyHex(string(originUrl("left").c_str())).c_str();
  std::string temp = dir() + "/" + hex.substr(0, 1) + "/" + hex.substr(0, 2) + "/" + hex + "_t";
  vc::writeText(temp, "half");
  utimbuf t{1577836800, 1577836800};
  ASSERT_EQ(utime(temp.c_str(), &t), 0);
  object("left", kOld, pattern(4000));
  get(originUrl("left"));
  EXPECT_TRUE(get(originUrl("left")).hit()) << env.log();
  EXPECT_EQ(access(temp.c_str(), F_OK), -1);
}

// A proxy killed while it writes copies to disk: after the restart every
// stored copy is whole, and the ones cut short are fetched again.
TEST_F(DiskCacheTest, KillWhileStoringKeepsOnlyWholeCopies) {
  env.startProxy();
  int rc = 0;
  useDisk(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(vc::waitFor([&] { return vc::readText(dir() + "/.type") == "web-proxy"; })) << env.log();
  const std::string head = std::string(kOld) + "Cache-Control: max-age=7200\n";
  for (int i = 0; i < 8; ++i) object("done" + std::to_string(i), head, pattern(20000 + i));
  for (int i = 0; i < 4; ++i) {
    object("cut" + std::to_string(i), head, pattern(300000 + i));
    vc::writeText(files + "/cut" + std::to_string(i) + ".slow", "");
  }
  for (int i = 0; i < 8; ++i) ASSERT_EQ(get(originUrl("done" + std::to_string(i))).code, 200);
  std::vector<netns::Process> slow;
  for (int i = 0; i < 4; ++i)
    slow.push_back(netns::spawnIn(0, {netns::findProgram("curl"), "-s", "-m", "20", "-x", "http://127.0.0.1:8080",
                                      "-o", "/dev/null", originUrl("cut" + std::to_string(i))}));
  std::string hex = Cache::keyHex(string(originUrl("cut3").c_str())).c_str();
  std::string temp = dir() + "/" + hex.substr(0, 1) + "/" + hex.substr(0, 2) + "/" + hex + "_t";
  ASSERT_TRUE(vc::waitFor([&] { return access(temp.c_str(), F_OK) == 0; })) << env.log();
  env.proxy.stop();  // SIGKILL in the middle of the transfers
  slow.clear();
  for (int i = 0; i < 4; ++i) unlink((files + "/cut" + std::to_string(i) + ".slow").c_str());

  env.startProxy();
  for (int i = 0; i < 8; ++i) {
    Reply r = get(originUrl("done" + std::to_string(i)));
    EXPECT_TRUE(r.hit()) << i << env.log();
    EXPECT_EQ(r.body, pattern(20000 + i)) << i;
  }
  for (int i = 0; i < 4; ++i) {
    std::string name = "cut" + std::to_string(i);
    Reply r = get(originUrl(name));
    EXPECT_EQ(r.code, 200) << name;
    EXPECT_EQ(r.body, pattern(300000 + i)) << name << " came back cut short";
    EXPECT_EQ(get(originUrl(name)).body, pattern(300000 + i)) << name;
  }
}

TEST_F(DiskCacheTest, CopyRefusedAfterItsTransferIsNotKept) {
  env.startProxy();
  int rc = 0;
  useDisk(&rc);
  ASSERT_EQ(rc, 0);
  object("slow", std::string(kOld) + "Cache-Control: max-age=7200\n", pattern(200000));
  vc::writeText(files + "/slow.slow", "");
  netns::Process curl = netns::spawnIn(0, {netns::findProgram("curl"), "-s", "-m", "20", "-x", "http://127.0.0.1:8080",
                                           "-o", env.root + "/slow.out", originUrl("slow")});
  std::string hex = Cache::keyHex(string(originUrl("slow").c_str())).c_str();
  std::string file = dir() + "/" + hex.substr(0, 1) + "/" + hex.substr(0, 2) + "/" + hex;
  ASSERT_TRUE(vc::waitFor([&] { return access((file + "_t").c_str(), F_OK) == 0; })) << env.log();
  // The limit drops below the object's size while it is still arriving.
  env.zcon({"96,1", "set", "u32:12=1"}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(vc::waitFor([&] { return !curl.running(); }, 10000));
  EXPECT_EQ(vc::readText(env.root + "/slow.out"), pattern(200000));
  EXPECT_EQ(access(file.c_str(), F_OK), -1) << "an object the limit refused stays behind";
  unlink((files + "/slow.slow").c_str());
  EXPECT_FALSE(get(originUrl("slow")).hit());
}

TEST_F(DiskCacheTest, ForeignDirectoriesAreNeverEmptied) {
  env.startProxy();
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {{"notes", "notes.txt"}, {"dotfile", ".hidden"}};
  for (const Case& c : cases) {
    std::string d = env.root + "/var/pckg/" + c.name;
    netns::runWait({"/bin/mkdir", "-p", d});
    vc::writeText(d + "/" + c.file, "mine\n");
    int rc = 0;
    std::string out = env.zcon({"96,1", "set", "bool:13=true", std::string("str:14=") + c.name}, &rc);
    EXPECT_NE(rc, 0) << c.name;
    EXPECT_NE(out.find("cache directory not empty or incompatible format"), std::string::npos) << out;
    EXPECT_EQ(vc::readText(d + "/" + c.file), "mine\n") << c.name;
  }
}

TEST_F(DiskCacheTest, OtherVersionRebuildsTheTree) {
  env.startProxy();
  int rc = 0;
  useDisk(&rc);
  ASSERT_EQ(rc, 0);
  object("o", kOld, pattern(3000));
  get(originUrl("o"));
  ASSERT_TRUE(get(originUrl("o")).hit());
  env.stopProxy();
  std::string v = vc::readText(dir() + "/version");
  ASSERT_EQ(v.size(), 20u);
  v[0] = 3;
  vc::writeText(dir() + "/version", v);
  env.startProxy();
  EXPECT_NE(env.log().find("cache version mismatch, got: 3"), std::string::npos) << env.log();
  EXPECT_FALSE(get(originUrl("o")).hit());
  EXPECT_EQ(vc::readText(dir() + "/version")[0], 4);
}

// After kill -9: the temporary files of stores cut short go, and a version
// file older than the last store has its total counted from the files.
TEST_F(DiskCacheTest, KillLeavesNoTemporaryFilesAndTheTotalIsRecounted) {
  env.startProxy();
  int rc = 0;
  useDisk(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(vc::waitFor([&] { return vc::readText(dir() + "/.type") == "web-proxy"; })) << env.log();
  for (int i = 0; i < 6; ++i) {
    object("kept" + std::to_string(i), kOld, pattern(30000 + 1000 * i));
    get(originUrl("kept" + std::to_string(i)));
    ASSERT_TRUE(get(originUrl("kept" + std::to_string(i))).hit()) << i;
  }
  env.proxy.stop();  // SIGKILL
  // What the stores in flight left, and a version file from before the
  // last stores with their bytes missing from its total.
  std::vector<std::string> temps;
  for (int i = 0; i < 3; ++i) {
    std::string hex = Cache::keyHex(string(originUrl("inflight" + std::to_string(i)).c_str())).c_str();
    temps.push_back(dir() + "/" + hex.substr(0, 1) + "/" + hex.substr(0, 2) + "/" + hex + "_t");
    vc::writeText(temps.back(), pattern(100000));
  }
  std::string v = vc::readText(dir() + "/version");
  ASSERT_EQ(v.size(), 20u);
  uint64_t wrong = 1000;
  memcpy(&v[4], &wrong, 8);
  vc::writeText(dir() + "/version", v);
  utimbuf old{1577836800, 1577836800};
  ASSERT_EQ(utime((dir() + "/version").c_str(), &old), 0);

  env.startProxy();
  for (const std::string& t : temps) EXPECT_EQ(access(t.c_str(), F_OK), -1) << t;
  uint64_t onDisk = 0;
  for (int i = 0; i < 6; ++i) {
    std::string hex = Cache::keyHex(string(originUrl("kept" + std::to_string(i)).c_str())).c_str();
    struct stat st;
    ASSERT_EQ(stat((dir() + "/" + hex.substr(0, 1) + "/" + hex.substr(0, 2) + "/" + hex).c_str(), &st), 0) << i;
    onDisk += uint64_t(st.st_size);
  }
  std::string now = vc::readText(dir() + "/version");
  ASSERT_EQ(now.size(), 20u);
  uint64_t total = 0;
  memcpy(&total, &now[4], 8);
  EXPECT_EQ(total, onDisk) << env.log();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(get(originUrl("kept" + std::to_string(i))).hit()) << i;
}

// A client that leaves in the middle of a cached body ends only its own
// response: the proxy, its other clients and the RAM cache stay.
TEST_F(CacheTest, ClientLeavingDuringACachedBodyEndsOnlyThatResponse) {
  env.startProxy();
  object("big", kOld, pattern(1 << 20));
  ASSERT_EQ(get(originUrl("big")).code, 200);
  ASSERT_TRUE(get(originUrl("big")).hit());
  std::string request = "GET " + originUrl("big") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int round = 0; round < 30; ++round) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "round " << round << env.log();
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    // Leave at once, after part of the body, or with the body pending.
    size_t want = round % 3 == 0 ? 0 : round % 3 == 1 ? 20000 : 200000;
    size_t got = 0;
    char buf[16384];
    while (got < want) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    close(fd);
  }
  Reply r = get(originUrl("big"));
  EXPECT_EQ(r.code, 200) << env.log();
  EXPECT_TRUE(r.hit()) << r.head;
  EXPECT_EQ(r.body.size(), size_t(1) << 20);
  EXPECT_TRUE(env.proxy.running());
  EXPECT_EQ(originRequests("big"), 1);
}

// A body the socket takes only in part (a client with a small window that
// asked twice in one write) is finished from the file, while other
// clients get the same object whole meanwhile, and one leaving mid-body
// ends only its own answer.
TEST_F(CacheTest, SlowClientsAndOthersGetTheSameBodyWhole) {
  env.startProxy();
  // Where two bodies part (short, without printing 100 kB).
  auto differ = [](const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return std::string();
    return "length " + std::to_string(got.size()) + " of " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
  };
  std::string body = pattern(100000);
  object("mid", kOld, body);
  ASSERT_EQ(get(originUrl("mid")).code, 200);
  ASSERT_TRUE(get(originUrl("mid")).hit());
  auto connectSmall = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small segments keep the proxy's send buffer small too.
    int small = 4096, mss = 536;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::string one = "GET " + originUrl("mid") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  int slow = connectSmall();
  std::string two = one + one;
  ASSERT_EQ(send(slow, two.data(), two.size(), MSG_NOSIGNAL), ssize_t(two.size()));
  // Its first bytes are there: the proxy is inside that answer.
  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  for (int i = 0; i < 3; ++i) {
    Reply r = get(originUrl("mid"));
    EXPECT_TRUE(r.hit()) << r.head;
    EXPECT_EQ(differ(r.body, body), "") << "fast client " << i;
    // One that leaves after part of the body.
    int gone = connectSmall();
    ASSERT_EQ(send(gone, one.data(), one.size(), MSG_NOSIGNAL), ssize_t(one.size()));
    char buf[2048];
    pollfd q{gone, POLLIN, 0};
    if (poll(&q, 1, 20000) == 1) {
      EXPECT_GT(recv(gone, buf, sizeof buf, 0), 0);
    }
    close(gone);
  }
  // The slow client reads both answers to their ends.
  std::string got;
  auto began = std::chrono::steady_clock::now();
  auto complete = [&] {
    size_t h1 = got.find("\r\n\r\n");
    if (h1 == std::string::npos) return false;
    size_t h2 = got.find("\r\n\r\n", h1 + 4 + body.size());
    return h2 != std::string::npos && got.size() >= h2 + 4 + body.size();
  };
  while (!complete() && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
    pollfd r{slow, POLLIN, 0};
    if (poll(&r, 1, 1000) != 1) continue;
    char buf[4096];
    ssize_t n = recv(slow, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(slow);
  ASSERT_TRUE(complete()) << got.size() << " bytes\n" << got.substr(0, 300);
  size_t h1 = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(differ(got.substr(h1, body.size()), body), "");
  size_t h2 = got.find("\r\n\r\n", h1 + body.size()) + 4;
  EXPECT_EQ(got.compare(h1 + body.size(), 9, "HTTP/1.1 "), 0) << got.substr(h1 + body.size(), 200);
  EXPECT_EQ(differ(got.substr(h2), body), "");
  EXPECT_TRUE(env.proxy.running());
  EXPECT_EQ(originRequests("mid"), 1);
}

}  // namespace

namespace {

TEST_F(CacheTest, NameThatNoLongerResolvesGetsTheKeptCopy) {
  ASSERT_TRUE(env.startResolver({{"origin.test", Env::kOrigin}}));
  env.startProxy();
  std::string url = "http://origin.test:" + std::to_string(Env::kCachePort) + "/n";
  object("n", std::string(kOld) + "Cache-Control: no-cache\n", "kept\n");
  ASSERT_EQ(get(url).code, 200);
  // The DNS service goes away: the name cannot be resolved any more.
  env.others.back().stop();
  Reply r = get(url);
  EXPECT_EQ(r.code, 200) << r.head << r.body;
  EXPECT_EQ(r.body, "kept\n");
  EXPECT_TRUE(r.has("Warning: 111 Revalidation failed")) << r.head;
  EXPECT_EQ(originRequests("n"), 1);
  // Without a copy the client hears why.
  r = get("http://origin.test:" + std::to_string(Env::kCachePort) + "/other");
  EXPECT_EQ(r.code, 504);
  EXPECT_NE(r.body.find("DNS resolving failed"), std::string::npos) << r.body;
}

TEST_F(DiskCacheTest, HotspotPortAloneRunsTheCache) {
  env.startProxy(false);
  int rc = 0;
  useDisk(&rc);
  ASSERT_EQ(rc, 0);
  // Nothing listens yet: the cache has not started.
  EXPECT_EQ(vc::readText(dir() + "/.type"), "");
  auto hotspot = [&](bool disabled) {
    int st = 0;
    std::string out = env.zcon({"96,2", "set", "u32:1=8081", std::string("bool:STD_DISABLED=") + (disabled ? "true" : "false"),
                                "u32:SYS_POLICY=0x80"}, &st, 30000);
    ASSERT_EQ(st, 0) << out;
  };
  auto starts = [&] {
    std::string log = env.log();
    int n = 0;
    for (size_t at = log.find("void Cache::start()"); at != std::string::npos; at = log.find("void Cache::start()", at + 1)) ++n;
    return n;
  };
  hotspot(false);
  EXPECT_TRUE(vc::waitFor([&] { return vc::readText(dir() + "/.type") == "web-proxy"; })) << env.log();
  // Closing the last listener stops the cache; opening one starts it again.
  hotspot(true);
  ASSERT_TRUE(vc::waitFor([&] { return !vc::canConnect("127.0.0.1", 8081); }));
  hotspot(false);
  EXPECT_TRUE(vc::waitFor([&] { return starts() == 2; })) << env.log();
}

TEST_F(DiskCacheTest, SettingsWithoutACacheDirectoryUseTheDefaultOne) {
  {
    // An enabled disk cache, its directory not named.
    zl::Store store("/zelu/store/velcache/config");
    zl::message rec;
    rec.set(zl::bool_id(1), true);
    rec.set(zl::bool_id(13), true);
    ASSERT_TRUE(store.set(0, rec));
  }
  env.startProxy(false);
  std::string def = env.root + "/var/pckg/web-proxy";
  ASSERT_TRUE(vc::waitFor([&] { return vc::readText(def + "/.type") == "web-proxy"; }, 20000)) << env.log();
  ASSERT_TRUE(vc::waitFor([&] { return vc::canConnect("127.0.0.1", 8080); })) << env.log();
  object("d", kOld, pattern(3000));
  get(originUrl("d"));
  EXPECT_TRUE(get(originUrl("d")).hit()) << env.log();
  EXPECT_EQ(originRequests("d"), 1);
}

}  // namespace
