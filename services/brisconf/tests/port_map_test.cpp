// Handler 105 in this process's loop against a table stand-in at service
// 20: [20,0] the WAN port (in list 0x2000000) and the LAN bridge, [20,1]
// their addresses, [20,5] the NAT rules.
#include <arpa/inet.h>

#include <functional>
#include <string>

#include "platform/qmsg/looper.h"
#include "services/brisconf/handlers/port_map.h"
#include "services/brisconf/tests/brisconf_env.h"

namespace {

using bristest::Env;
using namespace brisconf;

// The list id that the handler's callback hands out by default; AddSetRemove expects to find it in
// field 1102 of an added rule.
const uint32_t WAN_LIST = 0x2000000;

const char* kFixture = R"({"tables": [
  {"handler": 0, "objects": [{"id": 1, "u32:0x10001": 1, "u32[]:65596": [1]},
                             {"id": 2, "u32:0x10001": 12, "u32[]:65596": [2]},
                             {"id": 3, "u32:0x10001": 1}]},
  {"handler": 1, "objects": [{"id": 1, "ip:1": "203.0.113.2", "ip:3": "255.255.255.0", "u32:10": 1},
                             {"id": 2, "ip:1": "10.0.0.1", "ip:3": "255.255.255.0", "u32:10": 2},
                             {"id": 3, "ip:1": "10.9.0.1", "ip:3": "255.255.255.0", "u32:10": 3,
                              "bool:STD_DISABLED": true}]},
  {"handler": 5, "objects": [
    {"id": 1, "str:39": "dstnat", "u32:40": 22, "bool:404": true, "bool:22": false, "u32:11": 6,
     "bool:440": true, "bool:216": false, "u32[]:99": [8080, 8080], "bool:1006": true,
     "ip:1000": "10.0.0.5", "ip:1001": "10.0.0.5", "bool:1007": true, "u32:1002": 80, "u32:1003": 80,
     "str:STD_COMMENT": "web"},
    {"id": 2, "str:39": "dstnat", "u32:40": 22, "bool:404": true, "bool:22": false, "u32:11": 6,
     "bool:440": true, "bool:216": false, "u32[]:99": [1000, 2000], "bool:1006": true,
     "ip:1000": "10.0.0.6", "ip:1001": "10.0.0.6", "bool:1007": true, "u32:1002": 80, "u32:1003": 80},
    {"id": 3, "str:39": "srcnat", "u32:40": 21},
    {"id": 4, "str:39": "dstnat", "u32:40": 22, "bool:404": true, "bool:22": false, "u32:11": 17,
     "bool:440": true, "bool:216": false, "u32[]:99": [53, 53], "bool:1006": true,
     "ip:1000": "10.0.0.7", "ip:1001": "10.0.0.7", "bool:1007": true, "u32:1002": 53, "u32:1003": 53,
     "bool:410": true}]}]})";

uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Builds a request without checking ranges, so that bad values can be sent too. A null inside
// address or comment leaves its field out altogether, which is not the same as sending it empty.
zl::message mapping(uint32_t proto, uint32_t port, const char* inside, uint32_t insidePort, const char* comment) {
  zl::message m;
  m.set(zl::u32_id(1), proto);
  m.set(zl::u32_id(2), port);
  if (inside) m.set(zl::be32_id(3), ip(inside));
  m.set(zl::u32_id(4), insidePort);
  if (comment) m.set(STD_COMMENT, comment);
  return m;
}

class PortMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startFake(20, kFixture);
    ifaces.bind({20, 0});
    addresses.bind({20, 1});
    nat.bind({20, 5});
    // The interface mirror is kept listening for the whole test with a callback that does nothing.
    // The NAT mirror is only bound here, so a test can tell from nat.listening() whether the
    // handler follows it.
    ifaces.listen(&nothing, this);
    // The callback reads wanList at each call, so a test can change the list after the handler is
    // built.
    map.reset(new PortMap(&nat, &addresses, &ifaces, [this] { return wanList; }));
    loop.addHandler(PortMap::NUMBER, map.get());
    loop.addHandler(50, &client);
  }
  // The loop was given plain pointers, so both handlers leave it before the map is destroyed. The
  // map in turn goes while the mirrors it points to still exist.
  void TearDown() override {
    loop.removeHandler(50);
    loop.removeHandler(PortMap::NUMBER);
    map.reset();
    ifaces.unlisten(&nothing, this);
  }
  static void nothing(void*) {}
  // The message is taken by value: callers can reuse theirs for the next request, without the
  // routing keys added here.
  zl::message ask(uint32_t cmd, zl::message f = zl::message()) {
    f.set(SYS_TO, vector<uint32_t>{loop.service(), PortMap::NUMBER});
    f.set(SYS_CMD, cmd);
    f.set(SYS_USER, "alice");
    return client.exchangeMessage(f, 10000);
  }
  // Turns the loop once before each check. With a predicate that stays false it simply runs the
  // loop for the given time, which gives an unwanted write the chance to show up.
  bool pump(std::function<bool()> pred, int ms = 10000) {
    return bristest::waitFor([&] {
      loop.runner().runOnce(5);
      return pred();
    }, ms);
  }
  // The stand-in's NAT rules, flattened, in id order.
  std::string natRules() {
    zl::message r = env.command({20, 5}, CMD_GETALL);
    std::string out;
    if (const vector<zl::message>* list = r.find(STD_LIST))
      for (const zl::message& o : *list) {
        // The whole flattened record is kept, so a change to any field of a rule makes two
        // snapshots differ.
        vector<unsigned char> flat = o.flatten();
        out += std::to_string(o.get(STD_ID, 0u)) + ":" + std::string(flat.begin(), flat.end()) + ";";
      }
    return out;
  }
  // The result points into last, so the next call overwrites it; fetch the rule again after each
  // change. Any error reply gives null, not just a missing rule.
  const zl::message* natRule(uint32_t id) {
    zl::message q;
    q.set(STD_ID, id);
    last = env.command({20, 5}, CMD_GETOBJ, q);
    return zl::isError(last) ? nullptr : &last;
  }

  Env env;
  ObjMap ifaces, addresses, nat;
  // The runtime root before the loop: its bus socket lives there.
  bool rooted_ = (env.setUp(), true);
  zl::Looper loop;
  zl::Handler client;
  std::unique_ptr<PortMap> map;
  uint32_t wanList = WAN_LIST;
  zl::message last;
};

TEST_F(PortMapTest, ShowsOnlyRulesOfTheMappingShape) {
  zl::message all = ask(CMD_GETALL);
  const vector<zl::message>* list = all.find(STD_LIST);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u) << "a port range, a source-NAT rule and one with another match are no mappings";
  const zl::message& m = (*list)[0];
  EXPECT_EQ(m.get(STD_ID, 0u), 1u);
  EXPECT_EQ(m.get(zl::u32_id(1), 0u), 6u);
  EXPECT_EQ(m.get(zl::u32_id(2), 0u), 8080u);
  EXPECT_EQ(m.get(zl::be32_id(3), 0u), ip("10.0.0.5"));
  EXPECT_EQ(m.get(zl::u32_id(4), 0u), 80u);
  EXPECT_EQ(m.get(STD_COMMENT, string()), "web");
  // Rule 2 exists in the NAT table, yet asking for it by id must fail just as it is left out of
  // the list.
  zl::message q;
  q.set(STD_ID, 2u);
  EXPECT_EQ(zl::getErrno(ask(CMD_GETOBJ, q)), ERR_NOTFOUND);
}

// A refused mapping writes nothing: another protocol, a port outside
// 1-65535 or an inside address that is no host of a LAN network.
TEST_F(PortMapTest, RefusesBadMappingsWritingNothing) {
  ask(CMD_GETALL);
  std::string before = natRules();
  struct Case {
    const char* what;
    zl::message m;
  };
  const Case cases[] = {
      {"ICMP", mapping(1, 8080, "10.0.0.9", 80, nullptr)},
      {"protocol 0", mapping(0, 8080, "10.0.0.9", 80, nullptr)},
      {"SCTP", mapping(132, 8080, "10.0.0.9", 80, nullptr)},
      {"port 0", mapping(6, 0, "10.0.0.9", 80, nullptr)},
      {"port 65536", mapping(17, 65536, "10.0.0.9", 80, nullptr)},
      {"inside port 0", mapping(6, 8080, "10.0.0.9", 0, nullptr)},
      {"inside port 70000", mapping(6, 8080, "10.0.0.9", 70000, nullptr)},
      {"no inside address", mapping(6, 8080, nullptr, 80, nullptr)},
      {"a WAN-side host", mapping(6, 8080, "203.0.113.9", 80, nullptr)},
      {"the LAN network address", mapping(6, 8080, "10.0.0.0", 80, nullptr)},
      {"the LAN broadcast", mapping(6, 8080, "10.0.0.255", 80, nullptr)},
      {"multicast", mapping(6, 8080, "224.0.0.5", 80, nullptr)},
      {"no network of ours", mapping(6, 8080, "192.168.5.5", 80, nullptr)},
      {"a disabled address's network", mapping(6, 8080, "10.9.0.5", 80, nullptr)},
  };
  for (const Case& c : cases) {
    zl::message r = ask(CMD_ADDOBJ, c.m);
    EXPECT_EQ(zl::getErrno(r), ERR_INVALID) << c.what;
    zl::message set = c.m;
    // Rule 1 is a real mapping, so the refusal comes from the bad field and not from a failed
    // lookup.
    set.set(STD_ID, 1u);
    EXPECT_EQ(zl::getErrno(ask(CMD_SETOBJ, set)), ERR_INVALID) << c.what;
  }
  pump([] { return false; }, 200);
  EXPECT_EQ(natRules(), before);
  EXPECT_EQ(map->mappings().size(), 1u);
}

