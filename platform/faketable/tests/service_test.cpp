// The faketable program over the real bus: the write log, notices to
// subscribers, rules and hooks changed through the control path, paged
// get-all, growing counters and a bad fixture.
#include "platform/faketable/tests/faketable_env.h"

#include <algorithm>

#include "platform/qmsg/getall.h"

namespace fttest {
namespace {

// Handler 1 is the root, so a request to {4300} without a handler reaches it. It has a record, one
// object and two extra notice codes; handler 2 starts empty and gives ids from 0 to 100.
const char* kTables = R"({
  "service": 4300,
  "root": 1,
  "tables": [
    {"handler": 1, "record": {"str:1": "box"},
     "object_notice": "0x10004", "removal_notice": "0x10003",
     "objects": [{"id": 7, "str:1": "ether1", "u32:2": 1500}]},
    {"handler": 2, "ids": [0, 100]}
  ]
})";

zl::message fields(unsigned key, unsigned value) {
  zl::message m;
  m.set(zl::u32_id(key), value);
  return m;
}

// Each test gets a directory and a program process of its own, so nothing a test writes is there
// for the next.
class ServiceTest : public FakeTableEnv {};

// The log is read right after the last reply, so a write must be in the file by the time it is
// answered. Requests that set no SYS_POLICY are logged with 4294967295, all bits set. The set sent
// to {4300} is logged under the path [4300,1], the root table's own.
TEST_F(ServiceTest, WriteLogKeepsTheCallersPolicyIdentityAndUser) {
  ASSERT_EQ(start(kTables, 4300), -1) << output();
  zl::message add = fields(2, 9000);
  add.set(SYS_POLICY, 0x5u);
  add.set(SYS_IDENTITY, 42u);
  add.set(SYS_USER, "alice");
  zl::message r = ask({4300, 2}, CMD_ADDOBJ, add);
  ASSERT_FALSE(zl::isError(r)) << r.dump2().c_str();
  // The default 99 keeps a reply without an id from passing for id 0.
  EXPECT_EQ(r.get(STD_ID, 99u), 0u) << "the table's ids start at 0";
  zl::message set = fields(2, 9001);
  set.set(STD_ID, 0u);
  set.set(SYS_USER, "bob");
  ASSERT_FALSE(zl::isError(ask({4300, 2}, CMD_SETOBJ, set)));
  zl::message setRecord;
  setRecord.set(zl::string_id(1), "router");
  ASSERT_FALSE(zl::isError(ask({4300}, CMD_SET, setRecord)));
  // Refused and failed writes are not in the log.
  ASSERT_TRUE(zl::isError(ask({4300, 2}, CMD_REMOVEOBJ, fields(STD_ID.num, 55))));
  zl::message rm;
  rm.set(STD_ID, 7u);
  ASSERT_FALSE(zl::isError(ask({4300, 1}, CMD_REMOVEOBJ, rm)));

  // Fields in the bus's order: by number.
  EXPECT_EQ(slurp(logPath()),
            "{\"path\":[4300,2],\"cmd\":\"addobj\",\"id\":0,\"request\":{\"u32:0x2\":9000,"
            "\"u32:SYS_POLICY\":5,\"str:SYS_USER\":\"alice\",\"u32:SYS_IDENTITY\":42}}\n"
            "{\"path\":[4300,2],\"cmd\":\"setobj\",\"id\":0,\"request\":{\"u32:0x2\":9001,"
            "\"u32:STD_ID\":0,\"u32:SYS_POLICY\":4294967295,\"str:SYS_USER\":\"bob\"}}\n"
            "{\"path\":[4300,1],\"cmd\":\"set\",\"request\":{\"str:0x1\":\"router\","
            "\"u32:SYS_POLICY\":4294967295}}\n"
            "{\"path\":[4300,1],\"cmd\":\"removeobj\",\"id\":7,\"request\":{"
            "\"u32:STD_ID\":7,\"u32:SYS_POLICY\":4294967295}}\n");
  // The same writes are also held in memory: four again, without the failed removal of object 55.
  // In each entry u32 2 is the command and msg 4 the request.
  zl::message writes = control(CMD_FT_WRITES);
  ASSERT_EQ(writes.get(zl::message_array_id(1)).size(), 4u);
  zl::message first = writes.get(zl::message_array_id(1))[0];
  EXPECT_EQ(first.get(zl::message_id(4)).get(SYS_USER), string("alice"));
  EXPECT_EQ(first.get(zl::u32_id(2), 0u), CMD_ADDOBJ);
  EXPECT_EQ(ask({4300}, CMD_GET).get(zl::string_id(1)), string("router"));
}

