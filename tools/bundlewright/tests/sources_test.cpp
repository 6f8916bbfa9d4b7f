// bundlewright's sources against real peers: the log section against zcon,
// certificates against find/readlink/stat, crash logs, the profiler and
// live-trace requests, wireless pages, gates, and the support file's own
// safety (no link followed, exit 1 on a full file system).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/qmsg/lstream.h"
#include "tools/bundlewright/tests/maker_env.h"

namespace {

using bwt::Env;
using bwt::Section;

const char kConsole[] = R"({"service": 48, "rules": [
  {"name": "console", "path": [48], "cmd": 2,
   "run": "printf 'OUT %s' \"$F101\" > \"$F102\"", "reply": {}}]})";

TEST(MakerSources, LogSectionMatchesZconLineByLine) {
  Env env;
  ASSERT_TRUE(env.logservice());
  {
    static const unsigned topics[] = {87, 1, 0};
    zl::lstream log(topics);
    log << "first line of the test" << endl;
    log << "second: a, b and c" << endl;
  }
  std::string zcon = bwt::bin("zcon");
  std::string entries;
  for (int waited = 0; waited < 20000; waited += 50) {
    entries = bwt::shell(zcon + " --json 3,4 getall");
    if (entries.find("second: a, b and c") != std::string::npos) break;
    usleep(50000);
  }
  ASSERT_NE(entries.find("second: a, b and c"), std::string::npos) << entries;
  ASSERT_EQ(env.make(), 0);
  std::vector<Section> got = env.sections();
  const Section* log = Env::find(got, "log");
  ASSERT_TRUE(log);
  // The same lines made from zcon's view of both tables.
  std::string want = bwt::shell(
      zcon + " --json 3,3 getall > " + env.root + "/topics.json; " + zcon + " --json 3,4 getall > " + env.root +
      "/entries.json; python3 -c \"\nimport json,time\n"
      "t={o['u32:STD_ID']:o.get('str:STD_NAME','') for o in json.load(open('" + env.root + "/topics.json'))}\n"
      "print('%-20s %s'%('TIME','MESSAGE'))\n"
      "for e in json.load(open('" + env.root + "/entries.json')):\n"
      "  when=time.strftime('%b/%d/%Y %H:%M:%S',time.gmtime(e.get('u32:0x1',0)))\n"
      "  names=','.join(t[i] for i in e.get('u32[]:0x4',[]) if i in t)\n"
      "  print(('%-20s %-20s %s'%(when,names,e.get('str:0x3','?'*3)))[:255])\n\"");
  EXPECT_EQ(log->content, want);
  EXPECT_NE(log->content.find(" info "), std::string::npos) << log->content;
  EXPECT_NE(log->content.find("second: a, b and c\n"), std::string::npos) << log->content;
}

TEST(MakerSources, CertificatesAgainstFindReadlinkStat) {
  Env env;
  ASSERT_TRUE(env.fake(48, kConsole));
  (void)!system(("mkdir -p " + env.root + "/var/cm/certs " + env.root + "/var/cm/hash_sha1").c_str());
  env.put("/var/cm/certs/a.crt", std::string(1234, 'a'));
  env.put("/var/cm/certs/b.crt", "bb");
  env.put("/var/cm/index", "");
  symlink("../certs/a.crt", (env.root + "/var/cm/hash_sha1/0a1b2c3d.0").c_str());
  ASSERT_EQ(env.make(), 0);
  std::vector<Section> got = env.sections();
  const Section* cert = Env::find(got, "certificate");
  ASSERT_TRUE(cert);
  size_t at = cert->content.find("ON DISK STORE\n");
  ASSERT_NE(at, std::string::npos) << cert->content;
  std::string r = env.root;
  std::string want = bwt::shell("cd " + r + "/var/cm && find . -mindepth 1 | sed 's|^\\./||' | LC_ALL=C sort |"
                                " while read p; do case $p in hash_sha1/*) t=$(readlink -f \"$p\"); "
                                "printf '%s -> %s - %s\\n' \"$p\" \"${t#" + r + "}\" $(stat -L -c %s \"$p\");; "
                                "*) printf '%s - %s\\n' \"$p\" $(stat -c %s \"$p\");; esac; done");
  EXPECT_EQ(cert->content.substr(at + 14), want);
  EXPECT_NE(want.find("hash_sha1/0a1b2c3d.0 -> /var/cm/certs/a.crt - 1234"), std::string::npos) << want;
}

