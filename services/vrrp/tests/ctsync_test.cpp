// Conntrack sync end to end over the kernel's real connection tracking: a
// master and a backup in two network namespaces joined by a veth pair
// (master 10.53.0.2 on dnsv1, backup 10.53.0.1 on dnsv0, this process's
// namespace). Changes made with `conntrack` on the master must show in the
// backup's table; nftables losses and copies of the sync datagrams and a
// scripted python3 master drive the backup's stash and resynchronisation.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "services/vrrp/tests/ct_tables.h"

namespace {

std::string bin(const char* name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }

class CtsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot() || netns::findProgram("conntrack").empty()) GTEST_SKIP() << "needs root and conntrack";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    // Under the kernel's automatic event mode an entry records events only
    // when it is made while a ctnetlink listener exists anywhere on the host,
    // so an entry made before the master listens would never report its
    // updates and deletes, depending on what else runs on the machine.
    // Events always on in the master's namespace, as on the router.
    ASSERT_TRUE(peer_.inPeer({netns::findProgram("sh"), "-c",
                              "f=/proc/sys/net/netfilter/nf_conntrack_events; ! test -e $f || echo 1 > $f"}));
    dir_ = testing::TempDir() + "ctsync-" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
  }

  // `conntrack <args>` in the master's namespace (or here).
  std::string inMaster(const std::string& args) { return vrrptest::conntrackIn(peer_.holder(), args); }
  std::string inBackup(const std::string& args) { return vrrptest::conntrackIn(0, args); }
  bool masterDo(const std::string& args) {
    std::vector<std::string> argv = {netns::findProgram("conntrack")};
    std::istringstream in(args);
    for (std::string w; in >> w;) argv.push_back(w);
    return peer_.inPeer(argv);
  }

  std::vector<std::string> masterTable() { return vrrptest::tableIn(peer_.holder()); }
  std::vector<std::string> backupTable() { return vrrptest::tableIn(0); }
  bool tablesMatch(int ms) {
    return testsupport::waitFor([&] { return masterTable() == backupTable(); }, ms);
  }

  void startBackup() {
    backup_ = netns::spawnIn(0, {bin("vrrp_ctsync_peer"), "backup", "dnsv0", "10.53.0.1/24", "10.53.0.2", "100"},
                             backupLog());
  }
  void startMaster() {
    master_ = peer_.run({bin("vrrp_ctsync_peer"), "master", "dnsv1", "10.53.0.2/24", "10.53.0.1", "200"}, masterLog());
  }
  bool synced() {
    return testsupport::waitFor(
        [&] { return testsupport::readText(backupLog()).find("Initial CTSYNC complete") != std::string::npos; },
        10000);
  }
  // The value of `key=` in the last counters line of a log.
  static long counter(const std::string& log, const std::string& key) {
    std::string text = testsupport::readText(log);
    size_t at = text.rfind("stats ");
    if (at == std::string::npos) return -1;
    size_t k = text.find(" " + key + "=", at);
    if (k == std::string::npos) return -1;
    return atol(text.c_str() + k + key.size() + 2);
  }
  std::string backupLog() const { return dir_ + "/backup.log"; }
  std::string masterLog() const { return dir_ + "/master.log"; }

  netns::PeerNetns peer_;
  netns::Process master_, backup_;
  std::string dir_;
};

TEST_F(CtsyncTest, BackupTableFollowsInsertUpdateDelete) {
  // Present before the master starts: they travel in the initial dump.
  ASSERT_TRUE(masterDo("-I -p tcp -s 10.1.0.1 -d 10.2.0.1 --sport 1000 --dport 80 --state ESTABLISHED -t 300 -u ASSURED"));
  ASSERT_TRUE(masterDo("-I -p udp -s fd00::1 -d fd00::2 --sport 53 --dport 5353 -t 200"));
  startBackup();
  startMaster();
  ASSERT_TRUE(synced()) << testsupport::readText(masterLog());
  ASSERT_TRUE(tablesMatch(5000));
  ASSERT_EQ(backupTable().size(), 2u);

  struct Step {
    const char* args;
    size_t entries;
  } steps[] = {
      {"-I -p udp -s 10.1.0.5 -d 10.2.0.5 --sport 53 --dport 5353 -t 250", 3},
      {"-I -p tcp -s 10.1.0.6 -d 10.2.0.6 --sport 1006 --dport 22 --state SYN_SENT -t 260 -m 5", 4},
      {"-I -p icmp -s 10.1.0.7 -d 10.2.0.7 --icmp-type 8 --icmp-code 0 --icmp-id 77 -t 230", 5},
      {"-I -p tcp -s 10.1.0.8 -d 10.2.0.8 --sport 1008 --dport 443 --state ESTABLISHED -t 300 -u SEEN_REPLY,ASSURED "
       "-r 10.2.0.8 -q 192.0.2.8 --reply-port-src 443 --reply-port-dst 61000",
       6},
      {"-U -p tcp -s 10.1.0.6 -m 9", 6},
      {"-U -p tcp -s 10.1.0.1 --state TIME_WAIT", 6},
      {"-D -p udp -s 10.1.0.5", 5},
      {"-D -p udp -s fd00::1", 4},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(masterDo(s.args)) << s.args;
    EXPECT_TRUE(tablesMatch(5000)) << s.args << "\n" << inBackup("-L");
    EXPECT_EQ(backupTable().size(), s.entries) << s.args;
  }
  // The translated connection keeps its mapping on the backup.
  EXPECT_NE(inBackup("-L -p tcp -s 10.1.0.8").find("dst=192.0.2.8"), std::string::npos);
  EXPECT_NE(inBackup("-L -p tcp -s 10.1.0.8").find("[ASSURED]"), std::string::npos);
}

