// bundlewright end to end on a runtime root: the section order, console
// scripts through a console stand-in, programs, files, the log against
// zcon, the wireless pages, gates, and the support file itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/qmsg/lstream.h"
#include "tools/bundlewright/section_table.h"
#include "tools/bundlewright/tests/maker_env.h"

namespace {

using bwt::Env;
using bwt::Section;

// The first test walks this list in step with the decoded sections, so a new section belongs here
// at the exact place where it is written. All 80 names are expected with the wireless package;
// without it wirelessdump and wirelesslog drop out, which leaves 78.
const char* const kAllSections[] = {
    ".debug", ".proc", ".startup", "package", ".profile", ".livetrace", "oops", "backtrace", "log", "resource",
    "instchk", "history", "export", "pci", "usb", "interface", "ethernet", "switch", "dot1x", "address", "port",
    "arp", "ip", "routing", "user", "firewall", "firewall-stats", "bridge", "bridge-controller", "mesh", "queue",
    "queue-packets", "queue-bytes", "queue-stats", "ippool", "certificate", "profile", "neighbor", "cloud", "store",
    "partitions", "file", "ferroplank", "velcachold", "ntp-client", "ptp", "kid-control", "health", "poe-out",
    "glintpad", "hotspot", "kvm", "ups", "ipsec", "address6", "pool6", "neighbor6", "firewall6", "firewall6-stats",
    "dhcp", "dhcp6", "ppp", "bfd", "bgp", "ospf", "rip", "mpls", "pimsm", "igmp-proxy", "wireless", "wirelessdump",
    "wirelesslog", "w60g", "plon", "gps", "lora", "container", "wireguard", "tr069", ".hw_debug"};

// The console stand-in: each script's output is "OUT <script>" written into
// the file the request names.
const char kConsole[] = R"({"service": 48, "rules": [
  {"name": "console", "path": [48], "cmd": 2, "record": true,
   "run": "printf 'OUT %s' \"$F101\" > \"$F102\"", "reply": {}}]})";

TEST(Maker, SectionsInOrderWithAndWithoutWireless) {
  struct Case {
    const char* packages;
    unsigned want;
  };
  for (Case c : {Case{"wireless\n", 80}, Case{"system\n", 78}}) {
    Env env;
    env.put("/zelu/etc/packages", c.packages);
    ASSERT_TRUE(env.fake(48, kConsole));
    ASSERT_EQ(env.make(), 0) << bwt::readText(env.root + "/maker.err");
    int st = -1;
    std::vector<Section> got = env.sections(&st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(got.size(), c.want);
    unsigned i = 0;
    for (const char* name : kAllSections) {
      // Skipped names leave i alone, so i keeps counting decoded sections while name runs through
      // the full list. The expected count of 78 doubles as the sign that the package is absent.
      if (c.want == 78 && (std::string(name) == "wirelessdump" || std::string(name) == "wirelesslog")) continue;
      EXPECT_EQ(got[i].name, name) << i;
      EXPECT_FALSE(got[i].truncated) << name;
      ++i;
    }
    // One progress dot per section.
    EXPECT_EQ(bwt::readText(env.root + "/maker.out"), std::string(c.want, '.') + "\n");
    // Scripts ran through the console, one request each, in order.
    EXPECT_EQ(Env::find(got, "address")->content, "OUT /ip address print detail\n");
    EXPECT_EQ(Env::find(got, "ip")->content, "IP SETTINGS\nOUT /ip settings print\nIP DNS\nOUT /ip dns print\n/ip dns static print\n");
    // Temporary files are gone.
    EXPECT_EQ(bwt::shellOutput("ls " + env.root + "/ram | grep -c '^tmp'"), "0\n");
    struct stat sb;
    // lstat looks at the name itself, so a symbolic link in its place would show the link's own
    // mode and not pass as a 0600 file.
    ASSERT_EQ(lstat((env.root + "/out/diagout.dqv").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

TEST(Maker, ConsoleScriptsPrintNoSecrets) {
  const char* const words[] = {"password", "passwords", "secret", "secrets", "key", "keys", "pin", "psk", "passphrase", "private"};
  unsigned scripts = 0;
  for (unsigned s = 0; s < bw::kSectionCount; ++s)
    for (unsigned i = 0; i < bw::kSections[s].count; ++i) {
      const bw::Entry& e = bw::kSections[s].entries[i];
      if (e.kind != bw::E_SCRIPT) continue;
      ++scripts;
      std::string text = e.text;
      EXPECT_EQ(text.find("show-sensitive"), std::string::npos) << text;
      std::string word;
      // Splits the script into runs of a to z and compares whole words: print-key gives print and
      // key and fails, monkey passes. The added space ends the last run, which would otherwise
      // never be compared.
      for (char ch : text + " ") {
        if (ch >= 'a' && ch <= 'z') {
          word += ch;
          continue;
        }
        for (const char* w : words) EXPECT_NE(word, w) << bw::kSections[s].name << ": " << text;
        word.clear();
      }
      // A plain print of a table that holds secrets lists chosen columns.
      for (const char* table : {"/ip ipsec installed-sa", "/ip ipsec identity", "/ppp secret", "/interface wireless security",
                                "/interface wireguard", "/lcd print", "/ip hotspot cookie", "/user print"})
        if (text.find(table) != std::string::npos) {
          EXPECT_NE(text.find("proplist="), std::string::npos) << text;
        }
    }
  // Guards the loops above against passing because they found few or no scripts.
  EXPECT_GT(scripts, 250u);
}

TEST(Maker, ConsoleErrorsAndItsLock) {
  Env env;
  // The clock script is refused; the resource script's output is written
  // while the console holds its lock on the file for 2 s after it replied.
  std::string fixture = R"({"service": 48, "rules": [
    {"name": "refused", "path": [48], "cmd": 2, "match": {"str:101": "/system clock print\n"}, "refuse": "no such command"},
    {"name": "held", "path": [48], "cmd": 2, "match": {"str:101": "/system resource print\n"},
     "run": "( flock -x 9; printf 'late output' >&9; : > \"$F102.held\"; sleep 2 ) 9>>\"$F102\" & while [ ! -e \"$F102.held\" ]; do sleep 0.01; done; rm -f \"$F102.held\"",
     "reply": {}},
    {"name": "console", "path": [48], "cmd": 2, "record": true,
     "run": "printf 'OUT %s' \"$F101\" > \"$F102\"", "reply": {}}]})";
  ASSERT_TRUE(env.fake(48, fixture));
  ASSERT_EQ(env.make(), 0);
  std::vector<Section> got = env.sections();
  const Section* res = Env::find(got, "resource");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->content.compare(0, 11, "late output"), 0) << res->content.substr(0, 200);
  // A refused script leaves an ERROR line under its heading, and the scripts after it still run.
  EXPECT_NE(res->content.find("\nCLOCK\nERROR: no such command\n\nIRQs\nOUT /system resource irq print\n\nMEMORY\n"),
            std::string::npos)
      << res->content.substr(0, 300);
  EXPECT_NE(res->content.find("MemTotal:"), std::string::npos);
  EXPECT_NE(res->content.find("\nCPU\n"), std::string::npos);
}

// The lock is held for 6 s against a limit of 1.5 s. The locked script must cost only its own
// section: address reports the timeout, and arp, written later, has its normal output.
TEST(Maker, ConsoleLockWaitIsBounded) {
  Env env;
  std::string fixture = R"({"service": 48, "rules": [
    {"name": "held", "path": [48], "cmd": 2, "match": {"str:101": "/ip address print detail\n"},
     "run": "( flock -x 9; : > \"$F102.held\"; sleep 6 ) 9>>\"$F102\" & while [ ! -e \"$F102.held\" ]; do sleep 0.01; done; rm -f \"$F102.held\"",
     "reply": {}},
    {"name": "console", "path": [48], "cmd": 2, "run": "printf 'OUT %s' \"$F101\" > \"$F102\"", "reply": {}}]})";
  ASSERT_TRUE(env.fake(48, fixture));
  ASSERT_EQ(env.make("BUNDLEWRIGHT_TIMEOUT_MS=1500"), 0);
  std::vector<Section> got = env.sections();
  EXPECT_EQ(Env::find(got, "address")->content, "ERROR: timed out\n");
  EXPECT_EQ(Env::find(got, "arp")->content, "OUT /ip arp print detail\n");
}

