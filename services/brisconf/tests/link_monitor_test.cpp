// Handler 101 in this process's loop against stand-ins for the interfaces
// ([20,0]) and the wireless service's registration table [88,6], whose
// commands 1 and 2 (monitoring on and off) are recorded by rules.
#include <functional>
#include <memory>
#include <set>

#include "platform/qmsg/looper.h"
#include "services/brisconf/handlers/link_monitor.h"
#include "services/brisconf/tests/brisconf_env.h"

namespace {

using bristest::Env;
using namespace brisconf;

// Radios 5 and 6 have band bit 0 (the last of them, 6, is monitored while
// no radio without it exists); 7 is a guest interface, not a radio.
const char* kIfaces = R"({"tables": [{"handler": 0, "objects": [
  {"id": 5, "u32:0x10001": 35, "u32:2001": 1, "u32:2303": 1},
  {"id": 6, "u32:0x10001": 35, "u32:2001": 2, "u32:2303": 1, "u32:2221": 20, "u32:2075": 0},
  {"id": 7, "u32:0x10001": 35, "u32:2051": 6, "u32:2303": 2}]}]})";
const char* kWireless = R"({"tables": [{"handler": 6, "objects": [
    {"id": 1, "u32:6": 40, "bool:11": true, "bool:16": true, "raw:1": "0200000000aa"},
    {"id": 2, "u32:6": 50, "bool:16": true},
    {"id": 3, "u32:6": 60}]}],
  "rules": [{"name": "start", "path": [88, 6], "cmd": 1, "record": true, "reply": {}},
            {"name": "stop", "path": [88, 6], "cmd": 2, "record": true, "reply": {}}]})";

const zl::u32_id KIND(801);
const zl::u32_array_id HISTORY(800);
const uint32_t NONE = 0xffffffffu;

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFake(20, kIfaces);
    env.startFake(88, kWireless);
    // The loop after the runtime root: its bus socket lives there.
    loop.reset(new zl::Looper);
    ifaces.bind({20, 0});
    monitor.reset(new LinkMonitor(&ifaces));
    loop->addHandler(LinkMonitor::NUMBER, monitor.get());
    loop->addHandler(50, &client);
  }
  void TearDown() override {
    loop->removeHandler(50);
    loop->removeHandler(LinkMonitor::NUMBER);
    monitor.reset();
    loop.reset();
  }
  zl::message ask(uint32_t cmd, zl::message f = zl::message()) {
    f.set(SYS_TO, vector<uint32_t>{loop->service(), LinkMonitor::NUMBER});
    f.set(SYS_CMD, cmd);
    return client.exchangeMessage(f, 10000);
  }
  bool pump(std::function<bool()> pred, int ms = 10000) {
    return bristest::waitFor([&] {
      loop->runner().runOnce(5);
      return pred();
    }, ms);
  }
  std::map<uint32_t, zl::message> list() {
    std::map<uint32_t, zl::message> out;
    zl::message r = ask(CMD_GETALL);
    if (const vector<zl::message>* l = r.find(STD_LIST))
      for (const zl::message& e : *l) out[e.get(STD_ID, 0u)] = e;
    return out;
  }
  // The requests the rule `name` of the wireless stand-in has recorded.
  vector<zl::message> recorded(const char* name) {
    zl::message q;
    q.set(zl::string_id(1), name);
    zl::message r = env.command({88}, faketable::CMD_FT_STATE, q);
    const vector<zl::message>* copies = r.find(zl::message_array_id(4));
    return copies ? *copies : vector<zl::message>();
  }
  void setIface(uint32_t id, zl::message f) {
    f.set(STD_ID, id);
    ASSERT_FALSE(zl::isError(env.command({20, 0}, CMD_SETOBJ, f)));
  }

  Env env;
  ObjMap ifaces;
  std::unique_ptr<zl::Looper> loop;
  zl::Handler client;
  std::unique_ptr<LinkMonitor> monitor;
};

