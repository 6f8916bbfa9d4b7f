// The table controls of the faketable program, against the program itself:
// objects added mid-run in the fixture's form (templates, growing counters
// that follow the test clock and read at a requested second), notices and
// requests sent from a table, and a table's subscription and get-all counts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/faketable/table_controls.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/testclock.h"
#include "platform/qmsg/util.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

const unsigned kFake = 4201;

// This test's bus client: it answers requests sent to it (keeping their
// senders) and keeps the notices it gets.
class Peer : public zl::Handler {
 public:
  void handleCmd(const zl::message& msg, unsigned cmd) override {
    if (cmd == 0x7101) {
      notices.push_back(msg);
      return;
    }
    if (cmd == 0x7102) {
      if (const vector<uint32_t>* from = msg.find(SYS_FROM)) senders.push_back(*from);
      zl::message r;
      r.set(zl::u32_id(9), 77u);
      replyMessage(msg, r);
      return;
    }
    zl::Handler::handleCmd(msg, cmd);
  }
  std::vector<zl::message> notices;
  std::vector<vector<uint32_t>> senders;
};

class TableControls : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/faketable-controls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    clock_ = root_ + "/testclock";
    zl::setTestClock(clock_.c_str(), 0, 0);
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    setenv("ZL_TEST_CLOCK", clock_.c_str(), 1);
    testsupport::writeText(root_ + "/fixture.json",
                           "{\"tables\": [{\"handler\": 0, \"grow_at\": \"u32:102\"}, {\"handler\": 3, \"ids\": [0, 99], \"getobj_commands\": [\"0x10001\"]}]}");
    setenv("ZL_SERVICE", std::to_string(kFake).c_str(), 1);
    fake_ = netns::spawnIn(0, {std::string(OMB_BUILD_DIR) + "/bin/faketable", "--fixture", root_ + "/fixture.json"},
                           root_ + "/fake.log");
    setenv("ZL_SERVICE", "4202", 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return access((root_ + "/ram/zlbus/" + std::to_string(kFake)).c_str(), F_OK) == 0; }));
    loop_ = new zl::Looper;
    loop_->addHandler(1, &peer_);
  }
  void TearDown() override {
    if (loop_) {
      loop_->removeHandler(1);
      delete loop_;
    }
    fake_.stop();
    unsetenv("ZL_SERVICE");
    unsetenv("ZL_TEST_CLOCK");
    if (!root_.empty()) netns::runWait({"/bin/rm", "-rf", root_});
  }

  // Sends a request and serves this process's bus until its reply comes.
  zl::message ask(zl::message req) {
    zl::message reply;
    bool got = false;
    peer_.postMessage(req, 10000, [&](const zl::message& r) {
      reply = r;
      got = true;
      loop_->leave();
    });
    loop_->run();
    EXPECT_TRUE(got);
    return reply;
  }
  zl::message control(uint32_t cmd, zl::message fields) {
    fields.set(SYS_TO, vector<uint32_t>{kFake});
    fields.set(SYS_CMD, cmd);
    return ask(fields);
  }
  zl::message command(unsigned handler, uint32_t cmd, zl::message fields = zl::message()) {
    fields.set(SYS_TO, vector<uint32_t>{kFake, handler});
    fields.set(SYS_CMD, cmd);
    return ask(fields);
  }
  zl::message add(unsigned handler, const char* json) {
    zl::message m;
    m.set(zl::u32_id(1), handler);
    m.set(zl::string_id(2), json);
    return control(faketable::CMD_FT_ADD, m);
  }
  static std::vector<unsigned> ids(const zl::message& r) {
    std::vector<unsigned> out;
    if (const vector<uint32_t>* v = r.find(zl::u32_array_id(1))) out.assign(v->begin(), v->end());
    return out;
  }

  std::string root_, clock_;
  netns::Process fake_;
  zl::Looper* loop_ = nullptr;
  Peer peer_;
};

