// The program end to end: it starts without the services it mirrors,
// answers loop command 5 only with policy bit 0x40, follows the network
// service's interfaces for the capability bitmap, and reads the active mode
// from its store.
#include "services/brisconf/tests/brisconf_env.h"

#include <functional>

namespace {

using bristest::Env;
using bristest::waitFor;

zl::message capsRequest(uint32_t policy) {
  zl::message m;
  m.set(SYS_POLICY, policy);
  return m;
}

uint32_t caps(Env& env) {
  zl::message r = env.command({166}, 5, capsRequest(0x40));
  EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  return r.get(zl::u32_id(1), 0xffffffffu);
}

TEST(Process, StartsAloneAndRefusesCapsWithoutPolicy) {
  Env env;
  env.setUp();
  env.startBrisconf();
  EXPECT_EQ(caps(env), 0u);
  zl::message refused = env.command({166}, 5, capsRequest(0x3f));
  EXPECT_TRUE(zl::isError(refused));
  EXPECT_EQ(zl::getErrno(refused), ERR_INUSE);
  EXPECT_NE(env.log().find("caps=0"), std::string::npos);
}

// Interface records of [20,0] and the bitmap they give, added one after
// another to the stand-in (the mirror follows its notices).
TEST(Process, CapsFollowTheInterfaceTable) {
  Env env;
  env.setUp();
  env.startFake(20, R"({"tables": [{"handler": 0, "objects": [{"id": 1, "u32:0x10001": 1, "u32:0x10002": 2}]}]})");
  env.startBrisconf();
  // Ethernet only, no LTE kit: the plain router mode.
  ASSERT_TRUE(waitFor([&] { return caps(env) == 0x40u; }, 10000)) << env.log();

  struct Step {
    const char* what;
    std::string add;   // objects to add to [20,0]
    unsigned removeId; // 0: none
    uint32_t want;
  };
  const Step steps[] = {
      {"one radio and one Ethernet port", R"({"u32:0x10001": 35, "u32:2001": 1})", 0, 0x631E},
      {"two radios", R"({"u32:0x10001": 35, "u32:2001": 2})", 0, 0x628E},
      // A radio record without its radio field counts as no radio; other
      // kinds (tunnels, here 17) are not mirrored at all.
      {"a radio without field 2001 and a tunnel", R"([{"u32:0x10001": 35}, {"u32:0x10001": 17}])", 0, 0x628E},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(env.addObjects(20, 0, s.add)) << s.what;
    EXPECT_TRUE(waitFor([&] { return caps(env) == s.want; }, 10000)) << s.what << ": " << caps(env);
  }
}

TEST(Process, LteWithOneRadioAndNoEthernet) {
  Env env;
  env.setUp();
  env.startFake(20, R"({"tables": [{"handler": 0, "objects": [
      {"id": 5, "u32:0x10001": 58}, {"id": 6, "u32:0x10001": 35, "u32:2001": 1},
      {"id": 7, "u32:0x10001": 12}]}]})");
  env.startBrisconf();
  EXPECT_TRUE(waitFor([&] { return caps(env) == 0x44420u; }, 10000)) << env.log();
}

// An Ethernet-only device sold as an LTE kit counts as having LTE: not the
// plain router mode but the LTE modes.
TEST(Process, LteKitFromDefconfOrMarketName) {
  for (int variant = 0; variant < 2; ++variant) {
    Env env;
    env.setUp();
    if (variant == 0)
      bristest::writeText(env.root + "/zelu/etc/defconf", "defconfLte=eu\n");
    else
      bristest::writeText(env.root + "/zelu/etc/market", "hAP ax LTE kit\n");
    env.startFake(20, R"({"tables": [{"handler": 0, "objects": [{"id": 1, "u32:0x10001": 1}]}]})");
    env.startBrisconf();
    EXPECT_TRUE(waitFor([&] { return caps(env) == 0x20u; }, 10000)) << variant << " " << env.log();
  }
}

// The interface mirror asks the owner with its template (category 0, mask
// 0x80: no removed records) and keeps only the kinds the modes use.
TEST(Process, InterfaceMirrorSendsItsTemplate) {
  Env env;
  env.setUp();
  env.startFake(20, R"({"tables": [{"handler": 0, "objects": [{"id": 1, "u32:0x10001": 1}]}],
      "rules": [{"name": "lists", "path": [20, 0], "cmd": "getall", "record": true}]})");
  env.startBrisconf();
  zl::message q;
  q.set(zl::string_id(1), "lists");
  zl::message state;
  ASSERT_TRUE(waitFor([&] {
    state = env.command({20}, faketable::CMD_FT_STATE, q);
    return state.get(zl::u32_id(2), 0u) > 0;
  }, 10000));
  const vector<zl::message>* copies = state.find(zl::message_array_id(4));
  ASSERT_TRUE(copies && !copies->empty());
  EXPECT_EQ((*copies)[0].get(zl::u32_id(0x10002), 9u), 0u);
  EXPECT_EQ((*copies)[0].get(zl::u32_id(0x10011), 0u), 0x80u);
}

}  // namespace