TEST_F(ServiceTest, ObjectSetClearsTheFieldsItsDropListNames) {
  ASSERT_EQ(start(kTables, 4300), -1) << output();
  zl::message set;
  set.set(STD_ID, 7u);
  set.set(zl::u32_id(3), 4u);
  // tagged() names a field by type and number together. The object has u32 2, which must go, but
  // no str 9, which must not cause an error.
  set.set(SYS_DROP, vector<uint32_t>{zl::u32_id(2).tagged(), zl::string_id(9).tagged()});
  ASSERT_FALSE(zl::isError(ask({4300, 1}, CMD_SETOBJ, set)));
  zl::message q;
  q.set(STD_ID, 7u);
  zl::message o = ask({4300, 1}, CMD_GETOBJ, q);
  EXPECT_FALSE(o.has(zl::u32_id(2))) << o.dump2().c_str();
  EXPECT_EQ(o.get(zl::u32_id(3), 0u), 4u);
  // Neither set nor listed for dropping, so the field keeps its value from the fixture.
  EXPECT_EQ(o.get(zl::string_id(1), string()), "ether1");
  // The drop list is an instruction to the table and must not be stored as a field of the object.
  EXPECT_FALSE(o.has(SYS_DROP));
}

TEST_F(ServiceTest, SubscribersGetListNoticesAndBareObjectNotices) {
  ASSERT_EQ(start(kTables, 4300), -1) << output();
  for (unsigned code : {unsigned(CMD_NOTIFY), 0x10004u, 0x10003u}) sink_.subscribe(vector<unsigned>{4300, 1}, code);
  // Subscriptions are in place once a later request is answered.
  ask({4300, 1}, CMD_GETCOUNT);
  zl::message set = fields(2, 9000);
  set.set(STD_ID, 7u);
  ASSERT_FALSE(zl::isError(ask({4300, 1}, CMD_SETOBJ, set)));
  zl::message rm;
  rm.set(STD_ID, 7u);
  ASSERT_FALSE(zl::isError(ask({4300, 1}, CMD_REMOVEOBJ, rm)));
  zl::message rec;
  rec.set(zl::string_id(1), "renamed");
  ASSERT_FALSE(zl::isError(ask({4300}, CMD_SET, rec)));
  // The set and the removal each give two notices, a list under CMD_NOTIFY and a bare one under
  // the table's own code; the record change gives a list only. That makes five.
  ASSERT_TRUE(pumpUntil([&] { return sink_.notices.size() >= 5; })) << sink_.notices.size();
  std::vector<std::string> seen;
  for (const zl::message& n : sink_.notices) {
    unsigned code = n.get(SYS_CMD, 0u);
    if (code == CMD_NOTIFY) {
      vector<zl::message> list = n.get(STD_LIST);
      ASSERT_EQ(list.size(), 1u);
      const zl::message& o = list[0];
      // The record has no id, so its entry shows the default 4294967295 and can be told from an
      // object's.
      seen.push_back("list " + std::to_string(o.get(STD_ID, 0xffffffffu)) + " " +
                     std::to_string(o.get(STD_REMOVED, 0u)) + " " + o.get(zl::string_id(1)).c_str());
    } else {
      seen.push_back(std::to_string(code) + " " + std::to_string(n.get(STD_ID, 0u)) + " " +
                     std::to_string(n.get(zl::u32_id(2), 0u)));
    }
  }
  // Sorted so that the check does not depend on the order of arrival. As text, the bare notices
  // 65539 (0x10003) and 65540 (0x10004) come before those starting with "list".
  std::sort(seen.begin(), seen.end());
  // "list 7 0 ether1" shows that a notice carries the whole object: the set itself only sent u32
  // 2.
  std::vector<std::string> want = {"65539 7 0",  "65540 7 9000", "list 4294967295 0 renamed", "list 7 0 ether1",
                                   "list 7 1 "};
  EXPECT_EQ(seen, want);
}