TEST_F(CtsyncTest, EntryAlreadyOnTheBackupIsReplaced) {
  // The backup already tracks the connection with other data: the create
  // fails with EEXIST and is replaced by a delete and a second create.
  ASSERT_TRUE(netns::runWait({netns::findProgram("conntrack"), "-I", "-p", "udp", "-s", "10.1.1.1", "-d", "10.2.1.1",
                              "--sport", "40", "--dport", "41", "-t", "100", "-m", "1"}));
  ASSERT_TRUE(masterDo("-I -p udp -s 10.1.1.1 -d 10.2.1.1 --sport 40 --dport 41 -t 100 -m 2"));
  startBackup();
  startMaster();
  ASSERT_TRUE(synced());
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return inBackup("-L -p udp -s 10.1.1.1").find("mark=2") != std::string::npos; }, 5000))
      << inBackup("-L");
  EXPECT_TRUE(testsupport::waitFor([&] { return counter(backupLog(), "created") == 1; }, 3000));
  EXPECT_EQ(testsupport::readText(backupLog()).find("errors=17"), std::string::npos);
}

TEST_F(CtsyncTest, LostAndDuplicatedDatagramsAreRepaired) {
  if (netns::findProgram("nft").empty()) GTEST_SKIP() << "needs nft";
  // One sync datagram in eight dropped on the backup's way in (a drop on
  // the master's way out would only be a failed send, tried again), one in
  // eight sent twice on the master's way out.
  std::string nft = netns::findProgram("nft");
  ASSERT_TRUE(netns::runWait({nft, "add table ip t"}));
  ASSERT_TRUE(netns::runWait({nft, "add chain ip t i { type filter hook input priority 0; }"}));
  ASSERT_TRUE(netns::runWait({nft, "add rule ip t i udp dport 8275 numgen random mod 8 0 drop"}));
  ASSERT_TRUE(peer_.inPeer({nft, "add table ip t"}));
  ASSERT_TRUE(peer_.inPeer({nft, "add chain ip t o { type filter hook output priority 0; }"}));
  ASSERT_TRUE(peer_.inPeer({nft, "add rule ip t o udp dport 8275 numgen random mod 8 1 dup to 10.53.0.1 device dnsv1"}));
  startBackup();
  startMaster();
  ASSERT_TRUE(synced());
  netns::Process fill = peer_.run({bin("vrrp_ctsync_peer"), "fill", "3000", "7"});
  EXPECT_TRUE(testsupport::waitFor([&] { return atoi(inBackup("-C").c_str()) >= 3000; }, 20000))
      << inBackup("-C") << testsupport::readText(backupLog());
  // The repair went through the stash or the negative acknowledgement.
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return counter(backupLog(), "ooo") + counter(backupLog(), "lost") > 0; }, 3000));
  EXPECT_TRUE(tablesMatch(5000));
}

TEST_F(CtsyncTest, ScriptedMasterDrivesStashAndResync) {
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "needs python3";
  startBackup();
  std::string script = std::string(OMB_SOURCE_DIR) + "/services/vrrp/tests/peers/ctsync_script.py";
  netns::Process p = peer_.run({py, script, "10.53.0.2", "10.53.0.1"}, dir_ + "/script.log");
  int status = -1;
  ASSERT_TRUE(testsupport::waitFor([&] { return waitpid(p.pid(), &status, WNOHANG) == p.pid(); }, 25000));
  p.release();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::readText(dir_ + "/script.log");
  std::string table = inBackup("-L -p udp");
  for (int n : {2, 3, 4, 5, 11}) {
    EXPECT_NE(table.find("src=10.99.0." + std::to_string(n) + " "), std::string::npos) << n << "\n" << table;
  }
  for (int n : {6, 8, 9, 10, 12}) {
    EXPECT_EQ(table.find("src=10.99.0." + std::to_string(n) + " "), std::string::npos) << n << "\n" << table;
  }
  EXPECT_GE(counter(backupLog(), "bad"), 1);
}