TEST_F(PortMapTest, AddSetRemove) {
  zl::message r = ask(CMD_ADDOBJ, mapping(17, 5353, "10.0.0.9", 53, "dns"));
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  uint32_t id = r.get(STD_ID, 0u);
  ASSERT_NE(id, 0u);
  const zl::message* rule = natRule(id);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->get(zl::string_id(39), string()), "dstnat");
  EXPECT_EQ(rule->get(zl::u32_id(40), 0u), 22u);
  EXPECT_EQ(rule->get(zl::u32_id(11), 0u), 17u);
  vector<uint32_t> ports = rule->get(zl::u32_array_id(99), vector<uint32_t>());
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], 5353u);
  EXPECT_EQ(ports[1], 5353u);
  EXPECT_EQ(rule->get(zl::be32_id(1001), 0u), ip("10.0.0.9"));
  EXPECT_EQ(rule->get(zl::u32_id(1003), 0u), 53u);
  EXPECT_EQ(rule->get(zl::u32_id(1102), 0u), WAN_LIST);
  EXPECT_TRUE(rule->get(zl::bool_id(3002), false));
  EXPECT_EQ(rule->get(STD_COMMENT, string()), "dns");
  EXPECT_EQ(rule->get(SYS_USER, string()), "");  // routing keys are not kept

  // A set is not merged: the comment it omits is cleared.
  zl::message set = mapping(6, 2222, "10.0.0.10", 22, nullptr);
  set.set(STD_ID, id);
  ASSERT_FALSE(zl::isError(ask(CMD_SETOBJ, set)));
  rule = natRule(id);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->get(zl::u32_id(11), 0u), 6u);
  // The default "x" tells a missing comment from an empty one: the set must leave the field
  // present and empty.
  EXPECT_EQ(rule->get(STD_COMMENT, string("x")), "");
  zl::message q;
  q.set(STD_ID, id);
  EXPECT_EQ(ask(CMD_GETOBJ, q).get(zl::u32_id(2), 0u), 2222u);

  // This request has an id and no mapping fields, so ERR_NOTFOUND also shows that the id is looked
  // up before the fields are checked.
  q.set(STD_ID, 999u);
  EXPECT_EQ(zl::getErrno(ask(CMD_SETOBJ, q)), ERR_NOTFOUND);
  EXPECT_EQ(zl::getErrno(ask(CMD_REMOVEOBJ, q)), ERR_NOTFOUND);
  q.set(STD_ID, id);
  ASSERT_FALSE(zl::isError(ask(CMD_REMOVEOBJ, q)));
  ASSERT_TRUE(pump([&] { return natRule(id) == nullptr; }));
  EXPECT_EQ(map->mappings().count(id), 0u);
}

TEST_F(PortMapTest, NoWanListNoWrite) {
  // This value means that there is no WAN list. The requests below are otherwise valid, so only
  // the missing list can refuse them.
  wanList = 0xffffffffu;
  std::string before = natRules();
  zl::message r = ask(CMD_ADDOBJ, mapping(6, 8080, "10.0.0.9", 80, nullptr));
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_EQ(zl::getError(r), "WAN port list missing");
  zl::message set = mapping(6, 8080, "10.0.0.9", 80, nullptr);
  set.set(STD_ID, 1u);
  EXPECT_EQ(zl::getError(ask(CMD_SETOBJ, set)), "WAN port list missing");
  EXPECT_EQ(natRules(), before);
}