// Both rules match the same gets. The first answers twice and then lets requests through to the
// second, which leaves them unanswered until it is dropped; after that the table answers.
TEST_F(ServiceTest, RulesChangedMidTestThroughTheControlPath) {
  ASSERT_EQ(start(kTables, 4300), -1) << output();
  // Two gets fail, then one is left unanswered, then they pass.
  zl::message r = control(CMD_FT_RULES, R"([{"name":"fail","path":[4300,1],"cmd":"get","fail":2,"refuse":"not yet"},
                                            {"name":"drop","path":[4300,1],"cmd":"get","no_reply":true}])");
  ASSERT_FALSE(zl::isError(r)) << r.dump2().c_str();
  EXPECT_EQ(ask({4300}, CMD_GET).get(SYS_ERRSTR), string("not yet"));
  EXPECT_EQ(ask({4300, 1}, CMD_GET).get(SYS_ERRSTR), string("not yet"));
  // A short time-out, because the reply is not meant to come; ERR_TIMEOUT is the expected result.
  EXPECT_EQ(ask({4300, 1}, CMD_GET, zl::message(), 500).get(SYS_ERRNO, 0u), ERR_TIMEOUT);
  EXPECT_FALSE(zl::isError(control(CMD_FT_DROP, "drop")));
  EXPECT_EQ(ask({4300, 1}, CMD_GET).get(zl::string_id(1)), string("box"));
  zl::message state = control(CMD_FT_STATE, "fail");
  // Two failed, one unanswered and one answered by the table: the rule goes on counting after its
  // failures are used up.
  EXPECT_EQ(state.get(zl::u32_id(2), 0u), 4u) << "every get counted";
  EXPECT_EQ(state.get(zl::u32_id(3), 9u), 0u);
  // Refusal with a text; a bad rule names where it went wrong.
  control(CMD_FT_RULES, R"({"name":"fail","cmd":"addobj","refuse":"table is full"})");
  EXPECT_EQ(ask({4300, 2}, CMD_ADDOBJ, fields(1, 1)).get(SYS_ERRSTR), string("table is full"));
  r = control(CMD_FT_RULES, "{\"cmd\":\n \"nosuch\"}");
  EXPECT_EQ(r.get(SYS_ERRNO, 0u), ERR_BADARG);
  EXPECT_EQ(r.get(SYS_ERRSTR), string("line 2 column 2: cmd expects a number or a command name"));
  EXPECT_EQ(control(CMD_FT_DROP, "nosuch").get(SYS_ERRNO, 0u), ERR_NOTFOUND);
  // Without a name every rule is dropped, as the empty list and the add that now succeeds show.
  EXPECT_FALSE(zl::isError(control(CMD_FT_DROP)));
  EXPECT_TRUE(control(CMD_FT_STATE).get(zl::message_array_id(5)).empty());
  EXPECT_FALSE(zl::isError(ask({4300, 2}, CMD_ADDOBJ, fields(1, 1))));
}