TEST(MakerSources, CrashLogs) {
  Env env;
  env.put("/rw/logs/panic0.log", "panic zero\n");
  env.put("/rw/logs/panic2.log", "panic two\n");
  env.put("/rw/logs/backtrace.log", "");
  env.put("/rw/logs/backtrace.log.1", "older one\n");
  env.put("/rw/logs/backtrace.log.9", "oldest\n");
  ASSERT_EQ(env.make(), 0);
  std::vector<Section> got = env.sections();
  EXPECT_EQ(Env::find(got, "oops")->content, "--- 0\npanic zero\n--- rebooted\n");
  EXPECT_EQ(Env::find(got, "backtrace")->content, "\n\nolder one\n\n\noldest\n");
  // A current backtrace gets its version line.
  Env env2;
  env2.put("/rw/logs/backtrace.log", "now\n");
  ASSERT_EQ(env2.make(), 0);
  std::string bt = Env::find(env2.sections(), "backtrace")->content;
  EXPECT_EQ(bt.compare(0, 14, "---- current v"), 0) << bt;
  EXPECT_EQ(bt.substr(bt.size() - 10), " ----\nnow\n") << bt;
}

TEST(MakerSources, ProfilerAndLiveTraceRequests) {
  Env env;
  ASSERT_TRUE(env.fake(49, R"({"service": 49, "rules": [{"name": "prof", "path": [49], "record": true, "reply": {}}]})"));
  ASSERT_TRUE(env.fake(1, R"({"service": 1, "rules": [{"name": "trace", "path": [1], "record": true, "reply": {}}]})"));
  env.stub("/bin/vintrel", "#!/bin/sh\necho \"trace $*\"\n");
  ASSERT_EQ(env.make(), 0);
  std::vector<Section> got = env.sections();
  EXPECT_EQ(Env::find(got, ".livetrace")->content, "trace -t 1000 -o -x 8\n");
  EXPECT_EQ(Env::find(got, ".debug")->content, "trace -x 64\n");
  std::string zcon = bwt::bin("zcon");
  std::string prof = bwt::shell(zcon + " --json 49 0xfa0003 str:1=prof");
  EXPECT_NE(prof.find("\"u32:0x2\":3"), std::string::npos) << prof;
  EXPECT_NE(prof.find("16646161"), std::string::npos) << prof;  // 0xfe0011
  EXPECT_NE(prof.find("16646152"), std::string::npos) << prof;  // CMD_START
  std::string trace = bwt::shell(zcon + " --json 1 0xfa0003 str:1=trace");
  EXPECT_NE(trace.find("\"u32:0x2\":1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"u32:SYS_CMD\":4"), std::string::npos) << trace;
}

TEST(MakerSources, WirelessPagesAreBounded) {
  struct Case {
    const char* what;
    const char* rules;
    const char* want;
  };
  const Case cases[] = {
      {"three pages",
       R"([{"name": "p3", "path": [88, 0], "cmd": 1, "match": {"u32:STD_COOKIE": 3}, "reply": {"msg[]:STD_LIST": [{"str:1": "c"}]}},
           {"name": "p2", "path": [88, 0], "cmd": 1, "match": {"u32:STD_COOKIE": 2}, "reply": {"msg[]:STD_LIST": [{"str:1": "b"}], "u32:STD_COOKIE": 3}},
           {"name": "p1", "path": [88, 0], "cmd": 1, "reply": {"msg[]:STD_LIST": [{"str:1": "a"}, {"str:1": "a2"}], "u32:STD_COOKIE": 2}}])",
       "a\na2\nb\nc\n"},
      {"a cookie that comes round again",
       R"([{"name": "p2", "path": [88, 0], "cmd": 1, "match": {"u32:STD_COOKIE": 2}, "reply": {"msg[]:STD_LIST": [{"str:1": "b"}], "u32:STD_COOKIE": 2}},
           {"name": "p1", "path": [88, 0], "cmd": 1, "reply": {"msg[]:STD_LIST": [{"str:1": "a"}], "u32:STD_COOKIE": 2}}])",
       "a\nb\n"},
      {"an error",
       R"([{"name": "p1", "path": [88, 0], "cmd": 1, "refuse": "radio busy"}])", "error: radio busy\n"},
  };
  for (const Case& c : cases) {
    Env env;
    env.put("/zelu/etc/packages", "wireless\n");
    std::string rules = c.rules;
    rules.insert(rules.size() - 1, R"(, {"name": "log", "path": [88, 0], "cmd": 2, "reply": {}})");
    ASSERT_TRUE(env.fake(88, std::string(R"({"service": 88, "tables": [{"handler": 0}], "rules": )") + rules + "}"));
    ASSERT_EQ(env.make(), 0) << c.what;
    std::vector<Section> got = env.sections();
    EXPECT_EQ(Env::find(got, "wirelessdump")->content, c.want) << c.what;
    EXPECT_EQ(Env::find(got, "wirelesslog")->content, "") << c.what;
  }
}

