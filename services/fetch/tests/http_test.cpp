// HTTP downloads by the real `fetch` from nginx in the peer namespace,
// compared byte for byte with curl's copy.
#include <dirent.h>
#include <sys/stat.h>

#include "services/fetch/tests/fetch_env.h"

namespace {

const std::string kPeer4 = "http://10.53.0.2";
const std::string kPeer6 = "http://[fd53::2]";

// Names in the file area that are not `keep` (left-over temporary files).
std::vector<std::string> strayFiles(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool known = false;
    for (const std::string& k : keep) known = known || k == n;
    if (!known) out.push_back(n);
  }
  closedir(d);
  return out;
}

class FetchHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    std::string htpasswd = netns::findProgram("htpasswd");
    std::string extra =
        "location /moved { add_header Set-Cookie \"a=1; Path=/\"; add_header Set-Cookie b=2; "
        "return 302 http://example.invalid/new; }\n"
        "location /ssi/ { ssi on; ssi_types *; }\n";
    if (!htpasswd.empty())
      extra += "location /private/ { auth_basic realm; auth_basic_user_file " + env.root + "/htpasswd; }\n";
    if (!env.startNginx(extra)) GTEST_SKIP() << "nginx needed";
    if (!htpasswd.empty()) ft::sh(htpasswd + " -bc " + env.root + "/htpasswd user 's3cret'");
    big = ft::randomBytes(3 << 20, 7);
    ft::writeText(env.www + "/big.bin", big);
    ft::sh("mkdir -p " + env.www + "/private " + env.www + "/ssi");
    ft::writeText(env.www + "/private/secret.txt", "only for user\n");
    ft::writeText(env.www + "/ssi/page.txt", "head <!--# echo var=\"uri\" --> tail\n" + std::string(5000, 'x'));
    env.startFetch();
  }
  ft::Env env;
  std::string big;
};

TEST_F(FetchHttp, DownloadsLikeCurlOverIPv4AndIPv6) {
  struct Case {
    std::string url, local, expectFile;
  } cases[] = {
      {kPeer4 + "/big.bin", "copy4.bin", "copy4.bin"},
      {kPeer6 + "/big.bin", "copy6.bin", "copy6.bin"},
      {kPeer4 + "/big.bin", "sub/dir/", "sub/dir/big.bin"},  // a directory: named after the remote file
      {kPeer4 + "/big.bin", "", "big.bin"},                   // nothing given: the area itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.local);
    std::vector<std::string> f = {"str:11=" + c.url};
    if (!c.local.empty()) f.push_back("str:12=" + c.local);
    ft::Reply r;
    unsigned id = env.start(f, &r);
    ASSERT_NE(id, 0u) << r.text << env.log();
    ft::Reply p = env.waitFinal(id);
    EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
    EXPECT_EQ(p.field("0x15"), "3072") << p.text;  // KiB transferred
    EXPECT_EQ(p.field("0x16"), "3072") << p.text;  // KiB in all
    EXPECT_TRUE(p.has("0x17")) << p.text;
    std::string got = ft::readText(env.area + "/" + c.expectFile);
    EXPECT_TRUE(got == env.curl(c.url)) << got.size();
    if (!netns::findProgram("wget").empty()) {
      EXPECT_TRUE(got == env.wget(c.url)) << "wget";
    }
    EXPECT_TRUE(got == big);
    EXPECT_FALSE(env.stop(id).error());
  }
  EXPECT_TRUE(strayFiles(env.area, {"copy4.bin", "copy6.bin", "sub", "big.bin"}).empty());
  // A stopped task is gone.
  EXPECT_TRUE(env.poll(1).error());
}

// Past 4 GiB: a sparse 5 GiB file, kept nowhere, counted in full.
TEST_F(FetchHttp, FiveGibibytesToNowhereCountPastThirtyTwoBits) {
  ASSERT_TRUE(ft::sh("truncate -s 5G " + env.www + "/sparse.bin"));
  unsigned id = env.start({"str:11=" + kPeer4 + "/sparse.bin", "bool:9=false"});
  ASSERT_NE(id, 0u) << env.log();
  ft::Reply p = env.waitFinal(id, 120000);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
  EXPECT_EQ(p.field("0x15"), "5242880") << p.text;  // KiB
  EXPECT_EQ(p.field("0x16"), "5242880") << p.text;
  env.stop(id);
  EXPECT_TRUE(strayFiles(env.area, {}).empty());
}

