// The start command's checks and the stop and poll errors, through zcon.
#include "services/fetch/tests/fetch_env.h"

namespace {

TEST(FetchArgs, StartChecksRefuseWithTheirTexts) {
  ft::Env env;
  if (!env.setUp(false)) GTEST_SKIP() << "needs root and network namespaces";
  env.startFetch();
  struct Case {
    std::vector<std::string> fields;
    std::string error;
  } cases[] = {
      {{"str:11=ftp://192.0.2.1/f", "u32:4=0"}, "Conflicting modes provided in URI and parameter"},
      {{"str:11=ftp://u@192.0.2.1/f", "str:6=v"}, "Conflicting usernames provided in URI and parameter"},
      {{"str:11=ftp://u:p@192.0.2.1/f", "str:7=q"}, "Conflicting passwords provided in URI and parameter"},
      {{"str:11=http://a.example/f", "str:8=b.example"}, "Conflicting hostnames provided in URI and parameter"},
      {{"u32:4=0", "str:8=192.0.2.1"}, "Please specify server IP address to 'address' parameter instead of 'host'"},
      {{"str:11=http://192.0.2.1/f", "str:22=/g"}, "Conflicting remote paths provided in URI and parameter"},
      {{"str:11=http://192.0.2.1:8080/f", "u32:3=81"}, "Conflicting ports provided in URI and parameter"},
      {{"str:11=http://192.0.2.1/f", "ip:2=192.0.2.9"}, "Conflicting IP addresses provided in URI and parameter"},
      {{"str:11=ftp://192.0.2.1/f", "bool:5=true", "u32:21=2"}, "'output' option can only be used for download"},
      {{"str:11=http://192.0.2.1/f", "u32:21=1", "bool:9=true"}, "please use 'output' option"},
      {{"str:11=http://192.0.2.1/f", "bool:5=true"}, "only [s]ftp modes support upload"},
      {{"str:22=/f", "ip:2=192.0.2.1"}, "Mode not specified"},
      {{"u32:4=0"}, "Please provide IP address or host"},
      {{"str:11=ftp://192.0.2.1/f", "ip:19=192.0.2.7"}, "only http[s]/sftp supports src-address"},
      {{"str:11=ftp://192.0.2.1/f", "u32:21=3"}, "only http[s] support output with headers"},
      {{"str:11=http://192.0.2.1/f", "u32:13=1"},
       "certificate and check-certificate parameters are allowed only in HTTPS mode"},
      {{"str:11=tftp://192.0.2.1/f", "msg:1={ip:0xfeff20=192.0.2.1,u32:0xfeff22=3}"},
       "tftp doesn't support link local interface"},
      {{"str:11=gopher://192.0.2.1/f"}, "Unknown scheme"},
      {{"str:11=http://192.0.2.1/f", "str[]:24=NoColonHere"}, "invalid http-header-field, does not contain colon"},
      {{"str:11=http://192.0.2.1/f", "u32:28=2"}, "Unknown content encoding provided"},
      {{"str:11=http://192.0.2.1/f", "str[]:24=X-A:1\r\nX-Injected: 2"}, "invalid http-header-field"},
      // A URL that does not parse says what is wrong with it.
      {{"str:11=http://192.0.2.1:99999/x"}, "invalid URL: port out of range (1-65535)"},
      {{"str:11=http://192.0.2.1:99999/x", "u32:4=0"}, "invalid URL: port out of range (1-65535)"},
      {{"str:11=http://host.example/a b"}, "invalid URL: space or control character in the URL"},
      {{"str:11=http//host.example/x"}, "invalid URL: no :// after the scheme"},
      {{"str:11=http://[fd00::1/x"}, "invalid URL: no ] after the IPv6 address"},
      {{"str:11=ftp://u%zz@host.example/x"}, "invalid URL: broken %-escape in the user name"},
  };
  for (const Case& c : cases) {
    ft::Reply r;
    EXPECT_EQ(env.start(c.fields, &r), 0u) << c.fields[0];
    EXPECT_EQ(r.errstr(), c.error) << c.fields[0] << " " << (c.fields.size() > 1 ? c.fields[1] : "") << "\n"
                                   << r.text;
  }
  // Command 5 needs a descriptor.
  ft::Reply r;
  env.start({"str:11=http://192.0.2.1/f"}, &r, "5");
  EXPECT_EQ(r.errstr(), "stream needs fd") << r.text;

  // Stop and poll.
  r = env.zcon({"160", "2"});
  EXPECT_EQ(r.errstr(), "id field missing");
  EXPECT_NE(r.text.find("0xfe0005"), std::string::npos) << r.text;
  r = env.zcon({"160", "3"});
  EXPECT_EQ(r.errstr(), "no id");
  r = env.poll(7);
  EXPECT_NE(r.text.find("ERR_NOTFOUND"), std::string::npos) << r.text;
  r = env.stop(7);
  EXPECT_NE(r.text.find("ERR_NOTFOUND"), std::string::npos) << r.text;
  r = env.zcon({"160", "9"});
  EXPECT_NE(r.text.find("ERR_NOTIMP"), std::string::npos) << r.text;
  // Commands 4 to 6 are the system's own.
  r = env.zcon({"160", "6", "str:11=http://192.0.2.1/f", "u32:SYS_POLICY=0x7fffffff"});
  EXPECT_NE(r.text.find("0xfe0009"), std::string::npos) << r.text;
}

TEST(FetchArgs, DeviceModeGatesCommandOne) {
  ft::Env env;
  if (!env.setUp(false)) GTEST_SKIP() << "needs root and network namespaces";
  ft::sh("mkdir -p " + env.root + "/ram");
  std::string mode(20, '\1');
  mode[1] = 0;
  mode[5] = 0;  // downloads switched off
  ft::writeText(env.root + "/ram/omxmode", mode);
  env.startFetch();
  ft::Reply r;
  EXPECT_EQ(env.start({"str:11=http://192.0.2.1/f"}, &r), 0u);
  EXPECT_TRUE(r.error()) << r.text;
  EXPECT_EQ(r.errstr().empty(), false) << r.text;
}

}  // namespace