TEST(MakerSources, Gates) {
  struct Case {
    const char* what;
    const char* env;
    const char* packages;
    bool feature52;
    // section -> expected content
    std::vector<std::pair<const char*, std::string>> want;
  };
  const Case cases[] = {
      {"little memory", "ZL_FREE_MEMORY_KIB=3071", "", false,
       {{"address", "not enough free memory\n"}, {"export", ""}}},
      {"enough for scripts, not for the export; AUTOLOG set; no packages", "ZL_FREE_MEMORY_KIB=10240 AUTOLOG=1", "",
       false,
       {{"address", "OUT /ip address print detail\n"}, {"export", ""}, {"instchk", ""}, {"container", ""},
        {"tr069", ""}, {"wireless", ""}}},
      {"enough for the export; packages", "ZL_FREE_MEMORY_KIB=10241", "container\ntr069-client\nwifi\n", false,
       {{"export", "OUT /export compact hide-sensitive\n"}, {"instchk", "OUT /system check-installation\n"},
        {"container", "OUT /container print detail\nOUT /container envs print proplist=name\nOUT /container mounts print detail\nOUT /container config print\n"},
        {"tr069", "OUT /tr069-client print proplist=enabled,acs-url,periodic-inform-enabled,periodic-inform-interval,status\n"}}},
  };
  for (const Case& c : cases) {
    Env env;
    env.put("/zelu/etc/packages", c.packages);
    ASSERT_TRUE(env.fake(48, kConsole));
    ASSERT_EQ(env.make(c.env), 0) << c.what;
    std::vector<Section> got = env.sections();
    for (auto& w : c.want) EXPECT_EQ(Env::find(got, w.first)->content, w.second) << c.what << ": " << w.first;
    if (std::string(c.packages).find("wifi") != std::string::npos) {
      std::string wl = Env::find(got, "wireless")->content;
      EXPECT_EQ(wl.compare(0, 15, "INTERFACE WIFI\n"), 0) << wl;
      EXPECT_EQ(wl.find("INTERFACE WIRELESS"), std::string::npos) << wl;
    }
  }
  // Device feature 52 adds the switch's host and VLAN tables.
  for (bool on : {false, true}) {
    Env env;
    ASSERT_TRUE(env.fake(48, kConsole));
    std::string mode(64, '\0');
    mode[0] = 1;
    mode[19] = char(255);
    if (on) mode[52 + 6] = 0x10;  // feature 52 = bit 20 of word 1
    env.put("/ram/omxmode", mode);
    ASSERT_EQ(env.make(), 0);
    std::string sw = Env::find(env.sections(), "switch")->content;
    EXPECT_EQ(sw.find("\nHOST\n") != std::string::npos, on) << sw;
    EXPECT_EQ(sw.find("UNICAST-FDB"), std::string::npos);
  }
}

TEST(MakerSources, SupportFileNeverFollowsALinkAndFullDiskIsExitOne) {
  Env env;
  env.put("/victim", "keep");
  symlink((env.root + "/victim").c_str(), (env.root + "/out/diagout.dqv").c_str());
  EXPECT_EQ(env.make(), 1);
  EXPECT_EQ(bwt::slurp(env.root + "/victim"), "keep");
  // Usage.
  int st = -1;
  std::string usage = bwt::shell(bwt::bin("bundlewright") + " 2>&1", &st);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(usage, " usage: bundlewright <diagout.dqv>\n");
  if (geteuid() != 0) return;
  // A file system that fills up: exit 1, and every section with its end
  // marker decodes, the cut one last.
  Env full;
  full.stub("/bin/drosk", "#!/bin/sh\nhead -c 300000 /dev/urandom\n");
  std::string mnt = full.root + "/out";
  std::string cmd = "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=64k none " + mnt +
                    " && OMBRELIX_ROOT=" + full.root + " " + bwt::bin("bundlewright") + " " + mnt +
                    "/diagout.dqv > /dev/null 2>&1; echo rc=$?; cp " + mnt + "/diagout.dqv " + full.root + "/cut.dqv'";
  std::string out = bwt::shell(cmd);
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  std::string dec = bwt::shell("python3 " + bwt::kDecoder + " " + full.root + "/cut.dqv --allow-cut", &st);
  EXPECT_EQ(st, 0) << dec;
  EXPECT_NE(dec.find("\"name\": \".proc\""), std::string::npos) << dec;
  // The cut section is the last line, and the only cut one.
  size_t cuts = 0;
  for (size_t p = dec.find("\"cut\": true"); p != std::string::npos; p = dec.find("\"cut\": true", p + 1)) ++cuts;
  EXPECT_EQ(cuts, 1u);
  EXPECT_NE(dec.rfind("\"cut\": true"), std::string::npos);
  EXPECT_GT(dec.rfind("\"cut\": true"), dec.rfind("\"cut\": false"));
}

}  // namespace
