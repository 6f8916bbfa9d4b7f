// The rule engine in front of a table in this process: refusals with a text,
// failures N times, requests left unanswered, delays, canned replies, counts
// and recorded copies, and rules replaced by name.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/faketable/rules.h"
#include "platform/qbox/amap.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

const zl::u32_id kValue(1);

// Adds nothing to Handler; the tests only need a second handler to post requests from and to
// receive the replies.
class Client : public zl::Handler {};

// Table and client sit on one looper in this process, as handlers 1 and 2. Nothing moves unless
// the test runs that looper, which send does while it waits.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/faketable_rules.XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array and not
    // a literal pointer.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The environment is set before the looper is made. The service number 4101 is the one the
    // rules' paths name.
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_SERVICE", "4101", 1);
    setenv("ZL_NOLEAVE", "1", 1);
    looper_ = new zl::Looper();
    // The table gets a pointer to rules_, so rules that a test loads or removes later apply to it
    // without another call.
    table_.setRules(&rules_);
    table_.init();
    looper_->addHandler(1, &table_);
    looper_->addHandler(2, &client_);
  }
  // The handlers are members of the test and not owned by the looper, so they are taken out before
  // it is deleted.
  void TearDown() override {
    looper_->removeHandler(1);
    looper_->removeHandler(2);
    delete looper_;
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // A failed ASSERT leaves only this helper; the test that called it goes on.
  void addRules(const char* json) {
    string err;
    ASSERT_TRUE(rules_.loadText(string(json), &err)) << err.c_str();
  }

  // Sends cmd to the table and waits up to `waitMs` for the reply; `got`
  // false when none came.
  zl::message send(unsigned cmd, zl::message req, bool* got, int waitMs = 3000, int* tookMs = nullptr) {
    req.set(SYS_TO, vector<unsigned>{looper_->service(), 1});
    req.set(SYS_CMD, cmd);
    zl::message reply;
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    client_.postMessage(req, 0, [&](const zl::message& r) {
      reply = r;
      done = true;
    });
    // Running the looper here both serves the request in the table and delivers the reply to the
    // callback, which sets done.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(waitMs))
      looper_->runner().runOnce(10);
    // Cut down to whole milliseconds, so a result of 400 means that at least 400 ms went by.
    if (tookMs)
      *tookMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    *got = done;
    return reply;
  }
  // For requests that must be answered. Without a reply it records a failure and returns an empty
  // message, which does not end the test.
  zl::message send(unsigned cmd, zl::message req = zl::message()) {
    bool got = false;
    zl::message r = send(cmd, req, &got);
    EXPECT_TRUE(got) << "no reply";
    return r;
  }
  zl::message addObject(unsigned value) {
    zl::message m;
    m.set(kValue, value);
    return send(CMD_ADDOBJ, m);
  }

  std::string root_;
  zl::Looper* looper_ = nullptr;
  faketable::RuleSet rules_;
  faketable::Ruled<AMap> table_;
  Client client_;
};

// Each rule is tried alone against a request that holds kValue 5. Rules that differ only in a path
// or a match value show both sides: a path of [4101,7] or a match on 6 does not apply, so the
// table itself answers.
TEST_F(RulesTest, RefuseFailNoReplyAndCannedReply) {
  struct Case {
    const char* rule;
    unsigned cmd;
    bool answered;
    uint32_t errorCode;  // 0: not an error
    const char* text;
  } cases[] = {
      {R"({"name":"r","path":[4101,1],"cmd":"addobj","refuse":"read-only table"})", CMD_ADDOBJ, true, ERR_DENIED,
       "read-only table"},
      {R"({"name":"r","cmd":"addobj","refuse":"busy now","error":"0xfe000c"})", CMD_ADDOBJ, true, ERR_BUSY, "busy now"},
      {R"({"name":"r","cmd":1011,"reply":{"u32:5":9}})", 1011, true, 0, ""},
      {R"({"name":"r","cmd":"getcount","no_reply":true})", CMD_GETCOUNT, false, 0, ""},
      {R"({"name":"r","path":[4101,7],"cmd":"getcount","no_reply":true})", CMD_GETCOUNT, true, 0, ""},
      {R"({"name":"r","path":[4101,1],"match":{"u32:1":5},"refuse":"no fives"})", CMD_ADDOBJ, true, ERR_DENIED,
       "no fives"},
      {R"({"name":"r","path":[4101,1],"match":{"u32:1":6},"refuse":"no sixes"})", CMD_ADDOBJ, true, 0, ""},
  };
  for (const Case& c : cases) {
    rules_.clear();
    addRules(c.rule);
    zl::message req;
    req.set(kValue, 5u);
    bool got = false;
    // Silence can only be shown by waiting, so that case waits 500 ms instead of the full 3
    // seconds.
    zl::message reply = send(c.cmd, req, &got, c.answered ? 3000 : 500);
    EXPECT_EQ(got, c.answered) << c.rule;
    if (!got) continue;
    // A reply that is no error counts as code 0, which lets one comparison cover both kinds of
    // case.
    EXPECT_EQ(zl::isError(reply) ? reply.get(SYS_ERRNO, 0u) : 0u, c.errorCode) << c.rule;
    if (c.errorCode) {
      EXPECT_STREQ(reply.get(SYS_ERRSTR).c_str(), c.text) << c.rule;
    }
    if (c.cmd == 1011) {
      EXPECT_EQ(reply.get(zl::u32_id(5), 0u), 9u);
    }
    // A rule counts only the requests it matches.
    bool matched = c.errorCode || !c.answered || c.cmd == 1011;
    // An error, silence or an answer to 1011 can only come from the rule here, so those cases must
    // count 1 and the two that pass by must count 0.
    EXPECT_EQ(rules_.find(string("r"))->count, matched ? 1u : 0u) << c.rule;
  }
}