// The first radio without band bit 0, else the last one with it; guest
// interfaces and a radio's removal are followed.
TEST_F(Links, RadioChoice) {
  uint32_t a = NONE, b = NONE;
  auto add = [&](uint32_t radioField, uint32_t bands) {
    zl::message f;
    f.set(zl::u32_id(0x10001), 35u);
    f.set(zl::u32_id(2001), radioField);
    f.set(zl::u32_id(2303), bands);
    zl::message r = env.command({20, 0}, CMD_ADDOBJ, f);
    EXPECT_FALSE(zl::isError(r));
    return r.get(STD_ID, NONE);
  };
  struct Row {
    const char* what;
    std::function<void()> change;
    std::function<uint32_t()> radio;
  };
  const Row rows[] = {
      {"only band-0 radios: the last", [] {}, [] { return 6u; }},
      {"a radio without band bit 0 wins", [&] { a = add(3, 2); }, [&] { return a; }},
      {"the first of those", [&] { b = add(4, 6); }, [&] { return a; }},
      {"removed: the next", [&] { env.remove(20, 0, a); }, [&] { return b; }},
      {"that one loses its radio field",
       [&] {
         zl::message f;
         f.set(zl::u32_id(2001), 0u);
         setIface(b, f);
       },
       [] { return 6u; }},
      {"no radio left",
       [&] {
         env.remove(20, 0, 5);
         env.remove(20, 0, 6);
       },
       [] { return NONE; }},
  };
  ASSERT_TRUE(pump([&] { return !ifaces.objects().empty(); }));
  for (const Row& row : rows) {
    row.change();
    EXPECT_TRUE(pump([&] { return monitor->radio() == row.radio(); })) << row.what << ": " << monitor->radio();
  }
}

// While subscribed: command 1 names the radio and its state, the links
// are listed with their kind (801) and signal history (800); a link gone
// from the table is dropped; the last subscriber's leaving sends command 2.
TEST_F(Links, ListsLinksWhileSubscribed) {
  EXPECT_TRUE(recorded("start").empty()) << "nobody subscribes yet";
  client.subscribe({loop->service(), LinkMonitor::NUMBER}, CMD_NOTIFY);
  std::map<uint32_t, zl::message> l;
  ASSERT_TRUE(pump([&] {
    l = list();
    return l.size() == 3 && l[1].get(HISTORY, vector<uint32_t>()).size() >= 4;
  })) << "two walks a second apart";
  vector<zl::message> start = recorded("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].get(STD_ID, 0u), 6u);
  EXPECT_TRUE(start[0].get(zl::bool_id(101), false));
  struct Row {
    uint32_t id, kind, signal;
  };
  for (Row row : {Row{1, 2, 40}, Row{2, 3, 50}, Row{3, 1, 60}}) {
    EXPECT_EQ(l[row.id].get(KIND, 0u), row.kind) << "link " << row.id;
    vector<uint32_t> h = l[row.id].get(HISTORY, vector<uint32_t>());
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[1], row.signal);
    EXPECT_EQ(h.size() % 2, 0u);
  }
  EXPECT_EQ(l[1].get(zl::raw_id(1), vector<unsigned char>()).size(), 6u) << "the entry's own fields";

  ASSERT_TRUE(env.remove(88, 6, 2));
  EXPECT_TRUE(pump([&] { return list().count(2) == 0; }));
  EXPECT_EQ(list().size(), 2u);

  client.unsubscribe({loop->service(), LinkMonitor::NUMBER}, CMD_NOTIFY);
  ASSERT_TRUE(pump([&] { return recorded("stop").size() == 1; }));
  EXPECT_EQ(recorded("stop")[0].get(STD_ID, 0u), 6u);
  EXPECT_FALSE(monitor->monitoring());
  EXPECT_TRUE(list().empty());
}

