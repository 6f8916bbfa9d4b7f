// The graphing program's bus side against the stand-ins of the network
// service: the name lists of the index page (QConfBox command 1, IConfBox
// command 4), the extra fields of a queue's statistics, and the notices of
// the queue and interface tables, which count only from [20,9] and [20,0].
#include "services/graphing/tests/graphing_env.h"

#include <string>
#include <vector>

#include "platform/qmsg/errors.h"

using namespace graphtest;
using namespace graphing;

namespace {

typedef std::vector<std::string> Names;

const zl::message_array_id Q_SOURCES(114);
const zl::bool_id RULE_STORE(3), RULE_ALLOW_TARGET(10);

// A source or destination of a queue as [20,9] writes it: IPv4 {1, 2}
// (netmask) or IPv6 {3, 4} (length); no mask or length: a host.
zl::message source(const std::string& text) {
  zl::message s;
  size_t slash = text.find('/');
  std::string addr = text.substr(0, slash);
  bool v6 = addr.find(':') != std::string::npos;
  if (v6) {
    s.set(zl::addr6_id(3), clientAddr(addr));
    if (slash != std::string::npos) s.set(zl::u32_id(4), unsigned(std::stoul(text.substr(slash + 1))));
  } else {
    IPAddr a{0};
    a.fromStr(addr.c_str(), unsigned(addr.size()));
    s.set(zl::be32_id(1), a.addr);
    if (slash != std::string::npos) {
      unsigned len = unsigned(std::stoul(text.substr(slash + 1)));
      s.set(zl::be32_id(2), htonl(len ? 0xffffffffu << (32 - len) : 0));
    }
  }
  return s;
}

zl::message queueObj(const std::string& name, const std::vector<std::string>& sources = {}) {
  zl::message q;
  q.set(Q_NAME, name.c_str());
  for (const std::string& s : sources) q.append(Q_SOURCES, source(s));
  return q;
}

std::string prefixText(const IPAddr6& a, unsigned len) {
  IPPrefix6 p{a, len};
  return p.str(true).c_str();
}

std::vector<std::string> strings(const zl::message& m, zl::string_array_id key) {
  std::vector<std::string> out;
  if (const vector<string>* v = m.find(key))
    for (const string& s : *v) out.push_back(s.c_str());
  return out;
}

struct Rule {
  std::string prefix;  // "" all-open
  unsigned target;     // 0 every object
  bool allowTarget;
  bool disabled;
};

zl::message ruleMsg(const Rule& r) {
  zl::message m = ruleFor(r.prefix, r.target);
  m.set(RULE_ALLOW_TARGET, r.allowTarget);
  m.set(STD_DISABLED, r.disabled);
  m.set(RULE_STORE, false);
  return m;
}

class BusPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.startFakes();
  }

  // Replaces every rule of a rule table by `rules`, in this order.
  void setRules(unsigned handler, const std::vector<Rule>& rules) {
    env.clear(SERVICE, handler);
    for (const Rule& r : rules) ASSERT_NE(env.add(SERVICE, handler, ruleMsg(r)), 0u) << env.log();
  }
  zl::message nameList(unsigned handler, uint32_t cmd, const std::string& client, uint32_t start = 0xffffffffu) {
    zl::message m;
    m.set(K_CLIENT, clientAddr(client));
    if (cmd == C_QUEUE_NAMES) m.set(STD_NEXTID, start);
    return env.command(SERVICE, handler, cmd, m);
  }
  // Waits until the data table holds exactly these items.
  bool itemsAre(unsigned handler, const Names& want) {
    return waitFor([&] { return env.names(SERVICE, handler) == want; }, 10000);
  }
  zl::message queueStats(const std::string& name, const std::string& client = "10.200.0.1") {
    zl::message m;
    m.set(K_STAT_NAME, name.c_str());
    m.set(K_CLIENT, clientAddr(client));
    return env.command(SERVICE, H_QUEUE_DATA, C_QUEUE_STATS, m);
  }

  Env env;
};