// With "fail" the text of "refuse" is kept but the code is ERR_FAILED, not the ERR_DENIED of a
// plain refusal.
TEST_F(RulesTest, FailNTimesThenTheTableAnswers) {
  addRules(R"({"name":"flaky","cmd":"addobj","fail":2,"refuse":"try again"})");
  for (int i = 0; i < 2; ++i) {
    zl::message r = addObject(1);
    EXPECT_EQ(r.get(SYS_ERRNO, 0u), ERR_FAILED);
    EXPECT_STREQ(r.get(SYS_ERRSTR).c_str(), "try again");
  }
  zl::message r = addObject(1);
  EXPECT_FALSE(zl::isError(r)) << r.dump2().c_str();
  EXPECT_EQ(table_.count(), 1u);
  zl::message state = faketable::RuleSet::stateOf(*rules_.find(string("flaky")));
  // Two failed requests and the one that reached the table make 3.
  EXPECT_EQ(state.get(zl::u32_id(2), 0u), 3u) << "every matching request counts";
  // The default of 9 makes a missing field fail the check instead of passing for 0.
  EXPECT_EQ(state.get(zl::u32_id(3), 9u), 0u) << "no failures left";
}

TEST_F(RulesTest, DelayThenAnswerOrHandler) {
  // The first rule only delays, so the table still has to answer; the second delays its own
  // refusal.
  addRules(R"([{"name":"slow","cmd":"addobj","delay_ms":400},
               {"name":"slowno","cmd":"getcount","delay_ms":300,"refuse":"later no"}])");
  bool got = false;
  int took = 0;
  zl::message req;
  req.set(kValue, 3u);
  zl::message r = send(CMD_ADDOBJ, req, &got, 5000, &took);
  ASSERT_TRUE(got);
  EXPECT_FALSE(zl::isError(r));
  EXPECT_GE(took, 400);
  EXPECT_EQ(table_.count(), 1u) << "the table took the delayed request";
  r = send(CMD_GETCOUNT, zl::message(), &got, 5000, &took);
  ASSERT_TRUE(got);
  EXPECT_GE(took, 300);
  EXPECT_STREQ(r.get(SYS_ERRSTR).c_str(), "later no");
}

TEST_F(RulesTest, CountsAndRecordedCopiesPassRequestsOn) {
  addRules(R"({"name":"adds","cmd":"addobj","count":true,"record":true})");
  addObject(10);
  addObject(11);
  EXPECT_EQ(table_.count(), 2u);
  // Used only until the rule is replaced further down; the checks after that look the rule up
  // again.
  const faketable::Rule* r = rules_.find(string("adds"));
  ASSERT_EQ(r->copies.size(), 2u);
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->copies[1].get(kValue, 0u), 11u);
  EXPECT_EQ(r->copies[1].get(SYS_CMD, 0u), CMD_ADDOBJ);
  EXPECT_FALSE(r->copies[1].has(SYS_REQID)) << "routing fields are not recorded";
  EXPECT_FALSE(r->copies[1].has(SYS_TO));
  // The test never sets SYS_POLICY, yet the copy must hold it: unlike the routing fields it is
  // kept.
  EXPECT_TRUE(r->copies[1].has(SYS_POLICY));
  // A rule of the same name replaces the old one; counting starts again.
  addRules(R"({"name":"adds","cmd":"addobj","refuse":"full"})");
  EXPECT_EQ(rules_.rules().size(), 1u);
  EXPECT_EQ(addObject(12).get(SYS_ERRSTR), string("full"));
  EXPECT_EQ(rules_.find(string("adds"))->count, 1u);
  EXPECT_TRUE(rules_.find(string("adds"))->copies.empty());
  EXPECT_TRUE(rules_.remove(string("adds")));
  EXPECT_FALSE(zl::isError(addObject(12)));
}

