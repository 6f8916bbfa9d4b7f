// bundlewright's sources against real peers: the log section against zcon,
// certificates against find/readlink/stat, crash logs, the profiler and
// live-trace requests, wireless pages, gates, and the support file's own
// safety (no link followed, exit 1 on a full file system).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "platform/qmsg/lstream.h"
#include "tools/bundlewright/tests/maker_env.h"

namespace {

using bwt::Env;
using bwt::Section;

// Echoes the script, string 101 of the request, into the file named by string 102, so a section's
// content shows which scripts the maker sent and in what order.
const char kConsole[] = R"({"service": 48, "rules": [
  {"name": "console", "path": [48], "cmd": 2,
   "run": "printf 'OUT %s' \"$F101\" > \"$F102\"", "reply": {}}]})";

// Writes two lines through a real log stream into the log service, waits until zcon can read them
// back, and only then runs the maker. Its log section must equal a listing that Python builds from
// zcon's view of the same tables.
TEST(MakerSources, LogSectionMatchesZconLineByLine) {
  Env env;
  ASSERT_TRUE(env.logservice());
  ASSERT_TRUE(bwt::waitFile(env.root + "/ram/logsocket"));
  std::string zcon = bwt::bin("zcon");
  std::string entries;
  {
    // The stream stays open until the service has the lines, so none wait
    // in its queue when it goes.
    static const unsigned topics[] = {87, 1, 0};
    zl::lstream log(topics);
    log << "first line of the test" << endl;
    log << "second: a, b and c" << endl;
    // Polls about every 100 ms for up to 60 s, looking only for the second line because it was
    // written last. Each round without it flushes the stream again before sleeping.
    time_t deadline = time(nullptr) + 60;
    while (time(nullptr) < deadline) {
      entries = bwt::shellOutput(zcon + " --json 3,4 getall");
      if (entries.find("second: a, b and c") != std::string::npos) break;
      log << flush;
      usleep(100000);
    }
  }
  ASSERT_NE(entries.find("second: a, b and c"), std::string::npos) << entries;
  ASSERT_EQ(env.make(), 0);
  std::vector<Section> got = env.sections();
  const Section* log = Env::find(got, "log");
  ASSERT_TRUE(log);
  // The same lines made from zcon's view of both tables.
  std::string want = bwt::shellOutput(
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
  // The target is relative to hash_sha1, the link's own directory, so it resolves to
  // /var/cm/certs/a.crt inside the root wherever the root lies.
  symlink("../certs/a.crt", (env.root + "/var/cm/hash_sha1/0a1b2c3d.0").c_str());
  ASSERT_EQ(env.make(), 0);
  std::vector<Section> got = env.sections();
  const Section* cert = Env::find(got, "certificate");
  ASSERT_TRUE(cert);
  size_t at = cert->content.find("ON DISK STORE\n");
  ASSERT_NE(at, std::string::npos) << cert->content;
  std::string r = env.root;
  // Paths below hash_sha1 show the link's final target with the root prefix cut off, and stat -L
  // gives the target's size, 1234, not the link's own. Everything else, directories included,
  // shows its own size. LC_ALL=C sorts by bytes, so the order does not depend on the machine's
  // locale.
  std::string want = bwt::shellOutput("cd " + r + "/var/cm && find . -mindepth 1 | sed 's|^\\./||' | LC_ALL=C sort |"
                                " while read p; do case $p in hash_sha1/*) t=$(readlink -f \"$p\"); "
                                "printf '%s -> %s - %s\\n' \"$p\" \"${t#" + r + "}\" $(stat -L -c %s \"$p\");; "
                                "*) printf '%s - %s\\n' \"$p\" $(stat -c %s \"$p\");; esac; done");
  EXPECT_EQ(cert->content.substr(at + 14), want);
  EXPECT_NE(want.find("hash_sha1/0a1b2c3d.0 -> /var/cm/certs/a.crt - 1234"), std::string::npos) << want;
}

// The panic logs have a gap at 1, and the listing ends there: panic2 is not shown. Old backtraces
// behave otherwise: the gap from 2 to 8 is passed over and .9 still appears, each file led by two
// newlines. The empty current backtrace adds no text and no version line.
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
  std::string prof = bwt::shellOutput(zcon + " --json 49 0xfa0003 str:1=prof");
  EXPECT_NE(prof.find("\"u32:0x2\":3"), std::string::npos) << prof;
  // JSON numbers are decimal: 0xfe0000 is 16646144, plus 0x11 makes 16646161, and plus 8 makes the
  // 16646152 of the next line.
  EXPECT_NE(prof.find("16646161"), std::string::npos) << prof;  // 0xfe0011
  EXPECT_NE(prof.find("16646152"), std::string::npos) << prof;  // CMD_START
  std::string trace = bwt::shellOutput(zcon + " --json 1 0xfa0003 str:1=trace");
  EXPECT_NE(trace.find("\"u32:0x2\":1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"u32:SYS_CMD\":4"), std::string::npos) << trace;
}