TEST_F(ServiceTest, HooksAnswerCountAndRecordCommands) {
  // Only the "power" rule names a path; "packing" applies to command 5 wherever it is sent. An
  // empty "reply" is still an answer, and not an error.
  std::string fixture = R"({"service": 4301,
    "tables": [{"handler": 0, "record": {}}],
    "rules": [{"name": "power", "path": [4301, 0], "cmd": 1011, "record": true, "reply": {"u32:1": 1}},
              {"name": "packing", "cmd": 5, "log": true, "reply": {}}]})";
  ASSERT_EQ(start(fixture, 4301), -1) << output();
  EXPECT_EQ(ask({4301, 0}, 1011, fields(1161, 255)).get(zl::u32_id(1), 0u), 1u);
  EXPECT_EQ(ask({4301, 0}, 1011, fields(1161, 7)).get(zl::u32_id(1), 0u), 1u);
  EXPECT_FALSE(zl::isError(ask({4301, 0}, 5, fields(3, 3))));
  // Command 6 has no rule, so it gets through to the table, which does not know it.
  EXPECT_EQ(ask({4301, 0}, 6).get(SYS_ERRNO, 0u), ERR_NOTIMP) << "no hook, no answer of its own";
  zl::message power = control(CMD_FT_STATE, "power");
  EXPECT_EQ(power.get(zl::u32_id(2), 0u), 2u);
  std::vector<zl::message> copies;
  for (const zl::message& m : power.get(zl::message_array_id(4))) copies.push_back(m);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].get(zl::u32_id(1161), 0u), 7u);
  EXPECT_EQ(copies[1].get(SYS_CMD, 0u), 1011u);
  // Replaced mid-test: the power request is denied now.
  control(CMD_FT_RULES, R"({"name":"power","cmd":1011,"refuse":"no power"})");
  EXPECT_EQ(ask({4301, 0}, 1011, fields(1161, 1)).get(SYS_ERRNO, 0u), ERR_DENIED);
  // Replacing "power" leaves the other rule and its count alone. The log below holds one line
  // only, because "record" keeps copies in memory while "log" writes to the file.
  EXPECT_EQ(control(CMD_FT_STATE, "packing").get(zl::u32_id(2), 0u), 1u);
  // A rule with "log" writes what it matched to the write log.
  EXPECT_EQ(slurp(logPath()),
            "{\"path\":[4301,0],\"cmd\":\"0x5\",\"rule\":\"packing\",\"request\":{\"u32:0x3\":3,"
            "\"u32:SYS_POLICY\":4294967295}}\n");
}

TEST_F(ServiceTest, DelayedAnswersComeLater) {
  std::string fixture = R"({"service": 4302, "tables": [{"handler": 1, "objects": [{"u32:1": 1}]}],
    "rules": [{"cmd": "getcount", "delay_ms": 600}]})";
  ASSERT_EQ(start(fixture, 4302), -1) << output();
  // Taken after start has returned, so the time the program needs to come up is not counted.
  auto t0 = std::chrono::steady_clock::now();
  zl::message r = ask({4302, 1}, CMD_GETCOUNT);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.get(STD_COUNT, 0u), 1u) << r.dump2().c_str();
  EXPECT_GE(took, 600);
}

TEST_F(ServiceTest, LargeFixtureLoadsAndPagesOverTheBus) {
  // One spec makes 100000 objects: "count" puts the running number into u32:1 and {n} puts it into
  // the string, so the fifth holds 5 and "if5". Every object can thus be checked against its
  // place.
  std::string fixture = R"({"service": 4303, "tables": [{"handler": 1,
    "objects": [{"repeat": 100000, "count": "u32:1", "str:2": "if{n}", "u64:3": 5}]}]})";
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(start(fixture, 4303, false), -1) << output();
  auto loadMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(ask({4303, 1}, CMD_GETCOUNT).get(STD_COUNT, 0u), 100000u);
  zl::FullReget walk(client_);
  zl::message base;
  base.set(SYS_TO, vector<unsigned>{4303, 1});
  walk.setBase(base);
  unsigned n = 0;
  bool inOrder = true;
  while (!walk.isEmpty()) {
    zl::message o = walk.pop();
    ++n;
    // n is raised before the comparison because ids and running numbers both start at 1. Using &=
    // lets a single object out of place spoil the result for good, without 100000 separate checks.
    inOrder &= o.get(STD_ID, 0u) == n && o.get(zl::u32_id(1), 0u) == n &&
               o.get(zl::string_id(2)) == string(("if" + std::to_string(n)).c_str());
  }
  // Checked apart from the number of objects, so that a walk that broke off reports its own error.
  EXPECT_FALSE(walk.failed()) << walk.error().dump2().c_str();
  EXPECT_EQ(n, 100000u);
  EXPECT_TRUE(inOrder);
  printf("100000 objects: loaded and answering in %lld ms\n", static_cast<long long>(loadMs));
}

