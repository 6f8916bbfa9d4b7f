// Notices of netstub to a subscriber (the real bus client library): one per
// kernel change, none lost in a flood of link events, filters by template;
// paged reads of a thousand interfaces; malformed requests and subscribers
// that go away.
#include <signal.h>
#include <sys/wait.h>

#include <set>

#include "platform/netstub/tests/netstub_env.h"

namespace {

using namespace nstest;

class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  }
  // Subscribes and makes sure netstub has taken the subscription (a request
  // on the same connection is answered after it).
  void subscribe(const vector<uint32_t>& path, unsigned code, const zl::message& filter = zl::message()) {
    env.client.subscribe(path, code, filter);
    env.request({20, 17}, CMD_GET);
  }
  Env env;
};

// Each change gives exactly one notice about that record. The kernel may
// follow a change with late updates of its own (operational state up to a
// second later); they change nothing published.
TEST_F(NoticesTest, OneNoticePerChange) {
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1 && ip link set v1 up"));
  env.start();
  subscribe({20, 0}, CODE_STATE);
  subscribe({20, 0}, 0x10003);
  subscribe({20, 1}, CMD_NOTIFY);
  struct Case {
    const char* what;
    const char* cmd;
    const char* link;  // whose notices are counted
    unsigned code;
  } cases[] = {
      {"set up", "ip link set v0 up", "v0", CODE_STATE},
      {"set down", "ip link set v0 down", "v0", CODE_STATE},
      {"add", "ip link add n0 type veth peer name n1", "n0", CODE_STATE},
      {"mtu", "ip link set n0 mtu 1300", "n0", CODE_STATE},
      {"rename", "ip link set n0 name n9", "n9", 0x10003},
      {"state of the rename", "ip link set n9 name n8", "n8", CODE_STATE},
      {"addr add", "ip addr add 10.44.0.1/24 dev v1", "", CMD_NOTIFY},
      {"addr del", "ip addr del 10.44.0.1/24 dev v1", "", CMD_NOTIFY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.client.notices.clear();
    ASSERT_TRUE(run(c.cmd));
    auto count = [&] {
      if (c.code == CMD_NOTIFY) return unsigned(env.client.notices.size());
      return env.noticesOf(c.code, ipLinks()[c.link].index);
    };
    ASSERT_TRUE(env.pumpUntil([&] { return count() >= 1; }, 10000));
    env.pump(1500);
    EXPECT_EQ(count(), 1u);
  }
  // Deleting a link: one removal notice with the removed flag.
  unsigned n0 = ipLinks()["n8"].index;
  env.client.notices.clear();
  ASSERT_TRUE(run("ip link del n8"));
  ASSERT_TRUE(env.pumpUntil([&] { return env.noticesOf(CODE_STATE, n0) >= 1; }, 10000));
  env.pump(1500);
  EXPECT_EQ(env.noticesOf(CODE_STATE, n0), 1u);
  for (const zl::message& m : env.client.notices)
    if (m.get(STD_ID, 0u) == n0) {
      EXPECT_TRUE(m.get(IF_FLAGS, 0u) & 0x80);
      EXPECT_EQ(m.get(STD_REMOVED, 0u), 1u);
    }
}

// Queues [20,9] from tc: a class added, changed or deleted gives one
// CMD_NOTIFY about it; deleting the qdisc announces its classes as removed.
TEST_F(NoticesTest, TcClassChangesGiveOneNoticeEach) {
  if (netns::findProgram("tc").empty()) GTEST_SKIP() << "no tc";
  ASSERT_TRUE(run("ip link add q0 type veth peer name q1 && ip link set q0 up && ip link set q1 up && "
                  "tc qdisc add dev q0 root handle 1: htb default 10 && "
                  "tc class add dev q0 parent 1: classid 1:10 htb rate 100mbit"));
  env.start();
  subscribe({20, 9}, CMD_NOTIFY);
  std::map<std::string, unsigned> ids;  // queue name -> id
  std::vector<zl::message> queues;
  ASSERT_TRUE(env.getAll({20, 9}, queues));
  ASSERT_EQ(queues.size(), 1u);
  ids["q0/1:10"] = queues[0].get(STD_ID, 0u);
  struct Case {
    const char* what;
    const char* cmd;
    std::vector<std::string> listed;  // names the notice lists, in id order
    bool removed;
  } cases[] = {
      {"class add", "tc class add dev q0 parent 1: classid 1:20 htb rate 10mbit", {"q0/1:20"}, false},
      {"class change", "tc class change dev q0 parent 1: classid 1:20 htb rate 20mbit", {"q0/1:20"}, false},
      {"class del", "tc class del dev q0 classid 1:20", {"q0/1:20"}, true},
      {"qdisc del", "tc qdisc del dev q0 root", {"q0/1:10"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.client.notices.clear();
    ASSERT_TRUE(run(c.cmd));
    ASSERT_TRUE(env.pumpUntil([&] { return !env.client.notices.empty(); }, 10000));
    env.pump(1500);
    ASSERT_EQ(env.client.notices.size(), 1u);
    const zl::message& n = env.client.notices[0];
    EXPECT_EQ(n.get(SYS_CMD, 0u), unsigned(CMD_NOTIFY));
    const vector<zl::message>* list = n.find(STD_LIST);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), c.listed.size());
    for (size_t i = 0; i < list->size(); ++i) {
      const zl::message& q = (*list)[i];
      if (c.removed) {
        EXPECT_EQ(q.get(STD_REMOVED, 0u), 1u);
        EXPECT_EQ(q.get(STD_ID, 0u), ids[c.listed[i]]);
      } else {
        EXPECT_EQ(q.get(zl::string_id(2), string()), string(c.listed[i].c_str()));
        EXPECT_FALSE(q.has(STD_REMOVED));
        if (!ids.count(c.listed[i])) ids[c.listed[i]] = q.get(STD_ID, 0u);
        EXPECT_EQ(q.get(STD_ID, 0u), ids[c.listed[i]]);
      }
    }
  }
}

// A thousand links made at once: every one is announced, the service keeps
// answering, and a get-all walks them page by page. Without root the event
// socket's buffer stays at the system's limit, the kernel drops events and
// the service reads the whole state again: still every link is announced.
class FloodTest : public NoticesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FloodTest, FloodOfLinksAndPaging) {
  if (GetParam()) {
    ASSERT_TRUE(run("chown -R 65534:65534 " + env.root));
    env.start({}, {netns::findProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    env.start();
  }
  subscribe({20, 0}, CODE_STATE);
  std::string batch;
  for (int i = 0; i < 500; ++i) batch += "link add f" + std::to_string(i) + " type veth peer name g" + std::to_string(i) + "\n";
  writeText(env.root + "/batch", batch);
  // The service is stopped while the links are made: the burst waits in its
  // event socket (or overflows it).
  kill(env.proc.pid(), SIGSTOP);
  bool made = run("ip -batch " + env.root + "/batch");
  kill(env.proc.pid(), SIGCONT);
  ASSERT_TRUE(made);
  std::set<unsigned> want;
  for (auto& e : ipLinks())
    if (e.first != "lo") want.insert(e.second.index);
  ASSERT_EQ(want.size(), 1000u);
  auto announced = [&] {
    std::set<unsigned> got;
    for (const zl::message& m : env.client.notices) got.insert(m.get(STD_ID, 0u));
    return got;
  };
  ASSERT_TRUE(env.pumpUntil([&] { return announced() == want; }, 120000)) << announced().size();

  std::vector<zl::message> all;
  unsigned pages = 0;
  ASSERT_TRUE(env.getAll({20, 0}, all, zl::message(), 0, &pages));
  std::set<unsigned> listed;
  for (const zl::message& m : all) EXPECT_TRUE(listed.insert(m.get(STD_ID, 0u)).second);
  EXPECT_EQ(listed, want);
  EXPECT_GE(pages, 10u);
  ASSERT_TRUE(env.getAll({20, 0}, all, zl::message(), 7, &pages));
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(pages, 143u);
  // A cookie past the last record: an empty last page.
  zl::message past;
  past.set(STD_COOKIE, *want.rbegin() + 1);
  zl::message r = env.request({20, 0}, CMD_GETALL, past);
  ASSERT_FALSE(zl::isError(r));
  EXPECT_TRUE(r.get(STD_LIST, vector<zl::message>()).empty());
  EXPECT_FALSE(r.has(STD_COOKIE));
  // Removing them all at once: a removal notice for each.
  env.client.notices.clear();
  std::string del;
  for (int i = 0; i < 500; ++i) del += "link del f" + std::to_string(i) + "\n";
  writeText(env.root + "/del", del);
  ASSERT_TRUE(run("ip -batch " + env.root + "/del"));
  ASSERT_TRUE(env.pumpUntil([&] { return announced() == want; }, 120000)) << announced().size();
  ASSERT_TRUE(env.getAll({20, 0}, all));
  EXPECT_TRUE(all.empty());
}

// An address burst while the service is stopped, beyond what its event
// socket holds without root (the system's limit): the kernel drops events,
// the service reads the whole state again, and the table ends as the
// kernel's.
TEST_P(FloodTest, AddressBurstBeyondTheSocket) {
  // 250 addresses on each of 80 links: the kernel's cost per address stays
  // small, the burst of notices is large.
  std::string links;
  for (int i = 0; i < 40; ++i) links += "link add f" + std::to_string(i) + " type veth peer name g" + std::to_string(i) + "\n";
  writeText(env.root + "/links", links);
  ASSERT_TRUE(run("ip -batch " + env.root + "/links"));
  if (GetParam()) {
    ASSERT_TRUE(run("chown -R 65534:65534 " + env.root));
    env.start({}, {netns::findProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    env.start();
  }
  const unsigned N = 20000;
  std::string addrs;
  for (unsigned i = 0; i < N; ++i)
    addrs += "addr add 10.200." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32 dev " +
             (i / 250 % 2 ? "g" : "f") + std::to_string(i / 500) + "\n";
  writeText(env.root + "/addrs", addrs);
  kill(env.proc.pid(), SIGSTOP);
  bool made = run("ip -batch " + env.root + "/addrs");
  kill(env.proc.pid(), SIGCONT);
  ASSERT_TRUE(made);
  auto count = [&] { return env.request({20, 1}, CMD_GETCOUNT).get(STD_COUNT, 0u); };
  ASSERT_TRUE(waitFor([&] { return count() == N; }, 120000)) << count();
  std::vector<zl::message> a4;
  ASSERT_TRUE(env.getAll({20, 1}, a4));
  std::set<uint32_t> distinct;
  for (const zl::message& m : a4) distinct.insert(m.get(zl::be32_id(1), 0u));
  EXPECT_EQ(distinct.size(), size_t(N));
  if (GetParam() && std::stoul(sh("cat /proc/sys/net/core/rmem_max")) <= (4u << 20)) {
    EXPECT_NE(env.log().find("kernel events were lost"), std::string::npos) << env.log();
  }
}

INSTANTIATE_TEST_SUITE_P(RootAndNot, FloodTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "ReadOnly" : "Root"); });

// A filter is a request template: {0x10002: 2} lets the kernel links
// through, a kind other than theirs keeps their notices away.
TEST_F(NoticesTest, FiltersSelectNotices) {
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1"));
  env.start();
  zl::message bridges, category;
  bridges.set(IF_KIND, 12u);
  category.set(zl::u32_id(0x10002), 2u);
  // Two handlers of the client, one per filter.
  Client other;
  env.loop->addHandler(2, &other);
  other.subscribe({20, 0}, CODE_STATE, bridges);
  subscribe({20, 0}, CODE_STATE, category);
  ASSERT_TRUE(run("ip link set v0 up && ip link add br7 type bridge"));
  unsigned v0 = ipLinks()["v0"].index, br7 = ipLinks()["br7"].index;
  ASSERT_TRUE(env.pumpUntil([&] { return env.noticesOf(CODE_STATE, v0) && env.noticesOf(CODE_STATE, br7); }, 10000));
  ASSERT_TRUE(env.pumpUntil([&] { return !other.notices.empty(); }, 10000));
  env.pump(500);
  for (const zl::message& m : other.notices) EXPECT_EQ(m.get(STD_ID, 0u), br7);
  env.loop->removeHandler(2);
}

TEST_F(NoticesTest, MalformedRequestsAndGoneSubscribers) {
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1"));
  env.start();
  struct Case {
    const char* what;
    vector<uint32_t> path;
    unsigned cmd;
    zl::message fields;
    uint32_t error;
  };
  zl::message noId, badCookie, power, powerHigh, wrongType, hugeComment;
  badCookie.set(STD_COOKIE, 0xfffffff0u);
  power.set(STD_ID, ipLinks()["v0"].index);
  powerHigh = power;
  powerHigh.set(zl::u32_id(1161), 100000u);
  wrongType.set(zl::string_id(0xfe0001), "not a number");  // STD_ID as a string
  hugeComment = power;
  hugeComment.set(STD_COMMENT, string(4000, 'x'));
  zl::message powerOk = power;
  powerOk.set(zl::u32_id(1161), 130u);
  Case cases[] = {
      {"getobj without id", {20, 0}, CMD_GETOBJ, noId, ERR_NOTFOUND},
      {"getobj with a string id", {20, 0}, CMD_GETOBJ, wrongType, ERR_NOTFOUND},
      {"setobj of nothing", {20, 0}, CMD_SETOBJ, noId, ERR_NOTFOUND},
      {"cookie past the end", {20, 0}, CMD_GETALL, badCookie, 0},
      {"power without a value", {20, 0}, 1011, power, ERR_BADARG},
      {"power out of range", {20, 0}, 1011, powerHigh, ERR_INVALID},
      {"power granted", {20, 0}, 1011, powerOk, 0},
      {"comment too long", {20, 0}, CMD_SETOBJ, hugeComment, ERR_TOOLONG},
      {"kernel link removal", {20, 0}, CMD_REMOVEOBJ, power, ERR_DENIED},
      {"unknown command", {20, 0}, 0x7777, noId, ERR_NOTIMP},
      {"unknown handler", {20, 200}, CMD_GET, noId, ERR_NOPATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zl::message r = env.request(c.path, c.cmd, c.fields);
    EXPECT_EQ(zl::getErrno(r), c.error) << zl::getError(r).c_str();
  }
  // The power request is recorded for tests.
  std::string rec = readText(env.root + "/ram/netstub/requests");
  EXPECT_NE(rec.find("0 1011 "), std::string::npos) << rec;
  // A subscriber process that goes away: the service drops it and goes on.
  setenv("ZL_SERVICE", "4242", 1);
  pid_t pid = fork();
  if (pid == 0) {
    zl::Looper l;
    zl::Handler h;
    l.addHandler(1, &h);
    h.subscribe({20, 0}, CODE_STATE);
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{20, 17});
    m.set(SYS_CMD, uint32_t(CMD_GET));
    h.exchangeMessage(m, 5000);
    _exit(0);
  }
  unsetenv("ZL_SERVICE");
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(run("ip link set v0 up && ip link set v0 down"));
  subscribe({20, 0}, CODE_STATE);
  ASSERT_TRUE(run("ip link set v0 up"));
  EXPECT_TRUE(env.pumpUntil([&] { return env.noticesOf(CODE_STATE, ipLinks()["v0"].index) >= 1; }, 10000));
  EXPECT_FALSE(zl::isError(env.request({20, 0}, CMD_GETOBJ, power)));
}

// Settings [20,17]: the defaults, a change announced with CMD_NOTIFY and the
// connection-tracking notice, kept over a restart; a table kept in memory
// takes writes and announces them.
TEST_F(NoticesTest, SettingsAndMemoryTables) {
  env.start();
  zl::message s = env.request({20, 17}, CMD_GET);
  EXPECT_EQ(s.get(zl::u32_id(53), 0u), 0x2000000u);
  EXPECT_EQ(s.get(zl::u32_id(55), 0u), 7u);
  subscribe({20, 17}, 0x1000f);
  subscribe({20, 17}, CMD_NOTIFY);
  subscribe({20, 9}, CMD_NOTIFY);
  zl::message set;
  set.set(zl::bool_id(47), false);
  set.set(zl::u32_id(53), 0x2000003u);
  ASSERT_FALSE(zl::isError(env.request({20, 17}, CMD_SET, set)));
  zl::message bad;
  bad.set(zl::u32_id(56), 9u);
  EXPECT_TRUE(zl::isError(env.request({20, 17}, CMD_SET, bad)));
  auto codes = [&](unsigned code) {
    unsigned n = 0;
    for (const zl::message& m : env.client.notices) n += m.get(SYS_CMD, 0u) == code;
    return n;
  };
  ASSERT_TRUE(env.pumpUntil([&] { return codes(0x1000f) == 1 && codes(CMD_NOTIFY) == 1; }, 10000));
  for (const zl::message& m : env.client.notices)
    if (m.get(SYS_CMD, 0u) == 0x1000f) {
      EXPECT_TRUE(m.has(zl::u32_id(17)));
      EXPECT_TRUE(m.get(zl::bool_id(46), false));
      EXPECT_FALSE(m.get(zl::bool_id(47), true));
    }
  zl::message q;
  q.set(zl::string_id(2), "queue1");
  zl::message added = env.request({20, 9}, CMD_ADDOBJ, q);
  ASSERT_FALSE(zl::isError(added));
  ASSERT_TRUE(env.pumpUntil([&] { return codes(CMD_NOTIFY) == 2; }, 10000));
  env.stop();
  env.start();
  s = env.request({20, 17}, CMD_GET);
  EXPECT_EQ(s.get(zl::u32_id(53), 0u), 0x2000003u);
  EXPECT_FALSE(s.get(zl::bool_id(47), true));
  std::vector<zl::message> queues;
  ASSERT_TRUE(env.getAll({20, 9}, queues));
  EXPECT_TRUE(queues.empty()) << "the tables kept in memory start empty";
}

}  // namespace