namespace {

struct Watcher : zl::Handler {
  int notices = 0;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == CMD_NOTIFY) ++notices;
    return zl::Handler::cmdUnknown(req, cmd);
  }
};

std::vector<std::string> names(const zl::message& reply) {
  std::vector<std::string> out;
  if (const vector<zl::message>* list = reply.find(STD_LIST))
    for (const zl::message& o : *list)
      out.push_back(std::to_string(o.get(STD_ID, 0u)) + ":" + o.get(STD_NAME, string()).c_str());
  return out;
}

// Handler 104 lists the distinct names of the LTE table while somebody
// subscribes to it, and passes each change on as a bare notice.
TEST(Process, NameListFollowsTheLteTableWhileSubscribed) {
  Env env;
  env.setUp();
  env.startFake(20, R"({"tables": [{"handler": 0}, {"handler": 102, "objects": [
      {"str:12": "zeta"}, {"str:12": "Alpha"}, {"str:12": "alpha"}, {"str:12": "zeta"}, {"u32:1": 4}]}]})");
  env.startBrisconf();
  EXPECT_TRUE(names(env.command({166, 104}, CMD_GETALL)).empty()) << "not followed without subscribers";

  zl::Looper loop;
  Watcher w;
  loop.addHandler(7, &w);
  w.subscribe({166, 104}, CMD_NOTIFY);
  auto pump = [&](std::function<bool()> pred) {
    return waitFor([&] {
      loop.runner().runOnce(5);
      return pred();
    }, 10000);
  };
  auto list = [&] {
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{166, 104});
    m.set(SYS_CMD, CMD_GETALL);
    return names(w.exchangeMessage(m, 10000));
  };
  ASSERT_TRUE(pump([&] { return !list().empty(); })) << env.log();
  EXPECT_EQ(list(), (std::vector<std::string>{"1:Alpha", "2:alpha", "3:zeta"}));
  ASSERT_TRUE(env.addObjects(20, 102, R"({"str:12": "beta"})"));
  ASSERT_TRUE(pump([&] { return w.notices > 0; }));
  EXPECT_EQ(list(), (std::vector<std::string>{"1:Alpha", "2:alpha", "3:beta", "4:zeta"}));

  // A page holds at most 0x4000 bytes of objects, cut before the one that
  // would pass it.
  ASSERT_TRUE(env.addObjects(20, 102, R"({"repeat": 2000, "str:12": "name-{n}"})"));
  zl::message reply;
  ASSERT_TRUE(pump([&] {
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{166, 104});
    m.set(SYS_CMD, CMD_GETALL);
    reply = w.exchangeMessage(m, 10000);
    return names(reply).size() > 4;
  }));
  unsigned total = 0;
  for (const zl::message& o : *reply.find(STD_LIST)) total += o.max_length();
  EXPECT_LE(total, 0x4000u);
  EXPECT_GT(total, 0x4000u - 64) << "cut only where the next object does not fit";
  EXPECT_FALSE(reply.has(STD_COOKIE));

  w.unsubscribe({166, 104}, CMD_NOTIFY);
  ASSERT_TRUE(pump([&] { return list().empty(); }));
}

}  // namespace

namespace {

// The wireless package variant decides which mirrors are bound after 1056:
// a bound mirror's number answers (not a command it knows), an unbound
// number does not exist.
TEST(Process, PackageVariantBindsItsMirrors) {
  struct Case {
    const char* packages;
    bool wireless;  // the seven [88,...] mirrors at 1057-1063
  };
  const Case cases[] = {{"", true}, {"wifi 7.1\n", false}, {"wifi\nwireless 7.1\n", true}, {"wireless\n", true}};
  for (const Case& c : cases) {
    Env env;
    env.setUp();
    bristest::writeText(env.root + "/zelu/etc/packages", c.packages);
    env.startBrisconf();
    for (unsigned h : {1056u, 1057u, 1058u, 1059u, 1063u, 1064u}) {
      zl::message r = env.command({166, h}, CMD_GETCOUNT);
      bool exists = zl::getErrno(r) != ERR_NOPATH;
      bool want = h <= 1058 || (c.wireless && h <= 1063);
      EXPECT_EQ(exists, want) << "packages \"" << c.packages << "\" handler " << h;
    }
  }
}

// Subscribers of the loop's own handler load the modes like those of a
// mode; the last one leaving unloads them.
TEST(Process, LoopSubscribersLoadTheModes) {
  Env env;
  env.setUp();
  env.startBrisconf();
  zl::Looper loop;
  zl::Handler w;
  loop.addHandler(3, &w);
  w.subscribe({166}, CMD_NOTIFY);
  EXPECT_TRUE(waitFor([&] { return env.log().find("FIRST SUBSCRIBER") != std::string::npos; }, 10000)) << env.log();
  EXPECT_TRUE(waitFor([&] { return env.log().find("active=0") != std::string::npos; }, 10000)) << env.log();
  w.unsubscribe({166}, CMD_NOTIFY);
  EXPECT_TRUE(waitFor([&] { return env.log().find("LAST UNSUBSCRIBED") != std::string::npos; }, 10000)) << env.log();
}

}  // namespace