TEST_F(TableControls, AddTakesTheFixtureFormAndTheTableGivesTheIds) {
  struct Case {
    const char* what;
    unsigned handler;
    const char* json;
    std::vector<unsigned> ids;  // empty: refused
    const char* error;
  } cases[] = {
      {"one object", 3, "{\"str:STD_NAME\": \"a\"}", {0}, ""},
      {"a template", 3, "[{\"str:STD_NAME\": \"t{n}\", \"repeat\": 3, \"count\": \"u32:5\"}]", {1, 2, 3}, ""},
      {"an id of its own", 3, "{\"id\": 50, \"str:STD_NAME\": \"x\"}", {}, "the table gives the ids"},
      {"bad JSON", 3, "[{\"str:STD_NAME\": }]", {}, "line 1 column"},
      {"no such table", 7, "{}", {}, "no table"},
  };
  for (const Case& c : cases) {
    zl::message r = add(c.handler, c.json);
    EXPECT_EQ(ids(r), c.ids) << c.what;
    EXPECT_EQ(zl::isError(r), c.ids.empty()) << c.what;
    EXPECT_NE(std::string(zl::getError(r).c_str()).find(c.error), std::string::npos) << c.what << ": " << zl::getError(r).c_str();
  }
  zl::message all = command(3, CMD_GETALL);
  const vector<zl::message>* list = all.find(STD_LIST);
  ASSERT_TRUE(list && list->size() == 4u);
  EXPECT_EQ(std::string((*list)[2].get(STD_NAME, string()).c_str()), "t2");
  EXPECT_EQ((*list)[2].get(zl::u32_id(5), 0u), 2u);
  // A getobj command of the table's own reads the object.
  zl::message one;
  one.set(STD_ID, 2u);
  EXPECT_EQ(std::string(command(3, 0x10001, one).get(STD_NAME, string()).c_str()), "t2");
  EXPECT_EQ(command(3, 0x10002, one).get(SYS_ERRNO, 0u), uint32_t(ERR_NOTIMP));
  // The get-all was counted with the objects its reply held.
  zl::message q;
  q.set(zl::u32_id(1), 3u);
  zl::message st = control(faketable::CMD_FT_TABLE, q);
  EXPECT_EQ(st.get(zl::u32_id(2), 0u), 1u);
  EXPECT_EQ(st.get(zl::u32_id(3), 0u), 4u);
}

// Counters grow by the seconds of the test clock; a request naming a second
// (the table's "grow_at" field) reads them as of that whole second.
TEST_F(TableControls, GrowingCountersFollowTheTestClockAndTheRequestedSecond) {
  zl::message r = add(0, "{\"str:STD_NAME\": \"if\", \"u64:7\": 1000, \"grow\": {\"u64:7\": 200}}");
  ASSERT_EQ(ids(r), std::vector<unsigned>{1});
  auto at = [&](int64_t second) {
    zl::message m;
    m.set(STD_ID, 1u);
    if (second >= 0) m.set(zl::u32_id(102), uint32_t(second));
    return command(0, CMD_GETOBJ, m).get(zl::u64_id(7), uint64_t(0));
  };
  // Seconds of the clock this process and the fake share (jiffies are 10 ms).
  int64_t second = int64_t(zl::getJiffies() / 100) + 10;
  uint64_t base = at(second), later = at(second + 300);
  EXPECT_EQ(later - base, 300u * 200u);
  uint64_t now = at(-1);
  zl::setTestClock(clock_.c_str(), 3600 * 1000, 0);
  uint64_t hourOn = at(-1);
  EXPECT_GE(hourOn - now, 3600u * 200u);
  EXPECT_LT(hourOn - now, 3700u * 200u);
}

TEST_F(TableControls, NoticesAndRequestsGoOutFromTheTable) {
  peer_.subscribe(vector<unsigned>{kFake, 3}, 0x7101);
  // The subscription is in place once the table counts it.
  zl::message q;
  q.set(zl::u32_id(1), 3u);
  ASSERT_TRUE(testsupport::waitFor([&] { return control(faketable::CMD_FT_TABLE, q).get(zl::u32_id(1), 0u) == 1u; }));

  // The code from u32 3 (a notice given as plain fields).
  zl::message n;
  n.set(zl::u32_id(4), 44u);
  zl::message m;
  m.set(zl::u32_id(1), 3u);
  m.set(zl::message_id(2), n);
  m.set(zl::u32_id(3), 0x7101u);
  EXPECT_FALSE(zl::isError(control(faketable::CMD_FT_NOTIFY, m)));
  ASSERT_TRUE(testsupport::waitFor([&] {
    command(3, CMD_GET);  // serves this process's bus a while
    return !peer_.notices.empty();
  }));
  EXPECT_EQ(peer_.notices[0].get(zl::u32_id(4), 0u), 44u);

  // A request from [fake, 3] to this process: the answer comes back whole.
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{4202, 1});
  req.set(SYS_CMD, 0x7102u);
  m.set(zl::message_id(2), req);
  m.remove(zl::u32_id(3));
  zl::message r = control(faketable::CMD_FT_SEND, m);
  EXPECT_EQ(r.get(zl::u32_id(9), 0u), 77u) << zl::getError(r).c_str();
  ASSERT_EQ(peer_.senders.size(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(peer_.senders[0].begin(), peer_.senders[0].end()), (std::vector<uint32_t>{kFake, 3}));
  m.remove(zl::message_id(2));
  EXPECT_TRUE(zl::isError(control(faketable::CMD_FT_SEND, m)));
}

}  // namespace