TEST_F(ServiceTest, CountersGrowWhileTheTestRuns) {
  // The u32 counter starts 296 below 2^32 and grows by 100 a second, so it wraps within three
  // seconds: after 300 steps it stands at 4.
  std::string fixture = R"({"service": 4304, "tables": [{"handler": 1,
    "objects": [{"u64:1": 1000, "u32:2": 4294967000, "grow": {"u64:1": 500, "u32:2": 100}}]}]})";
  ASSERT_EQ(start(fixture, 4304), -1) << output();
  zl::message id;
  id.set(STD_ID, 1u);
  zl::message a = ask({4304, 1}, CMD_GETOBJ, id);
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(3100)) usleep(100000);
  zl::message b = ask({4304, 1}, CMD_GETOBJ, id);
  uint64_t a1 = a.get(zl::u64_id(1), uint64_t(0)), b1 = b.get(zl::u64_id(1), uint64_t(0));
  // Not an exact value, since the counter may have grown between loading and this first read.
  EXPECT_GE(a1, 1000u);
  EXPECT_GE(b1 - a1, 1500u) << "500 per second for over three seconds";
  // A u32 counter wraps as a counter does.
  uint32_t a2 = a.get(zl::u32_id(2), 0u), b2 = b.get(zl::u32_id(2), 0u);
  // Unsigned subtraction works modulo 2^32 and so survives the wrap: 4 - 4294967000 gives 300.
  EXPECT_GE(uint32_t(b2 - a2), 300u);
  EXPECT_LT(b2, 4294967000u) << "wrapped";
}

// The program must end by itself with status 2 before it answers anything, which start reports as
// its exit status. With ids 1 to 5, six repeated objects fail at the sixth, so the error names id
// 6. In the first case the -5 is at column 26 of the third line.
TEST_F(ServiceTest, BadFixtureExitsNamingTheFileLineAndColumn) {
  struct Case {
    const char* fixture;
    const char* error;
  } cases[] = {
      {"{\"service\": 4305,\n \"tables\": [{\"handler\": 1,\n   \"objects\": [{\"u32:1\": -5}]}]}",
       "fixture.json: line 3 column 26: u32 expects"},
      {"{\"service\": 4305, \"tables\": [{\"handler\": 1}, {\"handler\": 1}]}", "handler 1 given twice"},
      {"{\"service\": 4305, \"tables\": [{\"handler\": 1, \"objects\": [{\"id\": 3}, {\"id\": 3}]}]}",
       "object id 3 given twice"},
      {"{\"service\": 4305, \"tables\": [{\"handler\": 1, \"ids\": [1, 5], \"objects\": [{\"repeat\": 6}]}]}",
       "object id 6 outside the table's ids"},
      {"{\"service\": 4305, \"root\": 3, \"tables\": []}", "root names no table"},
      {"{\"service\": 4305, \"tables\": [{\"handler\": 1, \"objects\": [{\"colour\": 1}]}]}",
       "unknown object member \"colour\""},
      {"{\"service\": 4305, \"rules\": [{\"cmd\": \"get\", \"delay_ms\": -1}]}", "delay_ms expects"},
      {"{\"service\": 4305, \"tables\": [{\"handler\": 1, \"objects\": [{\"repeat\": 4294967295}]}]}",
       "too many objects"},
      {"{\"service\": 4305", "truncated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start(c.fixture, 4305), 2) << c.fixture;
    EXPECT_NE(output().find(c.error), std::string::npos) << c.fixture << "\n" << output();
  }
}

}  // namespace
}  // namespace fttest
