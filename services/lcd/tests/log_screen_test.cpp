// The log page: lines that the real logging service keeps for its echo
// and those it notifies later, newest first; replies whose arrays differ in
// length.
#include <gtest/gtest.h>

#include <string>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/lstream.h"
#include "services/lcd/log_screen.h"
#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::waitFor;

namespace {

// Writes lines with the topics through the log socket, from a child.
void writeLines(const std::string& root, std::vector<unsigned> topics, const std::vector<std::string>& texts) {
  // The list goes to lstream as a bare pointer with no length, so a 0 marks its end. The vector is
  // a copy, and the caller's topics stay as they were.
  topics.push_back(0);
  // The changed environment and the new log connection stay in the child; the test process keeps
  // its own.
  pid_t p = fork();
  if (p == 0) {
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    zl::lstream::reconnectNow();
    {
      // The inner block destroys the stream before _exit, which would end the process without
      // running its destructor.
      zl::lstream log(topics.data());
      for (const std::string& t : texts) log << t.c_str() << endl;
    }
    _exit(0);
  }
  int st;
  // Returning only after the child has ended keeps successive calls in order.
  waitpid(p, &st, 0);
}

}  // namespace

TEST(LogScreen, KeptAndNotifiedLinesNewestFirst) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  PanelEnv env;
  system(("mkdir -p '" + env.path("/zelu/etc") + "'").c_str());
  lcdtest::writeText(env.path("/zelu/etc/lognames"),
                     lcdtest::readText(std::string(OMB_SOURCE_DIR) + "/services/logservice/lognames"));
  Child log;
  std::vector<std::string> e = env.env();
  e.push_back("ZL_SERVICE=3");
  // The logging service runs before the panel so that it already holds lines when the panel first
  // asks. The socket file named 3, matching ZL_SERVICE, shows that it can be reached.
  ASSERT_TRUE(log.start({lcdtest::bin("logservice")}, env.root() + "/logservice.out", e, false));
  ASSERT_TRUE(waitFor([&] { return access(env.path("/ram/zlbus/3").c_str(), F_OK) == 0; }, 10000));
  // The entry names topic 40, which is among the topics of each line written below.
  std::string r = env.zcon("3,2 add 'u32[]:1=40' u32:4=2");
  ASSERT_EQ(r.find("ERRNO"), std::string::npos) << r;
  writeLines(env.root(), {40, 1}, {"first kept", "second kept"});
  // Both lines must be held before the panel starts, otherwise they could reach it as notices and
  // the first read would go untested.
  ASSERT_TRUE(waitFor([&] { return env.zcon("3,4 2").find("second kept") != std::string::npos; }, 10000));

  ASSERT_TRUE(env.start()) << env.log();
  ASSERT_TRUE(env.waitLog("LogScreen: entry 2: route,info second kept")) << env.log();
  EXPECT_TRUE(env.log().find("LogScreen: entry 1: route,info first kept") != std::string::npos);
  env.zcon("167,1 3 u32:1=6");
  ASSERT_TRUE(env.waitLog("Controller: Log init")) << env.log();
  // A line after the start arrives as a notice and becomes the newest.
  ASSERT_TRUE(waitFor([&] {
    // The line is written again in each round, since one sent before the panel listens may be
    // missed. A round waits up to 1000 ms for it, and the rounds go on for about 15 s.
    writeLines(env.root(), {40, 1}, {"third new"});
    return env.waitLog("route,info third new", 1000);
  }, 15000)) << env.log();
  EXPECT_TRUE(env.waitLog("LogScreen: entry 3: route,info third new")) << env.log();
  env.stopAll();
  log.stop();
}

namespace {

// Stands in for the panel so that a LogScreen can be built and fed inside the test process, with
// no display or bus.
class FakePanel : public lcd::Panel {
 public:
  void pushScreen(lcd::ScreenObject*, int) override {}
  void popScreen(int) override {}
  void setRefresh(unsigned) override {}
  void enableTouch() override {}
  void disableTouch(bool) override {}
  int redraw() override { return 0; }
  lcd::TouchScreen& touch() override { return ts; }
  bool readOnly() const override { return false; }
  void startTransition(lcd::Canvas*, lcd::Canvas*, int) override {}
  void dropPinScreen() override {}
  // The callback is dropped, so a request the page posts gets no answer from here; the test hands
  // its own reply to replied().
  unsigned post(zl::message, unsigned, function<void(const zl::message&)>) override { return 1; }
  void cancelPost(unsigned) override {}
  void setFrameBackground(lcd::Color) override {}
  lcd::TouchScreen ts{nullptr};
};

}  // namespace

TEST(LogScreen, RepliesWithArraysOfUnequalLength) {
  // The expected count is the shortest of the three arrays, with at most 5 entries: 3/2/3 gives 2,
  // 8/8/0 gives 0 and 7/7/7 gives 5.
  struct Case {
    unsigned seqs, texts, times;
    int entries;
  } cases[] = {{3, 3, 3, 3}, {3, 2, 3, 2}, {3, 3, 1, 1}, {1, 3, 3, 1}, {8, 8, 0, 0}, {7, 7, 7, 5}};
  for (const Case& c : cases) {
    // Declared before the page, the panel is destroyed after it, so the pointer given to setPanel
    // stays valid for the page's whole life.
    FakePanel panel;
    lcd::LogScreen page;
    page.setPanel(&panel);
    page.build();
    zl::message reply;
    vector<uint32_t> seq, times;
    vector<string> texts;
    for (unsigned i = 0; i < c.seqs; ++i) seq.push_back(i + 1);
    for (unsigned i = 0; i < c.texts; ++i) texts.push_back(string("route changed"));
    for (unsigned i = 0; i < c.times; ++i) times.push_back(1700000000u + i);
    reply.set(zl::u32_array_id(1), seq);
    reply.set(zl::string_array_id(2), texts);
    reply.set(zl::u32_array_id(3), times);
    page.replied(reply);
    EXPECT_EQ(page.entryCount(), c.entries) << c.seqs << "/" << c.texts << "/" << c.times;
  }
}
