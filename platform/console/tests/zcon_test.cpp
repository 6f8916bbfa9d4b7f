// zcon: the field parser on its own, and the real zcon against zexample
// started by procman on a temporary runtime root.
#include <gtest/gtest.h>

#include "platform/console/fieldparse.h"
#include "platform/console/printer.h"
#include "platform/console/tests/zcon_fixture.h"
#include "platform/qmsg/keys.h"
#include "tests/support/shell.h"

namespace {

TEST(ZconFields, ParsesEveryTypeAndNesting) {
  zl::message m;
  string err;
  // Inside a msg or an array a comma separates items, so a literal one needs a backslash; the
  // plain str:3 value keeps its comma as text. C++ doubles the backslash, so the parser sees a\,b.
  const char* args[] = {"u32:0xfe0001=5", "str:3=example.com, with comma", "ip:1=10.0.0.1", "ip6:9=::1",
                        "bool:12=true", "raw:16=00ff10", "u64:2=0x100000000", "msg:5={u32:1=2,str:2=a\\,b,msg:3={}}",
                        "str[]:6=a,b\\,c", "u32[]:7=1,2,3", "msg[]:8={u32:1=1},{u32:1=2}", "STD_NAME=named",
                        "u32:STD_FLAGS=7", "raw[]:17="};
  for (const char* a : args) ASSERT_TRUE(zcon::parseField(a, m, err)) << a << ": " << err.c_str();
  EXPECT_EQ(m.get(STD_ID, 0u), 5u);
  EXPECT_STREQ(m.get(zl::string_id(3)).c_str(), "example.com, with comma");
  EXPECT_EQ(m.getIPAddr(zl::be32_id(1)).str(), string("10.0.0.1"));
  EXPECT_TRUE(m.get(zl::bool_id(12), false));
  // 0x100000000 is one more than a u32 can hold; cut to 32 bits it would read back as 0.
  EXPECT_EQ(m.get(zl::u64_id(2), uint64_t(0)), 0x100000000ull);
  ASSERT_EQ(m.get(zl::raw_id(16)).size(), 3u);
  EXPECT_EQ(m.get(zl::raw_id(16))[2], 0x10);
  zl::message inner = m.get(zl::message_id(5));
  EXPECT_EQ(inner.get(zl::u32_id(1), 0u), 2u);
  EXPECT_STREQ(inner.get(zl::string_id(2)).c_str(), "a,b");
  // Tested with has(), as is raw[]:17 below: both are given empty and must still exist as fields.
  EXPECT_TRUE(inner.has(zl::message_id(3)));
  ASSERT_EQ(m.get(zl::string_array_id(6)).size(), 2u);
  EXPECT_STREQ(m.get(zl::string_array_id(6))[1].c_str(), "b,c");
  EXPECT_EQ(m.get(zl::u32_array_id(7)).size(), 3u);
  ASSERT_EQ(m.get(zl::message_array_id(8)).size(), 2u);
  EXPECT_EQ(m.get(zl::message_array_id(8))[1].get(zl::u32_id(1), 0u), 2u);
  EXPECT_STREQ(m.get(STD_NAME).c_str(), "named");
  EXPECT_EQ(m.get(STD_FLAGS, 0u), 7u);
  EXPECT_TRUE(m.has(zl::raw_array_id(17)));

  string text;
  zcon::printJson(m.get(zl::message_id(5)), text);
  EXPECT_STREQ(text.c_str(), "{\"u32:0x1\":2,\"str:0x2\":\"a,b\",\"msg:0x3\":{}}");
}

TEST(ZconFields, RejectsBadFieldsWithAReasonAndLeavesTheMessageAlone) {
  // Several values sit just past a limit: 4294967296 is the u32 maximum plus one, 0x1000000 is one
  // above the largest field number 0xffffff, abc leaves half a byte over, and 1,,2 has an empty
  // element.
  const char* bad[] = {"u32:1=4294967296", "u32:1=-1", "u32:1=", "bool:1=maybe", "ip:1=10.0.0.256", "ip6:1=zz",
                       "raw:1=abc", "raw:1=zz", "int:1=3", "u32:0x1000000=1", "u32:x=1", "nokey=1", "u32:1",
                       "msg:1={u32:1=2", "msg:1=u32:1=2", "msg:1={u32:1=2}x", "u32[]:1=1,,2"};
  for (const char* a : bad) {
    zl::message m;
    // Field 99 is there beforehand, so a size of 1 afterwards shows that a failed parse neither
    // added a field nor cleared the message.
    m.set(zl::u32_id(99), 1u);
    string err;
    EXPECT_FALSE(zcon::parseField(a, m, err)) << a;
    EXPECT_FALSE(err.empty()) << a;
    EXPECT_EQ(m.size(), 1u) << a;
  }
}

// --- end to end --------------------------------------------------------------

TEST_F(ZconE2E, TypedFieldsComeBackReadableAndAsJson) {
  int rc;
  // STD_ID is given first but expected last: fields print in order of their number, and 0xfe0001
  // is the highest here. Single quotes keep the shell away from backslashes, braces and brackets.
  std::string out = zcon("200,1 1 u32:0xfe0001=5 'str:3=example.com' ip:1=10.0.0.1 ip6:9=::1 bool:12=true "
                         "raw:16=00ff 'msg:5={u32:1=2,str:2=a\\,b}' 'u32[]:7=1,2,3'", rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "0x1 ip = 10.0.0.1\n"
            "0x3 str = \"example.com\"\n"
            "0x5 msg = {\n"
            "  0x1 u32 = 2\n"
            "  0x2 str = \"a,b\"\n"
            "}\n"
            "0x7 u32[] = [1, 2, 3]\n"
            "0x9 ip6 = ::1\n"
            "0xc bool = true\n"
            "0x10 raw = 00ff\n"
            "STD_ID u32 = 5\n");
  // The largest u64 must keep all its digits; passed through a double it would end in 616.
  out = zcon("--json 200,1 1 STD_NAME='a \"q\"' u64:2=18446744073709551615 'str[]:4=x,y'", rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "{\"u64:0x2\":18446744073709551615,\"str[]:0x4\":[\"x\",\"y\"],\"str:STD_NAME\":\"a \\\"q\\\"\"}\n");
}

TEST_F(ZconE2E, GetAllFollowsEveryPage) {
  int rc;
  // Twelve objects at five a page take three requests: the replies hold 5, 5 and 2 objects, the
  // first two with cookies 6 and 11. The output must still be one array.
  std::string out = zcon("--json --limit 5 200,1 getall", rc);
  EXPECT_EQ(rc, 0);
  std::string want = "[";
  for (int i = 1; i <= 12; ++i)
    want += std::string(i > 1 ? "," : "") + "{\"u32:STD_ID\":" + std::to_string(i) +
            ",\"str:STD_NAME\":\"entry " + std::to_string(i) + "\"}";
  EXPECT_EQ(out, want + "]\n");
  out = zcon("--limit 5 200,1 getall", rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("STD_ID u32 = 12\nSTD_NAME str = \"entry 12\"\n"), std::string::npos) << out;
  // A cookie that names no object is the service's error.
  out = zcon("200,1 getall STD_COOKIE=99", rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(readAll(dir_ + "/zcon.err").find("zcon: error 0xfe0004 ERR_NOTFOUND: no such position"), std::string::npos);
}

TEST_F(ZconE2E, ErrorsAndBadCommandLines) {
  int rc;
  // Exit code 1 is expected for an error answer, 2 for a command line zcon can't use: a bad value,
  // a bad address or an unknown command.
  zcon("200,7 get", rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(readAll(dir_ + "/zcon.err").find("zcon: error 0xfe0002"), std::string::npos);
  zcon("200,1 get u32:1=x", rc);
  EXPECT_EQ(rc, 2);
  zcon("a,b get", rc);
  EXPECT_EQ(rc, 2);
  zcon("200,1 nosuchcmd", rc);
  EXPECT_EQ(rc, 2);
}

TEST_F(ZconE2E, WatchPrintsNotifications) {
  std::string watchOut = dir_ + "/watch.out", watchErr = dir_ + "/watch.err";
  // Started in the background, so the 0 from system() says nothing about zcon itself. The count of
  // 2 matches the one set and the one add below.
  std::string cmd = "OMBRELIX_ROOT='" + root_ + "' timeout 20 " + bin_ + "/zcon --count 2 --for 15 200,1 watch notify >" +
                    watchOut + " 2>" + watchErr + " &";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Polls for at most 5 seconds (250 times 20 ms). The set must wait for this line, as a notice
  // sent before the watcher has subscribed would not reach it.
  for (int i = 0; i < 250 && readAll(watchErr).find("watching") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(readAll(watchErr).find("zcon: watching code 0xfe000b"), std::string::npos) << readAll(watchErr);
  int rc;
  zcon("200,1 set STD_NAME=renamed u32:1=9", rc);
  EXPECT_EQ(rc, 0);
  std::string out = zcon("200,1 add STD_NAME=added", rc);
  EXPECT_EQ(rc, 0);
  // Id 13 follows the twelve starting objects, so this holds only while nothing else has been
  // added to the same service.
  EXPECT_EQ(out, "STD_ID u32 = 13\n");
  for (int i = 0; i < 250 && readAll(watchOut).find("added") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string w = readAll(watchOut);
  EXPECT_NE(w.find("SYS_CMD u32 = 0xfe000b\n"), std::string::npos) << w;
  EXPECT_NE(w.find("STD_NAME str = \"renamed\""), std::string::npos) << w;
  EXPECT_NE(w.find("STD_NAME str = \"added\""), std::string::npos) << w;
  out = zcon("200,1 get", rc);
  EXPECT_EQ(out, "0x1 u32 = 9\nSTD_NAME str = \"renamed\"\n");
}

// Without OMBRELIX_ROOT, a zcon in <top>/<build>/bin reaches the system
// started on <top>/run/root, as `./ombrelix run` does.
TEST_F(ZconE2E, WithoutARootFindsTheRunRootNextToItsBuild) {
  struct stat st;
  // Command 1 echoes alike on any root, so an answer from a real service 200 could not be told
  // from the right one.
  if (stat("/ram/zlbus/200", &st) == 0) GTEST_SKIP() << "service 200 runs on the real root";
  std::string top = dir_ + "/top";
  // zcon is copied, not linked, so that its own path lies under top; run/root is a link to the
  // root where the service already runs.
  ASSERT_EQ(system(("mkdir -p '" + top + "/build/bin' '" + top + "/run' && ln -s '" + root_ + "' '" + top +
                    "/run/root' && cp '" + bin_ + "/zcon' '" + top + "/build/bin/zcon'").c_str()),
            0);
  auto run = [&](const std::string& env) {
    std::string cmd = env + " timeout 20 '" + top + "/build/bin/zcon' 200,1 1 str:3=hi 2>/dev/null";
    return testsupport::shellOutput(cmd);
  };
  EXPECT_EQ(run("env -u OMBRELIX_ROOT"), "0x3 str = \"hi\"\n");
  // An explicit root is taken as given.
  EXPECT_NE(run("OMBRELIX_ROOT='" + dir_ + "/elsewhere'").find("SYS_ERRNO u32 = 0xfe0002"), std::string::npos);
}

}  // namespace
