// The pieces that have exact outputs of their own: the topic file, postlog
// splitting, syslog lines, the log-socket record walk and memory paging.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "services/logservice/logsocket.h"
#include "services/logservice/memory_target.h"
#include "services/logservice/postlog.h"
#include "services/logservice/remote_target.h"
#include "services/logservice/service.h"
#include "services/logservice/topics.h"

namespace {

using namespace logsvc;

// A topic's number is its position in the returned vector. A hidden enumerator takes no position,
// so C lands at index 1 although it is the third name in the list.
TEST(TopicFile, NumbersEnumeratorsAndSkipsHiddenOnes) {
  // Names come out in lower case with '_' turned into '-', so A_B becomes a-b. D stands after the
  // closing brace and must not be returned.
  vector<string> t = parseTopicFile("// enum in a comment\nenum X\n{\n A_B,\n _HIDDEN,\n C\n};\n D,\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_STREQ(t[0].c_str(), "a-b");
  EXPECT_STREQ(t[1].c_str(), "c");
  EXPECT_EQ(parseTopicFile("no enumeration here").size(), 0u);
  EXPECT_EQ(parseTopicFile("enum {").size(), 0u);
}

// A marker starts a new entry wherever it stands: level 3 for "ERROR: ", 2 for "WARNING: ", and 1
// for text without one. Text before a marker keeps its trailing space, as in "lead ", and an empty
// line still gives one entry.
TEST(Postlog, SplitsLinesAndEntriesWithoutLineEnds) {
  struct Case {
    const char* line;
    std::vector<std::pair<unsigned, std::string>> want;
  } cases[] = {
      {"ERROR: boom", {{3, "boom"}}},
      {"WARNING: low", {{2, "low"}}},
      {"plain", {{1, "plain"}}},
      {"", {{1, ""}}},
      {"WARNING: aERROR: bWARNING: c", {{2, "a"}, {3, "b"}, {2, "c"}}},
      {"lead ERROR: x", {{1, "lead "}, {3, "x"}}},
      {"ERROR: ", {{3, ""}}},
  };
  for (const Case& c : cases) {
    vector<PostlogEntry> got = splitPostlogLine(string_view(c.line));
    std::vector<std::pair<unsigned, std::string>> g;
    for (const PostlogEntry& e : got) g.push_back({e.level, e.text.c_str()});
    EXPECT_EQ(g, c.want) << c.line;
  }
}

TEST(Syslog, PriorityTimeFormsAndCleaning) {
  uint32_t sev = 0;
  // Topic 8 gives no severity of its own, as the failing {8, 9} below shows, so the 3 comes from
  // the second topic. The priority is then 3 * 8 + 3 = 27.
  ASSERT_TRUE(syslogSeverity(TopicList{8, 3}, sev));
  EXPECT_EQ(3u * 8 + sev, 27u);
  EXPECT_FALSE(syslogSeverity(TopicList{8, 9}, sev));
  ASSERT_TRUE(syslogSeverity(TopicList{5, 1}, sev));
  EXPECT_EQ(sev, 7u);

  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so this is 5 March 2024, 09:07:03.
  tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 9, tm.tm_min = 7, tm.tm_sec = 3;
  long ist = 5 * 3600 + 30 * 60;
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and
  // "\x7fb" would be one oversized character.
  EXPECT_STREQ(syslogLine(27, 0, tm, ist, 0, "rt", "a\x01\x7f" "b").c_str(), "<27>Mar  5 09:07:03 rt a??b");
  EXPECT_STREQ(syslogLine(27, 1, tm, ist, 0, "rt", "x").c_str(), "<27>2024-03-05T09:07:03.0000+0530 rt x");
  EXPECT_STREQ(syslogLine(27, 1, tm, -3600, 1, "rt", "x").c_str(), "<27>2024-03-05T09:07:03.0001-0100 rt x");
  EXPECT_STREQ(syslogLine(27, 7, tm, 0, 0, "rt", "x").c_str(), "<27> rt x");
  // The limit of 2047 holds for the whole line, with priority, time and host name, and not for the
  // text alone.
  string longLine = syslogLine(27, 0, tm, 0, 0, "rt", string(5000, 'y'));
  EXPECT_EQ(longLine.size(), 2047u);
}

TEST(LogRecords, WalkEndsTheConnectionOnEveryViolation) {
  auto rec = [](uint16_t id, std::string body) {
    // The length is little-endian and includes its own four-byte header: rec(5, "a\nb") begins 07
    // 00 05 00.
    uint16_t len = uint16_t(4 + body.size());
    return std::string{char(len & 0xff), char(len >> 8), char(id & 0xff), char(id >> 8)} + body;
  };
  // The explicit size 6 is needed because the body holds NUL bytes, at which a plain literal would
  // end. The 16-bit words are command 0, id 5 and 1.
  std::string sub = rec(0, std::string("\0\0\x05\0\x01\0", 6));
  struct Case {
    std::string bytes;
    bool alive;
  } cases[] = {
      {sub, true},
      {sub + rec(5, "a\nb") + rec(5, ""), true},
      {sub + rec(0, std::string("\x01\0\x05\0", 4)), true},  // unsubscribe
      {sub + rec(0, std::string("\x01\0\x05\0", 4)) + rec(5, "x"), false},
      {std::string("\xd1\x07", 2), false},  // 2001 announced, nothing else yet
      {std::string("\x02\0", 2), false},
      {rec(3, "x"), false},
      {rec(0, std::string("\0\0\x05", 3)), false},  // too small command
      {rec(0, std::string("\0\0\x05\0\x01", 5)), false},  // odd length
      {rec(0, std::string("\x02\0\x05\0", 4)), false},
      {rec(0, std::string("\x01\0\x09\0", 4)), false},
      {std::string("\x10\0", 2), true},  // incomplete: waits
  };
  for (const Case& c : cases) {
    // Each case gets a fresh connection, since subscriptions made in one would decide whether the
    // next one's records are accepted.
    LogConnection conn(-1);
    EXPECT_EQ(conn.feed(c.bytes.data(), unsigned(c.bytes.size())), c.alive) << testing::PrintToString(c.bytes);
  }
  // Byte by byte gives the same walk.
  LogConnection slow(-1);
  // The long record is 4 + 1990 = 1994 bytes, below the 2001 that ends a connection.
  std::string all = sub + rec(5, std::string(1990, 'z')) + rec(5, "tail");
  for (char ch : all) ASSERT_TRUE(slow.feed(&ch, 1));
  EXPECT_EQ(slow.subscriptionCount(), 1u);
}

TEST(MemoryLines, BoundsStopFlagAndPagesByFlattenedSize) {
  LineHandler lines;
  service().lines = &lines;
  MemoryBuffer keep(string("keep")), first(string("first"));
  keep.maxLines = first.maxLines = 3;
  // With room for three of five lines, a buffer without stop drops its oldest and keeps 2 to 4,
  // while one with stop refuses new lines and keeps 0 to 2.
  first.stop = true;
  for (int i = 0; i < 5; ++i) {
    string t = s("%d", i);
    lines.store(&keep, TopicList{1}, t, 0);
    lines.store(&first, TopicList{1}, t, 0);
  }
  std::vector<std::string> k, f;
  for (Line* l = keep.first; l; l = l->bnext) k.push_back(l->text.c_str());
  for (Line* l = first.first; l; l = l->bnext) f.push_back(l->text.c_str());
  EXPECT_EQ(k, (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(f, (std::vector<std::string>{"0", "1", "2"}));
  // Emptied here so that the paging below, which names no buffer, counts only the lines of big.
  lines.dropAll(&keep);
  lines.dropAll(&first);

  MemoryBuffer big(string("big"));
  big.maxLines = 10;
  for (int i = 0; i < 5; ++i) lines.store(&big, TopicList{1}, string(10 * 1024, char('a' + i)), 0);
  zl::message page = lines.cmdGetAll(zl::message());
  ASSERT_EQ(page.get(STD_LIST).size(), 3u);
  uint32_t cookie = page.get(STD_COOKIE, 0u);
  // The cookie is the id of the first line not yet sent: the page held a, b and c, so it names d,
  // and the next page starts there.
  EXPECT_EQ(lines.find(cookie)->text[0], 'd');
  zl::message next;
  next.set(STD_COOKIE, cookie);
  page = lines.cmdGetAll(next);
  EXPECT_EQ(page.get(STD_LIST).size(), 2u);
  EXPECT_FALSE(page.has(STD_COOKIE));
  lines.dropAll(&big);
  service().lines = nullptr;
}

}  // namespace