// Which queue names a client is given: rules in table order, a rule for
// all queues that holds the client ends the walk with every name, others
// list by the queues' own sources, a rule for one queue lists it when it
// admits its target's clients; each queue at most once.
TEST_F(BusPeer, QueueNameListsByRuleAndClient) {
  ASSERT_EQ(env.add(20, 9, queueObj("alpha", {"10.1.0.0/16"})), 1u);
  ASSERT_EQ(env.add(20, 9, queueObj("beta", {"2001:db8:5::/48"})), 2u);
  ASSERT_EQ(env.add(20, 9, queueObj("gamma")), 3u);
  env.startGraphing();
  setRules(H_QUEUE_RULES, {{"", 0, true, false}});
  ASSERT_TRUE(itemsAre(H_QUEUE_DATA, {"alpha", "beta", "gamma"})) << env.log();

  const Names all = {"alpha", "beta", "gamma"};
  const Rule openAll{"", 0, true, false}, elsewhereAll{"192.168.0.0/16", 0, true, false};
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    const char* client;
    Names names;
  } cases[] = {
      {"no rule", {}, "10.1.2.3", {}},
      {"only a disabled rule", {{"", 0, true, true}}, "10.1.2.3", {}},
      {"open rule for all", {openAll}, "10.1.2.3", all},
      {"rule for all holding an IPv6 client", {{"2001:db8::/32", 0, true, false}}, "2001:db8:9::1", all},
      {"IPv4 rule, IPv6 client: by sources", {{"128.0.0.0/1", 0, true, false}}, "2001:db8:5::7", {"beta"}},
      {"rule for all elsewhere: sources hold the IPv4 client", {elsewhereAll}, "10.1.2.3", {"alpha"}},
      {"rule for all elsewhere: sources hold the IPv6 client", {elsewhereAll}, "2001:db8:5::7", {"beta"}},
      {"rule for all elsewhere, client in no sources", {elsewhereAll}, "172.16.0.1", {}},
      {"rule for one queue holding the client", {{"10.0.0.0/8", 3, true, false}}, "10.1.2.3", {"gamma"}},
      {"rule for one queue without allowTarget", {{"10.0.0.0/8", 3, false, false}}, "10.1.2.3", {}},
      {"rule for one queue, client in its sources", {{"192.168.0.0/16", 1, true, false}}, "10.1.2.3", {"alpha"}},
      {"rule for one queue, client nowhere", {{"192.168.0.0/16", 2, true, false}}, "10.1.2.3", {}},
      {"rule for a queue that is not there", {{"", 99, true, false}}, "10.1.2.3", {}},
      {"names in rule order", {{"", 3, true, false}, {"", 1, true, false}}, "10.1.2.3", {"gamma", "alpha"}},
      {"a queue named twice is listed once",
       {{"", 1, true, false}, elsewhereAll, {"", 1, true, false}}, "10.1.2.3", {"alpha"}},
      {"a later open rule for all replaces the names so far",
       {{"", 3, true, false}, {"", 2, true, false}, openAll}, "10.1.2.3", all},
      {"a disabled open rule for all ends nothing", {{"", 0, true, true}, {"", 2, true, false}}, "10.1.2.3",
       {"beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setRules(H_QUEUE_RULES, c.rules);
    zl::message r = nameList(H_QUEUE_RULES, C_QUEUE_NAMES, c.client);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    EXPECT_EQ(strings(r, K_NAMES), c.names);
    EXPECT_EQ(r.get(K_NAME_COUNT, 99u), unsigned(c.names.size()));
    EXPECT_EQ(r.get(STD_NEXTID, 0xffffffffu), 0xffffffffu);
  }
  // Changing the rules leaves the items as they were.
  EXPECT_EQ(env.names(SERVICE, H_QUEUE_DATA), all);
}

// Who may see a queue's graphs (its ring data and statistics): a rule
// admits to the queues it is for, all or the one it names, the clients of
// its prefix and, with allowTarget, the clients in the queue's sources.
TEST_F(BusPeer, QueueAccessByRuleAndSources) {
  ASSERT_EQ(env.add(20, 9, queueObj("alpha", {"10.1.0.0/16"})), 1u);
  ASSERT_EQ(env.add(20, 9, queueObj("beta", {"2001:db8:5::/48"})), 2u);
  ASSERT_EQ(env.add(20, 9, queueObj("gamma")), 3u);
  env.startGraphing();
  setRules(H_QUEUE_RULES, {{"", 0, true, false}});
  ASSERT_TRUE(itemsAre(H_QUEUE_DATA, {"alpha", "beta", "gamma"})) << env.log();

  struct Case {
    const char* what;
    std::vector<Rule> rules;
    const char* client;
    Names allowed;  // of alpha, beta, gamma
  } cases[] = {
      {"no rule", {}, "10.1.2.3", {}},
      {"disabled open rule", {{"", 0, true, true}}, "10.1.2.3", {}},
      {"open rule for all", {{"", 0, true, false}}, "10.1.2.3", {"alpha", "beta", "gamma"}},
      {"rule for all elsewhere: the queue's sources", {{"192.168.0.0/16", 0, true, false}}, "10.1.2.3", {"alpha"}},
      {"the same, IPv6", {{"192.168.0.0/16", 0, true, false}}, "2001:db8:5::1", {"beta"}},
      {"rule for all elsewhere without allowTarget", {{"192.168.0.0/16", 0, false, false}}, "10.1.2.3", {}},
      {"rule for gamma holding the client", {{"10.0.0.0/8", 3, true, false}}, "10.1.2.3", {"gamma"}},
      {"rule for gamma without allowTarget", {{"10.0.0.0/8", 3, false, false}}, "10.1.2.3", {"gamma"}},
      {"rule for alpha elsewhere, client in its sources", {{"192.168.0.0/16", 1, true, false}}, "10.1.2.3",
       {"alpha"}},
      {"rule for beta elsewhere, client in alpha's sources", {{"192.168.0.0/16", 2, true, false}}, "10.1.2.3", {}},
      {"two rules for one queue each", {{"10.0.0.0/8", 2, true, false}, {"10.0.0.0/8", 3, true, false}},
       "10.1.2.3", {"beta", "gamma"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " from " + c.client);
    setRules(H_QUEUE_RULES, c.rules);
    Names ring, stats;
    for (const char* q : {"alpha", "beta", "gamma"}) {
      zl::message m;
      m.set(K_RING_NAME, q);
      m.set(K_RING_INDEX, 1u);
      m.set(K_CLIENT, clientAddr(c.client));
      if (env.command(SERVICE, H_QUEUE_DATA, C_QUEUE_RING, m).get(K_RING_COUNT, R_NO_ACCESS) != R_NO_ACCESS)
        ring.push_back(q);
      if (queueStats(q, c.client).get(K_STAT_STATUS, R_NO_ACCESS) == R_FOUND) stats.push_back(q);
    }
    EXPECT_EQ(ring, c.allowed);
    EXPECT_EQ(stats, c.allowed);
  }
}

// A rule for all queues hands out the names in pages of at most 0x4000
// bytes from the start id; a name longer than a page comes alone on its
// page, so the walk goes on past it.
TEST_F(BusPeer, QueueNameListPages) {
  // Queue i is named "q<i>-xxx...": 40 names of 1024 bytes (16 fill a page
  // exactly), one of 0x4001 bytes, two short ones.
  for (unsigned i = 1; i <= 43; ++i) {
    std::string name = "q" + std::to_string(i) + "-";
    name.resize(i <= 40 ? 1024 : i == 41 ? 0x4001 : 8, 'x');
    ASSERT_EQ(env.add(20, 9, queueObj(name)), i);
  }
  env.startGraphing();
  setRules(H_QUEUE_RULES, {{"", 0, true, false}});
  ASSERT_TRUE(waitFor([&] { return env.names(SERVICE, H_QUEUE_DATA).size() == 43u; })) << env.log();
  // The queues of a reply by their numbers (the names are long); 0 for a
  // name that is not one of them whole.
  auto numbers = [](const zl::message& r) {
    std::vector<unsigned> out;
    for (const std::string& n : strings(r, K_NAMES)) {
      unsigned i = unsigned(atoi(n.c_str() + 1));
      size_t len = i <= 40 ? 1024 : i == 41 ? 0x4001 : 8;
      out.push_back(n.size() == len ? i : 0);
    }
    return out;
  };
  auto range = [](unsigned a, unsigned b) {
    std::vector<unsigned> v;
    for (unsigned i = a; i <= b; ++i) v.push_back(i);
    return v;
  };

  struct Page {
    unsigned first, last;  // queues on the page
    uint32_t next;
  };
  const std::vector<Page> pages = {{1, 16, 17}, {17, 32, 33}, {33, 40, 41}, {41, 41, 42}, {42, 43, 0xffffffffu}};
  uint32_t start = 0xffffffffu;
  std::vector<unsigned> got;
  for (size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    zl::message r = nameList(H_QUEUE_RULES, C_QUEUE_NAMES, "10.1.2.3", start);
    std::vector<unsigned> page = numbers(r);
    EXPECT_EQ(page, range(pages[p].first, pages[p].last));
    EXPECT_EQ(r.get(K_NAME_COUNT, 0u), 43u);  // every queue, on each page
    EXPECT_EQ(r.get(STD_NEXTID, 0u), pages[p].next);
    got.insert(got.end(), page.begin(), page.end());
    start = r.get(STD_NEXTID, 0xffffffffu);
    if (start == 0xffffffffu || start == 0) break;
  }
  EXPECT_EQ(got, range(1, 43));
  // A start id inside or beyond the queues.
  zl::message r = nameList(H_QUEUE_RULES, C_QUEUE_NAMES, "10.1.2.3", 42);
  EXPECT_EQ(numbers(r), range(42, 43));
  r = nameList(H_QUEUE_RULES, C_QUEUE_NAMES, "10.1.2.3", 100);
  EXPECT_EQ(numbers(r), std::vector<unsigned>());
  EXPECT_EQ(r.get(STD_NEXTID, 0u), 0xffffffffu);
}

// Interface names: every enabled rule holding the client in table order; a
// rule for all interfaces gives every name and ends the walk.
TEST_F(BusPeer, InterfaceNameListsByRuleAndClient) {
  ASSERT_TRUE(env.makeIfaces(3u));
  env.startGraphing();
  setRules(H_IFACE_RULES, {{"", 0, true, false}});
  const Names all = {"ether1", "ether2", "ether3"};
  ASSERT_TRUE(itemsAre(H_IFACE_DATA, all)) << env.log();

  const Rule openAll{"", 0, true, false}, elsewhereAll{"192.168.0.0/16", 0, true, false};
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    const char* client;
    Names names;
  } cases[] = {
      {"no rule", {}, "10.1.2.3", {}},
      {"open rule for all", {openAll}, "10.1.2.3", all},
      {"rule for all holding the IPv6 client", {{"2001:db8::/32", 0, true, false}}, "2001:db8::1", all},
      {"rule for all elsewhere", {elsewhereAll}, "10.1.2.3", {}},
      {"IPv4 rule, IPv6 client", {{"10.0.0.0/8", 0, true, false}}, "2001:db8::1", {}},
      {"disabled rule for all", {{"", 0, true, true}}, "10.1.2.3", {}},
      {"rule for one interface", {{"10.0.0.0/8", 2, true, false}}, "10.1.2.3", {"ether2"}},
      {"rule for one interface elsewhere", {{"192.168.0.0/16", 2, true, false}}, "10.1.2.3", {}},
      {"names in rule order, each once",
       {{"", 3, true, false}, {"", 1, true, false}, {"", 3, true, false}}, "10.1.2.3", {"ether3", "ether1"}},
      {"a later rule for all replaces the names", {{"", 2, true, false}, openAll}, "10.1.2.3", all},
      {"a rule for all elsewhere ends nothing", {elsewhereAll, {"", 1, true, false}}, "10.1.2.3", {"ether1"}},
      {"rule for an interface that is not there", {{"", 99, true, false}}, "10.1.2.3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setRules(H_IFACE_RULES, c.rules);
    zl::message r = nameList(H_IFACE_RULES, C_IFACE_NAMES, c.client);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    EXPECT_EQ(strings(r, K_NAMES), c.names);
    EXPECT_EQ(r.get(K_NAME_COUNT, 99u), unsigned(c.names.size()));
  }
}

// The statistics of a queue carry its limits (the 2xx keys with Out, the
// 3xx with In), its destination and its sources in the flattened IPv6 form,
// IPv4 prefixes as mapped prefixes; a change at [20,9] shows at once.
TEST_F(BusPeer, QueueStatisticsCarryLimitsDestinationAndSources) {
  struct Case {
    const char* name;
    uint64_t max[3], limit[3];  // total, In, Out
    const char* dst;            // "" none
    std::vector<std::string> sources;
    std::string wantDst;
    std::vector<std::string> wantSources;
  } cases[] = {
      {"v4", {3000000, 2000000, 1000000}, {600, 400, 200}, "192.0.2.0/24", {"10.1.0.0/16", "10.2.3.4"},
       "192.0.2.0/24", {"10.1.0.0/16", "10.2.3.4"}},
      {"v6", {0, 0, 0}, {0, 0, 0}, "2001:db8:7::/64", {"2001:db8:5::/48", "2001:db8:6::1"},
       "2001:db8:7::/64", {"2001:db8:5::/48", "2001:db8:6::1"}},
      {"mixed", {~0ull, 1ull << 40, 5}, {7, 8, 9}, "198.51.100.9", {"2001:db8::/32", "0.0.0.0/0"},
       "198.51.100.9", {"2001:db8::/32", "0.0.0.0/0"}},
  };
  for (const Case& c : cases) {
    zl::message q = queueObj(c.name, c.sources);
    const unsigned maxKeys[3] = {416, 316, 216}, limitKeys[3] = {415, 315, 215};
    for (int i = 0; i < 3; ++i) {
      if (c.max[i]) q.set(zl::u64_id(maxKeys[i]), c.max[i]);
      if (c.limit[i]) q.set(zl::u64_id(limitKeys[i]), c.limit[i]);
    }
    zl::message d = source(c.dst);
    if (d.has(zl::addr6_id(3))) {
      q.set(zl::addr6_id(112), d.get(zl::addr6_id(3), IPAddr6{}));
      q.set(zl::u32_id(113), d.get(zl::u32_id(4), 128u));
    } else {
      q.set(zl::be32_id(101), d.getIPAddr(zl::be32_id(1), 0).addr);
      if (d.has(zl::be32_id(2))) q.set(zl::be32_id(103), d.getIPAddr(zl::be32_id(2), 0).addr);
    }
    ASSERT_NE(env.add(20, 9, q), 0u);
  }
  env.startGraphing();
  setRules(H_QUEUE_RULES, {{"", 0, true, false}});
  ASSERT_TRUE(itemsAre(H_QUEUE_DATA, {"v4", "v6", "mixed"})) << env.log();

  auto sourcesOf = [](const zl::message& st) {
    std::vector<std::string> out;
    if (const vector<zl::message>* v = st.find(K_Q_SOURCES))
      for (const zl::message& s : *v) out.push_back(prefixText(s.get(zl::addr6_id(1), IPAddr6{}), s.get(zl::u32_id(2), 999u)));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zl::message st = queueStats(c.name);
    ASSERT_EQ(st.get(K_STAT_STATUS, 9u), R_FOUND);
    EXPECT_EQ(std::string(st.get(K_STAT_NAME, string()).c_str()), c.name);
    const zl::u64_id maxOut[3] = {K_Q_MAX_TOTAL, K_Q_MAX_IN, K_Q_MAX_OUT};
    const zl::u64_id limitOut[3] = {K_Q_LIMIT_TOTAL, K_Q_LIMIT_IN, K_Q_LIMIT_OUT};
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(st.has(maxOut[i]) && st.has(limitOut[i])) << i;
      EXPECT_EQ(st.get(maxOut[i], uint64_t(1)), c.max[i]) << i;
      EXPECT_EQ(st.get(limitOut[i], uint64_t(1)), c.limit[i]) << i;
    }
    EXPECT_EQ(prefixText(st.get(K_Q_DST, IPAddr6{}), st.get(K_Q_DST_LEN, 999u)), c.wantDst);
    EXPECT_EQ(sourcesOf(st), c.wantSources);
  }

  // [20,9] changes a queue: its notice brings the new limits and sources.
  zl::message upd = queueObj("v4", {"203.0.113.0/24"});
  upd.set(STD_ID, 1u);
  upd.set(zl::u64_id(316), uint64_t(123456));
  ASSERT_TRUE(env.set(20, 9, upd));
  ASSERT_TRUE(waitFor([&] { return sourcesOf(queueStats("v4")) == std::vector<std::string>{"203.0.113.0/24"}; }))
      << env.log();
  EXPECT_EQ(queueStats("v4").get(K_Q_MAX_IN, uint64_t(0)), 123456u);
}

// Notices change the tables only when they come from the network service's
// queue table [20,9] (queues) or its interface table [20,0] (interfaces):
// the same notices from any other sender are refused and change nothing;
// from the right sender they take effect.
TEST_F(BusPeer, NoticesCountOnlyFromTheNetworkService) {
  ASSERT_EQ(env.add(20, 9, queueObj("alpha", {"10.1.0.0/16"})), 1u);
  zl::message dyn = queueObj("dyn", {"10.2.0.0/16"});
  dyn.set(STD_DYNAMIC, true);
  ASSERT_EQ(env.add(20, 9, dyn), 2u);
  ASSERT_TRUE(env.makeIfaces(2u));
  env.startGraphing();
  setRules(H_QUEUE_RULES, {{"192.168.0.0/16", 0, true, false}});
  setRules(H_IFACE_RULES, {{"", 0, true, false}});
  ASSERT_TRUE(itemsAre(H_QUEUE_DATA, {"alpha", "dyn"})) << env.log();
  ASSERT_TRUE(itemsAre(H_IFACE_DATA, {"ether1", "ether2"})) << env.log();

  auto queueNotice = [](zl::message obj) {
    zl::message n;
    n.set(SYS_TO, vector<uint32_t>{SERVICE, H_QUEUE_DATA});
    n.set(SYS_CMD, uint32_t(CMD_NOTIFY));
    n.append(STD_LIST, obj);
    return n;
  };
  auto ifaceNotice = [](uint32_t code, zl::message obj) {
    obj.set(SYS_TO, vector<uint32_t>{SERVICE, H_IFACE_DATA});
    obj.set(SYS_CMD, code);
    return obj;
  };
  zl::message gone;
  gone.set(STD_ID, 1u);
  gone.set(STD_REMOVED, 1u);
  zl::message grant = queueObj("dyn", {"203.0.113.0/24"});  // would admit the spoofer's 203.0.113.9
  grant.set(STD_ID, 2u);
  zl::message dead;
  dead.set(STD_ID, 1u);
  dead.set(IF_FLAGS, 0x80u);
  zl::message rename;
  rename.set(STD_ID, 2u);
  rename.set(IF_NAME, "evil");
  struct Notice {
    const char* what;
    zl::message msg;
    std::vector<unsigned> from;  // the table it counts from
  } notices[] = {
      {"queue removed", queueNotice(gone), {20, 9}},
      {"queue sources", queueNotice(grant), {20, 9}},
      {"interface dead", ifaceNotice(0x10004, dead), {20, 0}},
      {"interface renamed", ifaceNotice(0x10003, rename), {20, 0}},
  };
  auto dynAdmits = [&](const char* client) {
    zl::message m;
    m.set(K_STAT_NAME, "dyn");
    m.set(K_CLIENT, clientAddr(client));
    return env.command(SERVICE, H_QUEUE_DATA, C_QUEUE_STATS, m).get(K_STAT_STATUS, 9u) == R_FOUND;
  };
  auto unchanged = [&] {
    return env.names(SERVICE, H_QUEUE_DATA) == Names{"alpha", "dyn"} &&
           env.names(SERVICE, H_IFACE_DATA) == Names{"ether1", "ether2"} && dynAdmits("10.2.0.9") &&
           !dynAdmits("203.0.113.9");
  };
  ASSERT_TRUE(unchanged());
  // Relayed from [service, handler] by a stand-in; {} = this test's client.
  const std::vector<std::vector<unsigned>> spoofers = {{}, {20, 5}, {24, 9}, {24, 0}, {20, 0}, {20, 9}};
  for (const Notice& n : notices)
    for (const std::vector<unsigned>& s : spoofers) {
      if (s == n.from) continue;
      SCOPED_TRACE(std::string(n.what) + " from " + (s.empty() ? "a client" : std::to_string(s[0]) + "," +
                                                                                 std::to_string(s[1])));
      zl::message r;
      if (s.empty()) {
        r = env.exchange(n.msg);
      } else {
        r = env.relay(s[0], s[1], n.msg);
      }
      EXPECT_EQ(r.get(SYS_ERRNO, 0u), uint32_t(ERR_NOTIMP));
      EXPECT_TRUE(unchanged());
    }
  // The same notices from the network service's tables.
  for (const Notice& n : notices) {
    zl::message r = env.relay(n.from[0], n.from[1], n.msg);
    EXPECT_FALSE(zl::isError(r)) << n.what << ": " << zl::getError(r).c_str();
  }
  EXPECT_EQ(env.names(SERVICE, H_QUEUE_DATA), Names{"dyn"});
  EXPECT_TRUE(dynAdmits("203.0.113.9"));
  EXPECT_EQ(env.names(SERVICE, H_IFACE_DATA), Names{"evil"});
}

}  // namespace