TEST(MakerSources, WirelessPagesAreBounded) {
  struct Case {
    const char* what;
    const char* rules;
    const char* want;
  };
  // The unmatched p1 rule answers the first request. In the first case the requests carry no
  // cookie, then 2, then 3, and the last reply has none, which ends the walk. In the second, page
  // 2 hands back cookie 2 again: b must appear once and the maker must stop. A refusal becomes one
  // error line in the section.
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
    // Puts the rule in front of the closing bracket of the JSON array. Command 2 on the same
    // handler fetches the driver's log, and its empty reply ends that log at once, leaving
    // wirelesslog empty.
    rules.insert(rules.size() - 1, R"(, {"name": "log", "path": [88, 0], "cmd": 2, "reply": {}})");
    ASSERT_TRUE(env.fake(88, std::string(R"({"service": 88, "tables": [{"handler": 0}], "rules": )") + rules + "}"));
    ASSERT_EQ(env.make(), 0) << c.what;
    std::vector<Section> got = env.sections();
    EXPECT_EQ(Env::find(got, "wirelessdump")->content, c.want) << c.what;
    EXPECT_EQ(Env::find(got, "wirelesslog")->content, "") << c.what;
  }
}

// The ups section runs the real `ups --dump` against hidsim stand-ins: each
// model's product line heads its device, every usage of the model is listed,
// the keyboard beside it is left out, and the section holds the dump whole.
TEST(MakerSources, UpsSectionAgainstHidsimModels) {
  struct Case {
    const char* model;  // on /dev/usb/hiddev0 ("" for none)
  };
  const Case cases[] = {{"bx750.model"}, {"smart750.model"}, {""}};
  const std::string models = std::string(OMB_SOURCE_DIR) + "/services/ups/tests/models/";
  const std::string devs = "OMB_KSTUB_DEV='/dev/usb/hiddev0 /dev/usb/hiddev1'";
  for (const Case& c : cases) {
    Env env;
    ASSERT_EQ(symlink(bwt::bin("ups").c_str(), (env.root + "/pckg/ups/zelu/bin/ups").c_str()), 0);
    ASSERT_TRUE(env.fake(48, kConsole));
    std::vector<std::pair<std::string, std::string>> hids;
    if (*c.model) hids.push_back({"/dev/usb/hiddev0", models + c.model});
    hids.push_back({"/dev/usb/hiddev1", models + "keyboard.model"});
    for (size_t i = 0; i < hids.size(); ++i) {
      std::string log = env.root + "/hid" + std::to_string(i) + ".log";
      env.spawn({bwt::bin("hidsim"), "--model", hids[i].second, "--dev", hids[i].first, "--log", log},
                "hid" + std::to_string(i) + ".out");
      ASSERT_TRUE(bwt::waitUntil([&] { return bwt::readText(log).find("serving") != std::string::npos; }))
          << bwt::readText(log);
    }
    ASSERT_EQ(env.make(devs), 0) << bwt::readText(env.root + "/maker.err");
    std::vector<Section> got = env.sections();
    const Section* ups = Env::find(got, "ups");
    ASSERT_TRUE(ups);
    const std::string consoleLines = "OUT /system ups print detail\nOUT /system ups monitor [find] once\n";
    ASSERT_EQ(ups->content.compare(0, consoleLines.size(), consoleLines), 0) << ups->content;
    std::string dump = ups->content.substr(consoleLines.size());
    // The dump as the program prints it on its own.
    int st = -1;
    EXPECT_EQ(dump, bwt::shellOutput("env " + devs + " " + bwt::bin("ups") + " --dump", &st)) << c.model;
    EXPECT_EQ(st, 0);
    if (!*c.model) {
      EXPECT_EQ(dump, "") << dump;
      continue;
    }
    // Against the model file: its product string and every usage it lists.
    std::istringstream model(bwt::readText(models + c.model));
    std::string line;
    size_t usages = 0;
    while (std::getline(model, line)) {
      if (line.compare(0, 9, "string 2 ") == 0) {
        std::string product = line.substr(9);
        product.erase(product.find_last_not_of(' ') + 1);
        EXPECT_EQ(dump.find(std::string(30, '=') + " UPS 0," + product + "\n"), 0u) << dump;
      } else if (line.compare(0, 6, "usage ") == 0) {
        // Reads the hexadecimal code and ignores the rest of the model line. The comma and space
        // in the sought text end the number, so 0x84 is not found inside 0x840.
        unsigned long code = std::stoul(line.substr(6), nullptr, 16);
        char want[32];
        snprintf(want, sizeof want, "usage: 0x%lx, ", code);
        EXPECT_NE(dump.find(want), std::string::npos) << c.model << ": " << want;
        ++usages;
      }
    }
    EXPECT_GT(usages, 0u);
    size_t heads = 0;
    // Counts device headings by the word UPS between spaces, so a model whose product name holds
    // it the same way would count twice.
    for (size_t p = dump.find(" UPS "); p != std::string::npos; p = dump.find(" UPS ", p + 1)) ++heads;
    EXPECT_EQ(heads, 1u) << "the keyboard is no power device\n" << dump;
  }
}