// vintrel execs sleep, so the pid it wrote stays the pid of the hanging process. drosk lists its
// own descriptors and drops 255, which bash keeps open on the script file it is running.
TEST(Maker, ProgramsStubsAndTimeouts) {
  Env env;
  // .debug: a program that hangs; .proc: one that lists its descriptors;
  // package: one that prints its arguments; ups: the dump mode's stand-in.
  env.stub("/bin/vintrel", "#!/bin/sh\necho $$ >> \"$OMBRELIX_ROOT/vintrel.pids\"\nexec sleep 30\n");
  env.stub("/bin/drosk",
           "#!/bin/bash\nls /proc/$$/fd > \"$OMBRELIX_ROOT/fds\"\ngrep -vx 255 \"$OMBRELIX_ROOT/fds\" | sed 's/^/fd /'\n"
           "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo stdin-null\necho \"args $*\"\n");
  env.stub("/zelu/bin/installer", "#!/bin/sh\necho \"installer $*\"\n");
  env.stub("/pckg/ups/zelu/bin/ups", "#!/bin/sh\necho \"ups $*\"\n");
  ASSERT_TRUE(env.fake(48, kConsole));
  // An inherited descriptor that is not close-on-exec must not reach them.
  ASSERT_EQ(env.make("BUNDLEWRIGHT_TIMEOUT_MS=2000", "7>>" + env.root + "/leak"), 0);
  std::vector<Section> got = env.sections();
  EXPECT_EQ(Env::find(got, ".debug")->content, "ERROR: timed out\n");
  EXPECT_EQ(Env::find(got, ".livetrace")->content, "ERROR: timed out\n");
  // Descriptor 7, opened for the maker on its command line, must be absent here, and standard
  // input must be /dev/null so that a program cannot sit waiting for input.
  EXPECT_EQ(Env::find(got, ".proc")->content, "fd 0\nfd 1\nfd 2\nstdin-null\nargs /proc\n");
  EXPECT_EQ(Env::find(got, "package")->content, "installer --show\n");
  EXPECT_NE(Env::find(got, "ups")->content.find("OUT /system ups print detail\nOUT /system ups monitor [find] once\nups --dump\n"),
            std::string::npos)
      << Env::find(got, "ups")->content;
  // Both hanging runs were killed.
  std::istringstream pids(bwt::readText(env.root + "/vintrel.pids"));
  int pid, n = 0;
  while (pids >> pid) {
    // Signal 0 sends nothing and only asks whether the process exists. A killed but unreaped child
    // still counts as existing, so this also requires that it has been reaped.
    EXPECT_NE(kill(pid, 0), 0) << pid;
    ++n;
  }
  // One run each from .debug and .livetrace; without the count an empty pid file would pass.
  EXPECT_EQ(n, 2);
}

}  // namespace
