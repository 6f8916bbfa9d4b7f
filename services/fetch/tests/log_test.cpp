// The fetch tool's log lines, read back from the real logging service's
// memory target: finished, truncated and failed transfers of command 1,
// and no cookie values in the lines.
#include "services/fetch/tests/fetch_env.h"

namespace {

TEST(FetchLog, LinesOfCommandOneCarryNoCookies) {
  ft::Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  netns::Process logsvc = netns::spawnIn(0, {env.bin("logservice")}, env.root + "/logservice.log");
  ASSERT_TRUE(ft::waitFor([&] { return ft::fileExists(env.root + "/ram/zlbus/3"); }));
  std::string extra = "location /moved { add_header Set-Cookie session=SECRET42; return 302 http://example.invalid/new; }\n";
  if (!env.startNginx(extra)) GTEST_SKIP() << "nginx needed";
  ft::writeText(env.www + "/big.bin", ft::randomBytes(100000, 6));
  env.startFetch();

  unsigned a = env.start({"str:11=http://10.53.0.2/big.bin", "u32:21=2"});
  unsigned b = env.start({"str:11=http://10.53.0.2/moved", "u32:21=0"});
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  env.waitFinal(a);
  env.waitFinal(b);
  // The caller gets the cookie; the log does not.
  EXPECT_EQ(env.stop(b).errstr(),
            "Fetch failed with status 302 (Location: \\\"http://example.invalid/new\\\" Set-cookie: \\\"session=SECRET42\\\")");
  ft::Reply r;
  env.start({"str:11=http://10.53.0.2/big.bin", "str:12=../x"}, &r);
  std::string lines;
  ft::waitFor([&] {
    lines = env.zcon({"3,4", "getall"}).text;
    return lines.find("Couldn't start task") != std::string::npos;
  });
  EXPECT_NE(lines.find("Download from 10.53.0.2 FINISHED (truncated at 64512 bytes)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Download from 10.53.0.2 FAILED: Fetch failed with status 302 (Location: "
                       "\\\"http://example.invalid/new\\\")"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Couldn't start task: invalid dst-path"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("SECRET42"), std::string::npos) << lines;
  env.stopFetch();
  netns::runWait({env.bin("zcon"), "3", "shutdown"});
  logsvc.stop();
}

}  // namespace
