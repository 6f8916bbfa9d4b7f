// Channel acquire (command 1) and release (command 2) on [52,1] of the real
// portman, from bus clients with different paths: this test process as
// service 24 with handlers 1, 2 and 15 ([24,1], [24,2], [24,15]), and zcon
// runs (each a program of its own, 0x10000 + pid).
#include <sys/stat.h>
#include <time.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/store.h"
#include "services/portman/tests/portman_env.h"

namespace {

using pmtest::Env;
using pmtest::field;

const zl::string_id F_NAME(1), F_OWNER(2), F_PATH(8);
const zl::u32_array_id F_WANTED(29);
const zl::bool_id F_INUSE(26), F_CONSOLE(21);
const zl::message_array_id F_ENTRIES(32);
const zl::u32_id F_CHANNEL(31);

class Client : public zl::Handler {};

class Acquire : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.setUp({"ttyS0", "ttyS1"})) << env.why; }
  void TearDown() override {
    for (Client* c : clients) {
      if (loop) loop->removeHandler(c->handlerId());
      delete c;
    }
    delete loop;
    unsetenv("ZL_SERVICE");
  }
  // The test process on the bus as service 24 with handlers 1, 2 and 15.
  void joinBus() {
    setenv("OMBRELIX_ROOT", env.root.c_str(), 1);
    setenv("ZL_SERVICE", "24", 1);
    loop = new zl::Looper();
    for (unsigned h : {1u, 2u, 15u}) {
      Client* c = new Client();
      loop->addHandler(h, c);
      clients.push_back(c);
    }
  }
  Client& from(unsigned h) {
    for (Client* c : clients)
      if (c->handlerId() == h) return *c;
    return *clients[0];
  }
  zl::message send(unsigned h, unsigned cmd, unsigned port, const char* owner = nullptr,
                   std::vector<uint32_t> wanted = {}, bool inUse = false) {
    zl::message m;
    vector<uint32_t> to;
    to.push_back(52);
    to.push_back(1);
    m.set(SYS_TO, to);
    m.set(STD_ID, uint32_t(port));
    if (owner) m.set(F_OWNER, owner);
    if (!wanted.empty()) m.set(F_WANTED, vector<uint32_t>(wanted.begin(), wanted.end()));
    if (inUse) m.set(F_INUSE, true);
    return from(h).exchangeCmd(m, cmd, 6000);
  }
  std::string owners(unsigned port) {
    return field(env.zcon({"52,1", "getobj", "u32:STD_ID=" + std::to_string(port)}), "0x2 str");
  }

  Env env;
  zl::Looper* loop = nullptr;
  std::vector<Client*> clients;
};

std::string err(const zl::message& m) { return zl::isError(m) ? zl::getError(m).c_str() : ""; }

TEST_F(Acquire, OwnersPathsAndErrorsAsOneTable) {
  ASSERT_TRUE(env.startPortman()) << env.why;
  joinBus();
  const std::string path0 = env.dev("ttyS0");

  // Channel 0 only without field 29: field 8 is its path, field 32 empty.
  zl::message r = send(1, 1, 1, "UPS");
  ASSERT_EQ(err(r), "");
  EXPECT_EQ(r.get(F_PATH, string()), string(path0.c_str()));
  ASSERT_TRUE(r.has(F_ENTRIES));
  EXPECT_TRUE(r.find(F_ENTRIES)->empty());
  EXPECT_EQ(r.get(F_OWNER, string()), string("UPS"));
  EXPECT_EQ(r.get(F_NAME, string()), string("ttyS0"));

  // The same path again, now naming the channel: one entry, channel 0.
  r = send(1, 1, 1, "UPS", {0});
  ASSERT_EQ(err(r), "");
  ASSERT_EQ(r.find(F_ENTRIES)->size(), 1u);
  const zl::message& e = (*r.find(F_ENTRIES))[0];
  EXPECT_EQ(e.get(F_CHANNEL, 99u), 0u);
  EXPECT_EQ(e.get(F_PATH, string()), string(path0.c_str()));

  struct Row {
    const char* what;
    int client;  // handler of service 24, or 0 = a zcon run
    unsigned cmd, port;
    std::vector<std::string> zfields;
    std::vector<uint32_t> wanted;
    const char* error;
    const char* ownerAfter;  // owners of the port afterwards
  };
  const std::vector<Row> rows = {
      {"another program is refused", 0, 1, 1, {"str:2=remote-access"}, {}, "port's channel is already in use", "\"UPS\""},
      {"another handler's path is another owner", 2, 1, 1, {}, {}, "port's channel is already in use", "\"UPS\""},
      {"a release from another service fails", 0, 2, 1, {}, {}, "port's channel is not acquired by this program",
       "\"UPS\""},
      {"a release from another handler of the service succeeds", 2, 2, 1, {}, {}, "", "\"\""},
      {"then another program gets it", 0, 1, 1, {}, {}, "", "\"*unknown*\""},
      {"a channel that does not exist", 1, 1, 2, {}, {3}, "no such channel", "\"\""},
      {"a port that does not exist", 1, 1, 9, {}, {}, "", nullptr},
  };
  for (const Row& row : rows) {
    std::string got;
    if (row.client) {
      zl::message m = send(unsigned(row.client), row.cmd, row.port, nullptr, row.wanted);
      got = err(m);
      if (row.error == std::string("port's channel is already in use")) {
        EXPECT_EQ(m.get(F_OWNER, string()), string("UPS")) << row.what;
      }
      if (row.port == 9) {
        EXPECT_EQ(m.get(SYS_ERRNO, 0u), ERR_NOTFOUND) << row.what;
      }
    } else {
      std::vector<std::string> args = {"52,1", std::to_string(row.cmd), "u32:STD_ID=" + std::to_string(row.port)};
      args.insert(args.end(), row.zfields.begin(), row.zfields.end());
      std::string out = env.zcon(args);
      std::string text = field(out, "SYS_ERRSTR str");
      got = text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
      if (row.error == std::string("port's channel is already in use")) {
        EXPECT_EQ(field(out, "0x2 str"), "\"UPS\"") << row.what;
      }
    }
    EXPECT_EQ(got, row.error) << row.what;
    if (row.ownerAfter) {
      EXPECT_EQ(owners(row.port), row.ownerAfter) << row.what;
    }
  }

  // A release naming channels 0 and 7 releases 0 and answers the missing one.
  ASSERT_EQ(err(send(1, 1, 2, "UPS")), "");
  EXPECT_EQ(owners(2), "\"UPS\"");
  EXPECT_EQ(err(send(1, 2, 2, nullptr, {0, 7})), "no such channel");
  EXPECT_EQ(owners(2), "\"\"");

  // Commands 1 and 2 need the system's policy bit.
  std::string out = env.zcon({"52,1", "1", "u32:STD_ID=2", "u32:SYS_POLICY=0"});
  EXPECT_EQ(field(out, "SYS_ERRNO u32"), "0xfe0009 ERR_INUSE");
  EXPECT_EQ(owners(2), "\"\"");
}

