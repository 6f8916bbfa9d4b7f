// Block lists: the hosts-file reader, and URL and file lists end to end with
// the real service against the Python HTTP peer (ETag, HEAD, redirects,
// errors), their bus table and the names they block.
#include "core/sstream.h"
#include "services/resolver/blocklist.h"
#include "services/resolver/memlimit.h"
#include "services/resolver/tests/service_env.h"

namespace {

std::vector<std::string> namesOf(const char* text) {
  istringstream in{string(text)};
  std::vector<std::string> out;
  for (;;) {
    string n = readName(in);
    if (n.empty()) break;
    out.push_back(std::string(n.c_str()));
  }
  return out;
}

TEST(ReadName, HostsFilesAndPlainLists) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"0.0.0.0 ads.example\n# comment\n127.0.0.1 localhost\ntracker.example\n",
       {"ads.example", "localhost", "tracker.example"}},
      {"0.0.0.0 a.example # ads\n", {}},
      {"0.0.0.0 a.example b.example\n", {"a.example", "b.example"}},
      {"a.example # note\nb.example\n", {"b.example"}},
      {"   \n\t\n  # indented comment\n  c.example  \n", {"c.example"}},
      {"0.0.0.0 d.example\r\n", {"d.example"}},
      // The last line counts without a line end too.
      {"e.example\nf.example", {"e.example", "f.example"}},
      {"0.0.0.0 g.example", {"g.example"}},
      {"# only a comment without line end", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(namesOf(c.text), c.names) << c.text;
}

// The store counts what its names take on the heap, and an import that would
// go past the bound stops there and says so.
TEST(BlockListStore, CountsItsBytesAndStopsAtTheBound) {
  char dir[] = "/tmp/blocklist-store-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/list";
  std::string text;
  for (unsigned i = 0; i < 2000; ++i) text += "0.0.0.0 tracker" + std::to_string(i) + ".example\n";
  svc::writeText(path, text);
  testing::internal::CaptureStdout();
  {
    BlockListStore store;
    FileBlockListSource* src = new FileBlockListSource(store, 1, string("list"), string());
    store.addSource(src);
    size_t before = heapBytesInUse();
    store.importSource(*src, string(path.c_str()));
    size_t grown = heapBytesInUse() - before;
    EXPECT_EQ(store.nameCount(), 2000u);
    EXPECT_FALSE(src->cutShort);
    if (heapCounterInterposed()) {
      EXPECT_NEAR(double(grown), double(store.bytesHeld()), grown * 0.15);
    }

    size_t bound = store.bytesHeld() / 4;
    store.byteLimit = [bound] { return bound; };
    store.removeSource(1);
    EXPECT_EQ(store.bytesHeld(), 0u);
    src = new FileBlockListSource(store, 1, string("list"), string());
    store.addSource(src);
    store.importSource(*src, string(path.c_str()));
    EXPECT_TRUE(src->cutShort);
    EXPECT_LE(store.bytesHeld(), bound);
    EXPECT_GT(store.nameCount(), 400u);
    EXPECT_LT(store.nameCount(), 600u);
  }
  testing::internal::GetCapturedStdout();
  netns::runWait({"/bin/rm", "-rf", dir});
}

const int kPort = 8081;

class BlockListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    if (!env.startPeer(kPort)) GTEST_SKIP() << "python3 with dnspython needed";
    env.start();
  }
  std::string url(const std::string& path) { return "str:2=http://127.0.0.1:" + std::to_string(kPort) + path; }
  // A resolve of a blocked name answers 0.0.0.0 without any server.
  bool blocked(const std::string& name) {
    return env.zcon({"14", "3", "str:3=" + name}).find("0.0.0.0") != std::string::npos;
  }
  svc::Env env;
};

// The ETag round trip against both HTTP servers: the Python peer and nginx
// (skipped when nginx is not installed).
class EtagServerTest : public BlockListTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    bool up = std::string(GetParam()) == "nginx" ? env.startNginx(kPort) : env.startPeer(kPort);
    if (!up) GTEST_SKIP() << GetParam() << " not available";
    env.start();
  }
};