// A change of the radio's 2221, 2075 or disabled flag starts monitoring
// over (command 2, then command 1 with the new state); an error reply of
// the walk starts over with command 1 a second later.
TEST_F(Links, RestartsOnRadioChangesAndErrors) {
  client.subscribe({loop->service(), LinkMonitor::NUMBER}, CMD_NOTIFY);
  ASSERT_TRUE(pump([&] { return list().size() == 3; }));
  struct Row {
    const char* what;
    zl::message change;
    bool enabled;
  };
  zl::message channel, width, off;
  channel.set(zl::u32_id(2221), 40u);
  width.set(zl::u32_id(2075), 101u);
  off.set(STD_DISABLED, true);
  const Row rows[] = {{"2221", channel, true}, {"2075", width, true}, {"disabled", off, false}};
  size_t starts = 1, stops = 0;
  for (const Row& row : rows) {
    setIface(6, row.change);
    ++starts;
    ++stops;
    ASSERT_TRUE(pump([&] { return recorded("start").size() == starts; })) << row.what;
    EXPECT_EQ(recorded("stop").size(), stops) << row.what;
    EXPECT_EQ(recorded("start").back().get(zl::bool_id(101), !row.enabled), row.enabled) << row.what;
  }

  zl::message rule;
  rule.set(zl::string_id(1), R"({"name": "down", "path": [88, 6], "cmd": "getall", "fail": 1})");
  ASSERT_FALSE(zl::isError(env.command({88}, faketable::CMD_FT_RULES, rule)));
  EXPECT_TRUE(pump([&] { return recorded("start").size() == starts + 1; })) << "command 1 again after the error";
  EXPECT_TRUE(pump([&] { return list().size() == 3; }));
  EXPECT_EQ(recorded("stop").size(), stops) << "an error does not stop the registration table";
}

// Pages hold at most 0x4000 flattened bytes, follow each other by cookie
// in id order and list every link once; an unknown cookie is refused.
TEST_F(Links, PagesStayWithinTheLimit) {
  ASSERT_TRUE(env.addObjects(88, 6, R"({"repeat": 300, "u32:6": 70, "str:20": "a-long-name-{n}-padding-padding-padding-padding-padding-padding-padding-padding-padding"})"));
  client.subscribe({loop->service(), LinkMonitor::NUMBER}, CMD_NOTIFY);
  ASSERT_TRUE(pump([&] {
    zl::message r = ask(CMD_GETALL);
    return r.has(STD_COOKIE);
  }));
  // Let the walk finish so every link is known.
  ASSERT_TRUE(pump([&] {
    size_t n = 0;
    uint32_t cookie = NONE;
    do {
      zl::message q;
      if (cookie != NONE) q.set(STD_COOKIE, cookie);
      zl::message r = ask(CMD_GETALL, q);
      if (zl::isError(r)) return false;
      n += r.find(STD_LIST)->size();
      cookie = r.get(STD_COOKIE, NONE);
    } while (cookie != NONE);
    return n == 303;
  }));
  std::set<uint32_t> seen;
  uint32_t cookie = NONE, last = 0;
  unsigned pages = 0;
  do {
    zl::message q;
    if (cookie != NONE) q.set(STD_COOKIE, cookie);
    zl::message r = ask(CMD_GETALL, q);
    ASSERT_FALSE(zl::isError(r));
    unsigned bytes = 0;
    for (const zl::message& e : *r.find(STD_LIST)) {
      bytes += e.flatten().size();
      uint32_t id = e.get(STD_ID, 0u);
      EXPECT_GT(id, last) << "id order";
      last = id;
      EXPECT_TRUE(seen.insert(id).second) << "listed twice: " << id;
    }
    EXPECT_LE(bytes, unsigned(LinkMonitor::PAGE_BYTES));
    EXPECT_FALSE(r.find(STD_LIST)->empty());
    cookie = r.get(STD_COOKIE, NONE);
    ++pages;
  } while (cookie != NONE && pages < 100);
  EXPECT_EQ(seen.size(), 303u);
  EXPECT_GT(pages, 1u);
  zl::message q;
  q.set(STD_COOKIE, 99999u);
  EXPECT_EQ(zl::getErrno(ask(CMD_GETALL, q)), ERR_NOTFOUND);
}

}  // namespace