// The wireless driver's log is read until it ends, but never beyond 64 MiB:
// a driver that always has more gets 64 MiB taken (the last page cut), and
// not one request after that.
TEST(MakerSources, WirelessLogStopsAt64MiB) {
  // A page of log lines, 256 KiB and a bit, so the cap falls inside a page.
  std::string page;
  // The odd multiplier, wrapping at 32 bits, gives each line of the page a different station
  // number, so bytes taken from the wrong place in a page do not match by chance.
  for (unsigned i = 0; page.size() < (256u << 10); ++i) {
    char l[64];
    snprintf(l, sizeof l, "wlan1: station %08x associated, signal -%u dBm\n", i * 2654435761u, 40 + i % 50);
    page += l;
  }
  page.resize((256u << 10) + 3, 'x');
  static const char hexd[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(page.size() * 2);
  for (unsigned char ch : page) {
    hex += hexd[ch >> 4];
    hex += hexd[ch & 15];
  }
  Env env;
  env.put("/zelu/etc/packages", "wireless\n");
  ASSERT_TRUE(env.fake(88, R"({"service": 88, "tables": [{"handler": 0}], "rules": [
    {"name": "dump", "path": [88, 0], "cmd": 1, "reply": {}},
    {"name": "log", "path": [88, 0], "cmd": 2, "reply": {"raw:1": ")" + hex + R"("}}]})"));
  // A maker without the cap would read forever: the run is bounded.
  ASSERT_EQ(env.make("timeout -s KILL 240"), 0) << bwt::readText(env.root + "/maker.err");
  const size_t cap = size_t(64) << 20;
  std::vector<Section> got = env.sections();
  const Section* log = Env::find(got, "wirelesslog");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->content.size(), cap);
  // Comparing page by page lets a failure name its offset. The first 255 pages take 66847485
  // bytes, so the last comparison covers 261379, a page less 768 bytes.
  for (size_t off = 0; off < cap; off += page.size()) {
    size_t n = std::min(page.size(), cap - off);
    ASSERT_EQ(log->content.compare(off, n, page, 0, n), 0) << "page at " << off;
  }
  // 256 whole pages are 64 MiB and 768 bytes: the 256th request reaches the
  // cap and is the last one.
  std::string state = bwt::shellOutput(bwt::bin("zcon") + " --json 88 0xfa0003 str:1=log");
  EXPECT_NE(state.find("\"u32:0x2\":256"), std::string::npos) << state.substr(0, 300);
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
  // The memory values sit on the edges: 3071 KiB is one short of 3 MiB and stops the scripts,
  // 10240 runs them but still leaves out the export, and 10241 allows it. So the export needs more
  // than 10 MiB, not 10 MiB exactly.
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
    // The 52 in the index is a byte offset that happens to equal the feature number. Feature words
    // of 4 bytes start at that offset, and feature 52 is 32 + 20, so it falls in word 1 at byte
    // 56. In little-endian order bit 20 lies in that word's third byte, 58, as bit 4, which is
    // 0x10.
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
  EXPECT_EQ(bwt::readText(env.root + "/victim"), "keep");
  // Usage.
  int st = -1;
  std::string usage = bwt::shellOutput(bwt::bin("bundlewright") + " 2>&1", &st);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(usage, " usage: bundlewright <diagout.dqv>\n");
  // Mounting needs root, so for other users the test ends here with only the link and usage parts
  // checked.
  if (geteuid() != 0) return;
  // A file system that fills up: exit 1, and every section with its end
  // marker decodes, the cut one last.
  Env full;
  // Random bytes do not compress, so 300000 of them overflow a 64 KiB file system while .proc is
  // being written, however the sections are packed.
  full.stub("/bin/drosk", "#!/bin/sh\nhead -c 300000 /dev/urandom\n");
  std::string mnt = full.root + "/out";
  // The mount lives in a private namespace and does not reach the host, but it also vanishes with
  // the shell, so the cut file is copied out to the root before the shell ends. The echo reports
  // the maker's status, which cp would otherwise replace.
  std::string cmd = "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=64k none " + mnt +
                    " && OMBRELIX_ROOT=" + full.root + " " + bwt::bin("bundlewright") + " " + mnt +
                    "/diagout.dqv > /dev/null 2>&1; echo rc=$?; cp " + mnt + "/diagout.dqv " + full.root + "/cut.dqv'";
  std::string out = bwt::shellOutput(cmd);
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  std::string dec = bwt::shellOutput("python3 " + bwt::kDecoder + " " + full.root + "/cut.dqv --allow-cut", &st);
  EXPECT_EQ(st, 0) << dec;
  EXPECT_NE(dec.find("\"name\": \".proc\""), std::string::npos) << dec;
  // The cut section is the last line, and the only cut one.
  size_t cuts = 0;
  for (size_t p = dec.find("\"cut\": true"); p != std::string::npos; p = dec.find("\"cut\": true", p + 1)) ++cuts;
  EXPECT_EQ(cuts, 1u);
  // npos is the largest value, so a missing cut mark would satisfy the next comparison; this check
  // rules that out.
  EXPECT_NE(dec.rfind("\"cut\": true"), std::string::npos);
  EXPECT_GT(dec.rfind("\"cut\": true"), dec.rfind("\"cut\": false"));
}

}  // namespace