TEST_F(CtsyncTest, ControlRecordsAreNeitherRenumberedNorMultiplied) {
  // An unanswered end of the initial synchronisation is sent again with its
  // own number. A backup out of step answers every record in flight with the
  // same negative acknowledgement; the master must not answer each with a
  // new resynchronisation point (each would throw the backup out of step
  // again).
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "needs python3";
  startMaster();
  std::string script = std::string(OMB_SOURCE_DIR) + "/services/vrrp/tests/peers/ctsync_script.py";
  netns::Process p = netns::spawnIn(0, {py, script, "--backup", "10.53.0.1", "10.53.0.2"}, dir_ + "/script.log");
  int status = -1;
  ASSERT_TRUE(testsupport::waitFor([&] { return waitpid(p.pid(), &status, WNOHANG) == p.pid(); }, 20000));
  p.release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::readText(dir_ + "/script.log");
}

TEST_F(CtsyncTest, PollDoesNotUseUpTheNextNumber) {
  // With a silent backup the window fills and the master polls. The poll
  // names the next number but carries no data: the next data record must
  // carry that number, or the backup sees a gap after every poll.
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "needs python3";
  startMaster();
  std::string script = std::string(OMB_SOURCE_DIR) + "/services/vrrp/tests/peers/ctsync_script.py";
  std::string log = dir_ + "/script.log";
  netns::Process p = netns::spawnIn(0, {py, script, "--poll", "10.53.0.1", "10.53.0.2"}, log);
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return testsupport::readText(log).find("in step") != std::string::npos; }, 10000));
  netns::Process fill = peer_.run({bin("vrrp_ctsync_peer"), "fill", "5000", "8"});
  int status = -1;
  ASSERT_TRUE(testsupport::waitFor([&] { return waitpid(p.pid(), &status, WNOHANG) == p.pid(); }, 25000));
  p.release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::readText(log);
}

TEST_F(CtsyncTest, FloodFromOtherAddressesChangesNothing) {
  // Thirty addresses beside the master's send well-formed records for
  // entries of their own, greetings, negative acknowledgements, damaged,
  // oversized and random datagrams. The backup takes none of their entries
  // and keeps following its master through the flood.
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "needs python3";
  std::vector<std::string> flood = {py, std::string(OMB_SOURCE_DIR) + "/services/vrrp/tests/peers/ctsync_flood.py",
                                    "10.53.0.1", "4"};
  std::string ip = netns::findProgram("ip");
  for (int i = 100; i < 130; ++i) {
    std::string a = "10.53.0." + std::to_string(i);
    ASSERT_TRUE(peer_.inPeer({ip, "addr", "add", a + "/24", "dev", "dnsv1"}));
    flood.push_back(a);
  }
  startBackup();
  startMaster();
  ASSERT_TRUE(synced());
  std::string log = dir_ + "/flood.log";
  netns::Process f = peer_.run(flood, log);
  netns::Process fill = peer_.run({bin("vrrp_ctsync_peer"), "fill", "2000", "11"});
  int status = -1;
  ASSERT_TRUE(testsupport::waitFor([&] { return waitpid(f.pid(), &status, WNOHANG) == f.pid(); }, 20000));
  f.release();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::readText(log);
  EXPECT_GT(atol(testsupport::readText(log).c_str()), 1000) << testsupport::readText(log);
  EXPECT_TRUE(backup_.running()) << testsupport::readText(backupLog());
  EXPECT_TRUE(testsupport::waitFor([&] { return atoi(inBackup("-C").c_str()) >= 2000; }, 20000))
      << inBackup("-C") << testsupport::readText(backupLog());
  EXPECT_TRUE(tablesMatch(5000));
  EXPECT_EQ(inBackup("-L -p udp").find("src=10.98."), std::string::npos);
}

TEST_F(CtsyncTest, LargeTableTravelsInTheInitialDump) {
  const int kEntries = 100000;
  netns::Process fill = peer_.run({bin("vrrp_ctsync_peer"), "fill", std::to_string(kEntries), "9"});
  ASSERT_TRUE(testsupport::waitFor([&] { return atoi(inMaster("-C").c_str()) >= kEntries; }, 60000));
  startBackup();
  startMaster();
  EXPECT_TRUE(testsupport::waitFor([&] { return atoi(inBackup("-C").c_str()) >= kEntries; }, 60000))
      << inBackup("-C") << testsupport::readText(masterLog());
  EXPECT_EQ(counter(masterLog(), "table"), kEntries);
}

}  // namespace