// The list with one good and one bad rule is the telling case: its error points at column 24, the
// 5 of the second rule, and the check after the loop wants the first rule gone too.
TEST_F(RulesTest, BadRulesAreRefusedWhole) {
  struct Case {
    const char* rule;
    const char* error;
  } cases[] = {
      {R"({"cmd":"nosuch"})", "cmd expects"},
      {R"({"path":[1,2,3]})", "path expects"},
      {R"({"refuse":"a","no_reply":true})", "at most one"},
      {R"({"reply":{"u32:1":1},"fail":1})", "at most one"},
      {R"({"delay_ms":3600001})", "delay_ms expects"},
      {R"({"color":"red"})", "unknown rule member"},
      {R"([{"name":"ok"},{"name":5}])", "line 1 column 24: name expects"},
      {R"({"match":{"u32:1":"x"}})", "u32 expects"},
      {"[", "truncated"},
  };
  for (const Case& c : cases) {
    string err;
    EXPECT_FALSE(rules_.loadText(string(c.rule), &err)) << c.rule;
    EXPECT_NE(std::string(err.c_str()).find(c.error), std::string::npos) << c.rule << " -> " << err.c_str();
  }
  EXPECT_TRUE(rules_.rules().empty()) << "nothing of a refused list is kept";
}

}  // namespace

namespace {

// Replies in turn: the n-th matching request gets the n-th reply, the last
// one repeats; a rule loaded again starts from the first.
TEST_F(RulesTest, RepliesInTurnThenTheLastRepeats) {
  addRules(R"({"name":"p","cmd":1011,"replies":[{"u32:7":10},{"u32:7":20},{"u32:7":30}]})");
  std::vector<unsigned> got;
  // Five requests against three replies: the fourth and fifth both get 30.
  for (int i = 0; i < 5; i++) got.push_back(send(1011).get(zl::u32_id(7), 0u));
  EXPECT_EQ(got, (std::vector<unsigned>{10, 20, 30, 30, 30}));
  // Same name, so the rule is replaced and its turn starts again at the first reply.
  addRules(R"({"name":"p","cmd":1011,"replies":[{"u32:7":1}]})");
  EXPECT_EQ(send(1011).get(zl::u32_id(7), 0u), 1u);
}

// A hook program answers from the request: here /bin/sh echoes a reply
// that carries the request's text, fails with its first output line, or
// prints something that is no message.
TEST_F(RulesTest, HookProgramAnswersFromTheRequest) {
  struct Case {
    const char* script;
    bool error;
    // Null where any error will do, as with output that is not JSON although the program exits
    // with 0.
    const char* expect;  // reply field 2, or the error text
  } cases[] = {
      {R"(read r; case "$r" in *hello*) echo '{"str:2":"saw hello"}';; *) echo '{"str:2":"no"}';; esac)", false,
       "saw hello"},
      {R"(echo 'no such user'; exit 1)", true, "no such user"},
      {R"(echo 'not json')", true, nullptr},
  };
  for (const Case& c : cases) {
    rules_.clear();
    // The script holds quotes: escaped for the JSON text.
    std::string esc;
    // Only quotes and backslashes need escaping, as the scripts hold no control characters: "no"
    // goes into the rule as \"no\".
    for (char ch : std::string(c.script)) {
      if (ch == '"' || ch == '\\') esc += '\\';
      esc += ch;
    }
    std::string rule = std::string(R"({"name":"h","cmd":1011,"exec":["/bin/sh","-c",")") + esc + "\"]}";
    addRules(rule.c_str());
    zl::message req;
    // The first script reads one line from its standard input and looks for this word, so it
    // answers "saw hello" only if the request's text got there.
    req.set(zl::string_id(1), string("hello"));
    zl::message reply = send(1011, req);
    EXPECT_EQ(zl::isError(reply), c.error) << c.script;
    if (!c.expect) continue;
    if (c.error) {
      EXPECT_STREQ(reply.get(SYS_ERRSTR).c_str(), c.expect);
    } else {
      EXPECT_STREQ(reply.get(zl::string_id(2)).c_str(), c.expect);
    }
  }
}

}  // namespace