TEST_F(FetchHttp, FailedDownloadKeepsTheOldFileAndTellsWhy) {
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/missing", "Fetch failed with status 404"},
      {"/moved",
       "Fetch failed with status 302 (Location: \\\"http://example.invalid/new\\\" Set-cookie: \\\"a=1; Path=/\\\" "
       "Set-cookie: \\\"b=2\\\")"},
      {"/private/secret.txt", "Fetch failed with status 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ft::writeText(env.area + "/keep.txt", "old content\n");
    unsigned id = env.start({"str:11=" + kPeer4 + c.path, "str:12=keep.txt"});
    ASSERT_NE(id, 0u) << env.log();
    ft::Reply p = env.waitFinal(id);
    EXPECT_EQ(p.field("0x14"), "6") << p.text;
    ft::Reply s = env.stop(id);
    EXPECT_EQ(s.errstr(), c.error) << s.text;
    EXPECT_EQ(ft::readText(env.area + "/keep.txt"), "old content\n");
  }
  EXPECT_TRUE(strayFiles(env.area, {"keep.txt"}).empty());
}

TEST_F(FetchHttp, CredentialsOfTheUrlAnswerBasicAuth) {
  if (netns::findProgram("htpasswd").empty()) GTEST_SKIP() << "apache2-utils needed";
  unsigned id = env.start({"str:11=http://user:s3cret@10.53.0.2/private/secret.txt", "str:12=secret.txt"});
  ASSERT_NE(id, 0u) << env.log();
  EXPECT_EQ(env.waitFinal(id).field("0x14"), "5") << env.log();
  EXPECT_EQ(ft::readText(env.area + "/secret.txt"), "only for user\n");
  // The password never reaches the output.
  EXPECT_EQ(env.log().find("s3cret"), std::string::npos);
}

TEST_F(FetchHttp, MemoryOutputsAndChunkedBodies) {
  std::string page = env.curl(kPeer4 + "/ssi/page.txt");
  ASSERT_GT(page.size(), 5000u);
  // Output 2: the content in the poll reply; chunked: no total size.
  unsigned id = env.start({"str:11=" + kPeer4 + "/ssi/page.txt", "u32:21=2"});
  ASSERT_NE(id, 0u) << env.log();
  ft::Reply p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text;
  EXPECT_FALSE(p.has("0x16")) << p.text;
  EXPECT_EQ(p.field("0x18").substr(0, 20), page.substr(0, 20));
  env.stop(id);
  // Output 3: the response headers too.
  id = env.start({"str:11=" + kPeer4 + "/big.bin", "u32:21=3"});
  p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text;
  EXPECT_NE(p.text.find("Content-Length"), std::string::npos) << p.text;
  EXPECT_EQ(p.field("0x15"), "20") << p.text;  // 20480 bytes kept with headers
  env.stop(id);
  // Command 4 answers when done: 128 bytes without a limit given, the
  // error text of a failed response.
  ft::Reply r = env.zcon({"160", "4", "str:11=" + kPeer4 + "/ssi/page.txt"});
  std::string shown = r.field("0x18");  // the line end shows as \n
  EXPECT_EQ(shown.size(), 129u) << r.text;
  EXPECT_EQ(shown.substr(0, 25), "head /ssi/page.txt tail\\n") << r.text;
  r = env.zcon({"160", "4", "str:11=" + kPeer4 + "/ssi/page.txt", "u32:16=4"});
  EXPECT_EQ(r.field("0x18"), "head") << r.text;
  r = env.zcon({"160", "4", "str:11=" + kPeer4 + "/missing"});
  EXPECT_EQ(r.errstr(), "Fetch failed with status 404") << r.text;
}

TEST_F(FetchHttp, LinksCannotLeadOutOfTheFileArea) {
  ft::writeText(env.root + "/outside.txt", "outside\n");
  ASSERT_EQ(symlink((env.root + "/outside.txt").c_str(), (env.area + "/link.txt").c_str()), 0);
  ft::sh("mkdir -p " + env.root + "/outdir");
  ASSERT_EQ(symlink((env.root + "/outdir").c_str(), (env.area + "/out").c_str()), 0);

  unsigned id = env.start({"str:11=" + kPeer4 + "/private/../ssi/page.txt", "str:12=link.txt"});
  ASSERT_NE(id, 0u);
  env.waitFinal(id);
  EXPECT_EQ(ft::readText(env.root + "/outside.txt"), "outside\n");
  struct stat st;
  ASSERT_EQ(lstat((env.area + "/link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  struct Case {
    std::vector<std::string> fields;
    std::string error;
  } cases[] = {
      {{"str:12=out/x.bin"}, "invalid dst-path"},
      {{"str:12=../x.bin"}, "invalid dst-path"},
      {{"str:12=a/../../x.bin"}, "invalid dst-path"},
      {{"str:12=x.bin", "u32:SYS_POLICY=0x210"}, "cannot open file: permission denied"},  // no write right
      {{"str:12=.hidden/x.bin", "u32:SYS_POLICY=0x290"}, "cannot open file: permission denied"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> f = {"str:11=" + kPeer4 + "/big.bin"};
    f.insert(f.end(), c.fields.begin(), c.fields.end());
    ft::Reply r;
    EXPECT_EQ(env.start(f, &r), 0u) << c.fields[0];
    EXPECT_EQ(r.errstr(), c.error) << c.fields[0] << r.text;
  }
  EXPECT_TRUE(strayFiles(env.root + "/outdir", {}).empty());
}

}  // namespace
