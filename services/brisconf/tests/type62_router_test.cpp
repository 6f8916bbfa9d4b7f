// Set-up mode 12 (the type-62 interface as the WAN) end to end: its
// settings, its status poll, a set's golden write log and the WAN list it
// gives the port mappings.
#include <string.h>

#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::ip;

// The router fixture's interfaces plus the type-62 interface 30, which
// answers its status poll with a link up.
std::string type62Net() {
  std::string net = bristest::kNet;
  size_t at = net.find("{\"id\": 10,");
  net.insert(at, R"({"id": 30, "u32:0x10001": 62, "raw:1001": "020000000030", "u32:2000": 3, "u32:2002": 1,
      "str:2001": "cpe-east", "str:2005": "sector 4", "bool:3100": true, "raw:3101": "0a0b0c0d0e0f",
      "u32:3105": 54, "u32:3104": 866, "u32:3102": 1200},
    )");
  return net;
}

class Type62Router : public bristest::RouterFixture {
 protected:
  void SetUp() override { start(type62Net().c_str()); }
  zl::message ask12(uint32_t cmd, zl::message f = zl::message()) { return ask(cmd, f, 12); }
};

TEST_F(Type62Router, ReadsSettingsAndPollsTheStatus) {
  zl::message r = ask12(CMD_GET);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(r.get(zl::u32_id(600), 0u), 3u);
  EXPECT_EQ(r.get(zl::u32_id(601), 0u), 1u);
  EXPECT_EQ(r.get(zl::string_id(602), string()), "cpe-east");
  EXPECT_EQ(r.get(zl::string_id(603), string()), "sector 4");

  // While the page is open the status comes in and the histories grow.
  zl::Looper loop;
  zl::Handler page;
  loop.addHandler(1, &page);
  page.subscribe({166, 12}, CMD_NOTIFY);
  zl::message get;
  get.set(SYS_TO, vector<uint32_t>{166, 12});
  get.set(SYS_CMD, CMD_GET);
  zl::message now;
  EXPECT_TRUE(bristest::waitFor([&] {
    loop.runner().runOnce(20);
    now = page.exchangeMessage(get, 10000);
    const vector<uint32_t>* h = now.find(zl::u32_array_id(800));
    return h && h->size() >= 4;
  }, 20000)) << now.dump2().c_str();
  EXPECT_EQ(now.get(zl::u32_id(701), 0u), 54u);
  const vector<unsigned char>* link = now.find(zl::raw_id(700));
  ASSERT_TRUE(link);
  const unsigned char want[] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  ASSERT_EQ(link->size(), sizeof(want));
  EXPECT_EQ(memcmp(link->data(), want, sizeof(want)), 0);
  const vector<uint32_t>* rate = now.find(zl::u32_array_id(800));
  const vector<uint32_t>* value = now.find(zl::u32_array_id(702));
  ASSERT_TRUE(rate && value);
  EXPECT_EQ((*rate)[1], 866u);
  EXPECT_EQ((*value)[1], 1200u);
  page.unsubscribe({166, 12}, CMD_NOTIFY);
  loop.runner().runOnce(20);
  loop.removeHandler(1);
  EXPECT_NE(env.log().find("status: "), std::string::npos);
}

TEST_F(Type62Router, SetWritesTheGoldenLog) {
  ASSERT_FALSE(zl::isError(ask12(CMD_GET)));
  zl::message s = bristest::routerSet();
  s.set(zl::u32_id(600), 4u);
  s.set(zl::string_id(602), "cpe-west");
  zl::message r = ask12(CMD_SET, s);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
  golden("mode12_set.log", settledWrites());
  r = ask12(CMD_GET);
  EXPECT_EQ(r.get(zl::u32_id(600), 0u), 4u);
  EXPECT_EQ(r.get(zl::string_id(602), string()), "cpe-west");
  EXPECT_EQ(r.get(zl::string_id(603), string()), "sector 4");

  // Unchanged settings are not written again.
  std::string before = writes();
  zl::message same;
  same.set(zl::u32_id(600), 4u);
  ASSERT_FALSE(zl::isError(ask12(CMD_SET, same)));
  std::string added = settledWrites();
  for (size_t start = 0, end; (end = before.find('\n', start)) != std::string::npos; start = end + 1) {
    size_t at = added.find(before.substr(start, end - start + 1));
    ASSERT_NE(at, std::string::npos) << "a write of the first set is gone";
    added.erase(at, end - start + 1);
  }
  EXPECT_EQ(added.find("\"path\":[20,0]"), std::string::npos) << added;
}

// Mode 12 is the active mode with a type-62 interface: handler 105 writes
// through the "WAN" list of its interface lists.
TEST_F(Type62Router, PortMappingUsesTheWanList) {
  zl::message s;
  s.set(zl::bool_id(9), true);
  ASSERT_FALSE(zl::isError(ask12(CMD_SET, s)));
  zl::message m;
  m.set(zl::u32_id(1), 17u);
  m.set(zl::u32_id(2), 5353u);
  m.set(zl::be32_id(3), ip("10.0.0.9"));
  m.set(zl::u32_id(4), 53u);
  zl::message r = env.command({166, 105}, CMD_ADDOBJ, m);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  zl::message q;
  q.set(STD_ID, r.get(STD_ID, 0u));
  zl::message rule = env.command({20, 5}, CMD_GETOBJ, q);
  EXPECT_EQ(rule.get(zl::u32_id(1102), 0u), 0x2000001u) << rule.dump2().c_str();
}

}  // namespace