TEST_F(PortMapTest, FollowsRuleChangesWhileSubscribed) {
  client.subscribe({loop.service(), PortMap::NUMBER}, CMD_NOTIFY);
  ASSERT_TRUE(pump([&] { return map->mappings().size() == 1; }));
  // The port-range rule becomes a single port: now a mapping.
  zl::message s;
  s.set(STD_ID, 2u);
  s.set(zl::u32_array_id(99), vector<uint32_t>{1000, 1000});
  ASSERT_FALSE(zl::isError(env.command({20, 5}, CMD_SETOBJ, s)));
  ASSERT_TRUE(pump([&] { return map->mappings().size() == 2; }));
  // And back to a range: gone again.
  s.set(zl::u32_array_id(99), vector<uint32_t>{1000, 1001});
  ASSERT_FALSE(zl::isError(env.command({20, 5}, CMD_SETOBJ, s)));
  ASSERT_TRUE(pump([&] { return map->mappings().size() == 1; }));
  ASSERT_TRUE(env.remove(20, 5, 1));
  ASSERT_TRUE(pump([&] { return map->mappings().empty(); }));
  client.unsubscribe({loop.service(), PortMap::NUMBER}, CMD_NOTIFY);
  // Once its last subscriber has left, the handler must let go of the NAT mirror.
  ASSERT_TRUE(pump([&] { return !nat.listening(); }));
}

TEST_F(PortMapTest, PagesStayWithinTheLimit) {
  // A first entry larger than a page still comes alone.
  zl::message big = mapping(6, 9000, "10.0.0.9", 80, nullptr);
  // 0x4100 is 16640 characters, more than the page limit of 0x4000 (16384) by the comment alone.
  big.set(STD_COMMENT, std::string(0x4100, 'c').c_str());
  ASSERT_FALSE(zl::isError(ask(CMD_ADDOBJ, big)));
  uint32_t firstSmall = 0;
  // The 40 comments come to 32000 characters, too many for one page. With the big entry on a page
  // of its own that makes at least three pages, and with rule 1 there are 1 + 1 + 40 = 42 entries.
  for (unsigned i = 0; i < 40; ++i) {
    zl::message m = mapping(6, 9001 + i, "10.0.0.9", 80, std::string(800, 'a' + i % 26).c_str());
    zl::message r = ask(CMD_ADDOBJ, m);
    ASSERT_FALSE(zl::isError(r));
    if (!firstSmall) firstSmall = r.get(STD_ID, 0u);
  }
  zl::message page;
  unsigned seen = 0, pages = 0;
  // Stands for no cookie: the first request is sent without one, and later ones pass on what the
  // last page returned.
  uint32_t cookie = 0xffffffffu;
  do {
    zl::message q;
    if (cookie != 0xffffffffu) q.set(STD_COOKIE, cookie);
    page = ask(CMD_GETALL, q);
    ASSERT_FALSE(zl::isError(page));
    const vector<zl::message>* list = page.find(STD_LIST);
    ASSERT_TRUE(list && !list->empty());
    unsigned bytes = 0;
    for (const zl::message& m : *list) bytes += m.max_length();
    // A page with a single entry is exempt, since an oversized entry has to be delivered somehow.
    if (list->size() > 1) {
      EXPECT_LE(bytes, 0x4000u);
    }
    seen += list->size();
    ++pages;
    cookie = page.get(STD_COOKIE, 0xffffffffu);
  } while (page.has(STD_COOKIE) && pages < 100);
  EXPECT_EQ(seen, 42u);
  EXPECT_GE(pages, 3u);
  zl::message lim;
  lim.set(STD_LIMIT, 5u);
  // The cookie is the id of a mapping. Five small entries fit well within a page, so here the
  // count limit ends the page and not the size.
  lim.set(STD_COOKIE, firstSmall);
  EXPECT_EQ(ask(CMD_GETALL, lim).find(STD_LIST)->size(), 5u);
  // A cookie that names no mapping is an error, not an empty page or a fresh start.
  lim.set(STD_COOKIE, 12345u);
  EXPECT_EQ(zl::getErrno(ask(CMD_GETALL, lim)), ERR_NOTFOUND);
}

}  // namespace