TEST_P(EtagServerTest, UrlListWithEtagIsKeptOnDiskAndReusedAfterARestart) {
  svc::writeText(env.listPath("list1"), "0.0.0.0 ads.example\n0.0.0.0 Track.Example\nplain.example");
  env.zcon({"14,5", "add", url("/lists/list1")});
  ASSERT_TRUE(svc::waitFor([&] { return env.log().find("name import done") != std::string::npos; })) << env.log();
  EXPECT_TRUE(blocked("ads.example"));
  EXPECT_TRUE(blocked("track.example"));
  EXPECT_TRUE(blocked("PLAIN.example"));
  EXPECT_FALSE(blocked("www.example"));
  std::string entry = env.zcon({"14,5", "getall"});
  EXPECT_NE(entry.find("0x5 u32 = 3"), std::string::npos) << entry;
  EXPECT_NE(entry.find("0x3 str = \"\\\""), std::string::npos) << entry;  // the ETag (quoted)
  EXPECT_EQ(svc::readText(env.root + "/rw/dns-blocklist/1"), svc::readText(env.listPath("list1")));
  EXPECT_EQ(svc::count(env.peerRequests(), "GET /lists/list1"), 1);

  // Same ETag after the restart: imported from the kept file, no download.
  env.stop();
  env.start();
  ASSERT_TRUE(svc::waitFor([&] { return env.log().find("name import done") != std::string::npos; })) << env.log();
  EXPECT_TRUE(blocked("ads.example"));
  EXPECT_EQ(svc::count(env.peerRequests(), "HEAD /lists/list1"), 2);
  EXPECT_EQ(svc::count(env.peerRequests(), "GET /lists/list1"), 1);

  // Removing the list unblocks its names and deletes the kept file.
  env.zcon({"14,5", "remove", "STD_ID=1"});
  EXPECT_FALSE(blocked("ads.example"));
  struct stat st;
  EXPECT_NE(stat((env.root + "/rw/dns-blocklist/1").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, EtagServerTest, ::testing::Values("python", "nginx"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(BlockListTest, TwoListsShareANameAndMovesAreRefused) {
  svc::writeText(env.peerDir + "/a", "x.example\nonly-a.example\n");
  svc::writeText(env.peerDir + "/b", "0.0.0.0 x.example\n");
  env.zcon({"14,5", "add", url("/lists/a")});
  env.zcon({"14,5", "add", url("/lists/b")});
  ASSERT_TRUE(svc::waitFor([&] { return svc::count(env.log(), "name import done") == 2; })) << env.log();
  int st = 0;
  std::string out = env.zcon({"14,5", "move", "STD_ID=2", "STD_NEXTID=1"}, &st);
  EXPECT_NE(out.find("error 0xfe0003"), std::string::npos) << out;
  env.zcon({"14,5", "remove", "STD_ID=1"});
  EXPECT_TRUE(blocked("x.example"));
  EXPECT_FALSE(blocked("only-a.example"));
  env.zcon({"14,5", "remove", "STD_ID=2"});
  EXPECT_FALSE(blocked("x.example"));
}

// The names of the lists take at most the cache size, counted on their own
// (not the process heap): a list cut short at that size says so in its
// status field 7 until an import reads it to the end.
TEST_F(BlockListTest, ListCutShortAtTheSizeSaysSo) {
  netns::runWait({"/bin/mkdir", "-p", env.root + "/flash/rw/disk"});
  std::string text;
  const unsigned n = 5000;
  for (unsigned i = 0; i < n; ++i) text += "0.0.0.0 ad" + std::to_string(i) + ".example\n";
  svc::writeText(env.root + "/flash/rw/disk/big.txt", text);
  int st = -1;
  env.zcon({"14,2", "set", "u32:4=64"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"14,5", "add", "str:1=big.txt"});
  ASSERT_TRUE(svc::waitFor([&] { return env.log().find("name import done") != std::string::npos; })) << env.log();
  EXPECT_NE(env.log().find("adlist error: could not read to the end"), std::string::npos);
  std::string entry = env.zcon({"14,5", "getall"});
  EXPECT_NE(entry.find("0x7 bool = true"), std::string::npos) << entry;
  EXPECT_TRUE(blocked("ad0.example"));
  EXPECT_TRUE(blocked("ad100.example"));
  EXPECT_FALSE(blocked("ad" + std::to_string(n - 1) + ".example"));

  // With room for the whole list a new import reads it to the end.
  env.zcon({"14,2", "set", "u32:4=65536"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"14,5", "remove", "STD_ID=1"});
  env.zcon({"14,5", "add", "str:1=big.txt"});
  ASSERT_TRUE(svc::waitFor([&] { return svc::count(env.log(), "name import done") == 2; })) << env.log();
  entry = env.zcon({"14,5", "getall"});
  EXPECT_NE(entry.find("0x7 bool = false"), std::string::npos) << entry;
  EXPECT_NE(entry.find("0x5 u32 = " + std::to_string(n)), std::string::npos) << entry;
  EXPECT_TRUE(blocked("ad" + std::to_string(n - 1) + ".example"));
}

TEST_F(BlockListTest, RedirectsAreFollowedAtMostFiveTimes) {
  svc::writeText(env.peerDir + "/r", "redirected.example\n");
  env.zcon({"14,5", "add", url("/redirect/4/r")});
  ASSERT_TRUE(svc::waitFor([&] { return env.log().find("name import done") != std::string::npos; })) << env.log();
  EXPECT_TRUE(blocked("redirected.example"));

  env.zcon({"14,5", "add", url("/redirect/5/r")});
  ASSERT_TRUE(svc::waitFor([&] { return env.log().find("too many redirects") != std::string::npos; })) << env.log();
}

TEST_F(BlockListTest, ErrorsAreRetriedAndFileNamesStayInTheUserArea) {
  env.zcon({"14,5", "add", url("/missing")});
  ASSERT_TRUE(svc::waitFor([&] { return env.log().find("http error code: 404") != std::string::npos; }));
  // A file name outside the user-file area is not read.
  svc::writeText(env.root + "/secret", "secret.example\n");
  env.zcon({"14,5", "add", "str:1=../../../secret"});
  ASSERT_TRUE(svc::waitFor([&] { return env.log().find("not a user file") != std::string::npos; })) << env.log();
  EXPECT_FALSE(blocked("secret.example"));
}

}  // namespace