TEST_F(Acquire, DisconnectReleasesOnlyWhatWasMarkedInUse) {
  ASSERT_TRUE(env.startPortman()) << env.why;
  // zcon ends after its command: its connection goes.
  int rc = -1;
  env.zcon({"52,1", "1", "u32:STD_ID=1", "str:2=remote-access", "bool:26=true"}, &rc);
  ASSERT_EQ(rc, 0);
  env.zcon({"52,1", "1", "u32:STD_ID=2", "str:2=keeper"}, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(pmtest::waitFor([&] { return owners(1) == "\"\""; }, 10000)) << owners(1);
  EXPECT_NE(env.log().find("PortMan::cmdDisconnected owner=remote-access name=ttyS0"), std::string::npos);
  EXPECT_EQ(owners(2), "\"keeper\"");
}

TEST_F(Acquire, ReservedPortTakesOnlyTheSerialConsoleOnce) {
  // A stored port reserved for the serial console.
  setenv("OMBRELIX_ROOT", env.root.c_str(), 1);
  {
    zl::Store st("/zelu/store/port_lock");
    zl::message rec;
    rec.set(F_NAME, "console");
    rec.set(F_CONSOLE, true);
    zl::message ch;
    ch.set(F_CHANNEL, 0u);
    ch.set(F_PATH, env.dev("ttyS0").c_str());
    rec.append(F_ENTRIES, ch);
    rec.set(zl::u32_id(3), 9600u);
    ASSERT_TRUE(st.set(1, rec));
    ASSERT_TRUE(st.flush());
  }
  ASSERT_TRUE(env.startPortman()) << env.why;
  joinBus();
  EXPECT_EQ(err(send(1, 1, 1, "UPS")), "port is reserved for serial console");
  EXPECT_EQ(err(send(15, 1, 1, "console")), "");
  EXPECT_EQ(err(send(15, 2, 1)), "");
  EXPECT_EQ(err(send(1, 1, 1, "UPS")), "");
  EXPECT_EQ(field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x15 bool"), "false");
}

TEST_F(Acquire, RestartKeepsOwnersOnlyWithPermanentData) {
  ASSERT_TRUE(env.startPortman()) << env.why;
  int rc = -1;
  env.zcon({"52,1", "1", "u32:STD_ID=1", "str:2=UPS"}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(env.stopPortman(), 0);
  ASSERT_TRUE(env.startPortman()) << env.why;
  EXPECT_NE(env.log().find("perm store !empty"), std::string::npos);
  EXPECT_EQ(owners(1), "\"UPS\"");
  std::string out = env.zcon({"52,1", "1", "u32:STD_ID=1", "str:2=other"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"port's channel is already in use\"");
  EXPECT_EQ(field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "STD_INVALID bool"), "false");

  // Killed, the manager has no permanent data: ownership is gone, and the
  // ports come back from the ports file.
  pmtest::kill9(env.portman);
  ASSERT_TRUE(env.startPortman()) << env.why;
  EXPECT_NE(env.log().find("perm store empty"), std::string::npos);
  EXPECT_EQ(owners(1), "\"\"");
  EXPECT_EQ(field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "2");
}

TEST_F(Acquire, AnInaccessiblePortStaysInactiveAndCanBeRemoved) {
  ASSERT_TRUE(env.startPortman()) << env.why;
  ASSERT_EQ(env.stopPortman(), 0);
  // ttyS1's device is gone when the manager starts again.
  ASSERT_EQ(unlink(env.dev("ttyS1").c_str()), 0);
  pmtest::kill9(env.portman);
  ASSERT_TRUE(env.startPortman()) << env.why;
  std::string out = env.zcon({"52,1", "getobj", "u32:STD_ID=2"});
  EXPECT_EQ(field(out, "STD_INVALID bool"), "true");
  EXPECT_EQ(field(env.zcon({"52,1", "1", "u32:STD_ID=2"}), "SYS_ERRSTR str"), "\"port is inactive\"");
  out = env.zcon({"52,1", "removeobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"cannot remove port configuration, port is active\"");
  int rc = -1;
  env.zcon({"52,1", "removeobj", "u32:STD_ID=2"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "1");
}

TEST_F(Acquire, AnAcquireWaitingForTheSetUpIsAnsweredInTime) {
  // Six stored ports whose devices take 2.5 s to open: the set-up fiber
  // works through them one by one after the restart. An open blocks the
  // process, so the bus is served between two ports only: the first
  // answer (the start check) may come after two or three of them, and the
  // acquire of the last port must still find it waiting.
  const std::vector<std::string> names = {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5"};
  for (size_t i = 2; i < names.size(); ++i) ASSERT_TRUE(env.addPty(names[i])) << env.why;
  std::string xml = "<ports>\n";
  for (const std::string& n : names) xml += "<port name=\"" + n + "\" path=\"" + env.dev(n) + "\"/>\n";
  pmtest::writeText(env.root + "/zelu/etc/ports", xml + "</ports>\n");
  std::string list;
  for (const std::string& n : names) list += env.dev(n) + " ";
  env.extraEnv.push_back("OMB_KSTUB_TTY=" + list);
  ASSERT_TRUE(env.startPortman()) << env.why;
  ASSERT_EQ(field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "6");
  ASSERT_EQ(env.stopPortman(), 0);
  for (const std::string& n : names)
    pmtest::writeText(env.root + "/ram/kstub/tty" + env.dev(n), "open_delay_ms 2500\n");
  ASSERT_TRUE(env.startPortman()) << env.why;
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int rc = -1;
  std::vector<std::string> args = {pmtest::bin("zcon"), "--timeout", "6000", "52,1", "1", "u32:STD_ID=6", "str:2=UPS"};
  pid_t pid = pmtest::spawn(args, {"OMBRELIX_ROOT=" + env.root}, env.root + "/wait.out", false);
  rc = pmtest::waitExit(pid, 30000);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double took = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  EXPECT_EQ(rc, 0) << pmtest::readText(env.root + "/wait.out") << env.log();
  EXPECT_LT(took, 6.0);
  EXPECT_EQ(owners(6), "\"UPS\"");
  EXPECT_NE(env.log().find(" waiting for port 6"), std::string::npos) << env.log();
  // The slow devices were left untouched, and the manager knows it.
  EXPECT_NE(env.log().find("slow device, responded after 2"), std::string::npos);
}

}  // namespace

namespace {

// A stored port with two channels (the two ptys): one owner marks the port
// in use for channel 0, another takes channel 1 without doing so. The
// disconnection of the process still releases channel 0 and keeps 1.
TEST_F(Acquire, AnotherOwnerNeverClearsTheInUseMarkOfAHolder) {
  setenv("OMBRELIX_ROOT", env.root.c_str(), 1);
  {
    zl::Store st("/zelu/store/port_lock");
    zl::message rec;
    rec.set(F_NAME, "pair");
    for (unsigned ch : {0u, 1u}) {
      zl::message e;
      e.set(F_CHANNEL, ch);
      e.set(F_PATH, env.dev(ch == 0 ? "ttyS0" : "ttyS1").c_str());
      rec.append(F_ENTRIES, e);
    }
    ASSERT_TRUE(st.set(1, rec));
    ASSERT_TRUE(st.flush());
  }
  ASSERT_TRUE(env.startPortman()) << env.why;
  joinBus();
  ASSERT_EQ(err(send(1, 1, 1, "UPS", {0}, true)), "");
  // Another owner (another handler) takes channel 1 without the mark and
  // gives it back: neither clears the mark that channel 0's owner set.
  ASSERT_EQ(err(send(2, 1, 1, "other", {1})), "");
  ASSERT_EQ(owners(1), "\"UPS, other\"");
  ASSERT_EQ(err(send(2, 2, 1, nullptr, {1})), "");
  ASSERT_EQ(err(send(2, 1, 1, "other", {1})), "");
  // The process goes away: the marked channel is released, the other kept.
  for (Client* c : clients) {
    loop->removeHandler(c->handlerId());
    delete c;
  }
  clients.clear();
  delete loop;
  loop = nullptr;
  EXPECT_TRUE(pmtest::waitFor([&] { return owners(1) == "\"other\""; }, 10000)) << owners(1) << env.log();
}

}  // namespace
