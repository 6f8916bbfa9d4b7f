// The real logservice on a temporary root, driven over the bus and fed by
// lstream writers in child processes.
#include "services/logservice/tests/service_helpers.h"

namespace {

using lstest::waitFor;

class LogService : public lstest::ServiceFixture {};

TEST_F(LogService, FirstStartHasDefaultsAndRoutesByTopicsPrefixAndExclusion) {
  start();
  std::vector<zl::message> actions = getAll(1);
  ASSERT_EQ(actions.size(), 4u);
  const char* names[] = {"memory", "disk", "echo", "remote"};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(actions[i].get(STD_ID, 99u), i);
    EXPECT_STREQ(actions[i].get(zl::string_id(1)).c_str(), names[i]);
    EXPECT_EQ(actions[i].get(zl::u32_id(2), 99u), i);
    EXPECT_TRUE(actions[i].get(STD_DEFAULT, false));
  }
  std::vector<zl::message> rules = getAll(2);
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[3].get(zl::u32_id(4), 0u), 2u);

  // Topic names come from the shipped topic file.
  zl::message t = ask(3, CMD_GETOBJ, [] { zl::message m; m.set(STD_ID, 43u); return m; }());
  EXPECT_STREQ(t.get(STD_NAME).c_str(), "e-mail");

  ASSERT_NE(add(2, rule({8}, 0, "fw", {6})), 0xffffffffu) << zl::getError(last_).c_str();
  // The same action with the same prefix again: one target for a line both take.
  ASSERT_NE(add(2, rule({8}, 0, "fw")), 0xffffffffu) << zl::getError(last_).c_str();
  write({8, 1}, {"a\nb"});
  write({8, 6}, {"hidden"});
  write({30, 2}, {"warned"});
  ASSERT_TRUE(waitFor([&] { return lines().size() >= 6; })) << output();
  std::vector<std::string> got = lines();
  // Rule 1 ([1]) and the new rule both take [8, 1]: same buffer, two prefixes.
  std::vector<std::string> want = {"a", "fw: a", "b", "fw: b", "warned"};
  // [8, 6]: excluded by the first [8] rule, taken by the second (same prefix).
  want.insert(want.begin() + 4, "fw: hidden");
  EXPECT_EQ(got, want);
  zl::message first = getAll(4)[0];
  EXPECT_NEAR(double(first.get(zl::u32_id(1), 0u)), double(time(nullptr)), 5.0);  // UTC seconds
  EXPECT_EQ(first.get(zl::u32_array_id(4)).size(), 2u);
}

TEST_F(LogService, ActionAndRuleChecks) {
  start();
  struct Case {
    std::function<void(zl::message&)> fill;
    const char* error;  // null: accepted
  } cases[] = {
      {[](zl::message& m) { m.set(zl::u32_id(2), 0u); m.set(zl::string_id(1), "my buf"); },
       "action name can contain only letters and numbers"},
      {[](zl::message& m) { m.set(zl::string_id(1), "notype"); }, "action type not specified"},
      {[](zl::message& m) { m.set(zl::u32_id(2), 0u); }, "action must have a name"},
      {[](zl::message& m) { m.set(zl::u32_id(2), 0u); m.set(zl::string_id(1), "memory"); },
       "action already exists with such a name"},
      {[](zl::message& m) { m.set(zl::u32_id(2), 1u); m.set(zl::string_id(1), "disk2"); },
       "disk action with such file name already exists"},
      {[](zl::message& m) { m.set(zl::u32_id(2), 0u); m.set(zl::string_id(1), "m0"); m.set(zl::u32_id(3), 0u); },
       "memory lines should be more than 0"},
      {[](zl::message& m) {
         m.set(zl::u32_id(2), 1u); m.set(zl::string_id(1), "d0"); m.set(zl::string_id(16), "x"); m.set(zl::u32_id(5), 0u);
       }, "disk lines should be more than 0"},
      {[](zl::message& m) {
         m.set(zl::u32_id(2), 1u); m.set(zl::string_id(1), "d0"); m.set(zl::string_id(16), "../etc/x");
       }, "bad disk file name"},
      {[](zl::message& m) { m.set(zl::u32_id(2), 1u); m.set(zl::string_id(1), "d1"); m.set(zl::string_id(16), "one"); },
       nullptr},
      {[](zl::message& m) { m.set(zl::u32_id(2), 1u); m.set(zl::string_id(1), "d2"); m.set(zl::string_id(16), "two"); },
       nullptr},
  };
  for (Case& c : cases) {
    zl::message m;
    c.fill(m);
    zl::message r = ask(1, CMD_ADDOBJ, m);
    if (c.error) EXPECT_STREQ(zl::getError(r).c_str(), c.error);
    else EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  }
  auto set = [&](unsigned handler, unsigned id, std::function<void(zl::message&)> fill) {
    zl::message m;
    m.set(STD_ID, id);
    fill(m);
    return ask(handler, CMD_SETOBJ, m);
  };
  EXPECT_STREQ(zl::getError(set(1, 0, [](zl::message& m) { m.set(zl::string_id(1), "renamed"); })).c_str(),
               "could not change name of default action");
  EXPECT_FALSE(zl::isError(set(1, 0, [](zl::message& m) { m.set(zl::u32_id(3), 500u); })));
  // The default mark is the service's own: a request cannot set or clear it.
  set(1, 4, [](zl::message& m) { m.set(zl::bool_id(10), true); });
  EXPECT_FALSE(ask(1, CMD_GETOBJ, [] { zl::message m; m.set(STD_ID, 4u); return m; }()).get(STD_DEFAULT, true));
  // Moving only the file name onto another disk action's files is refused too.
  EXPECT_STREQ(zl::getError(set(1, 5, [](zl::message& m) { m.set(zl::string_id(16), "one"); })).c_str(),
               "disk action with such file name already exists");
  EXPECT_STREQ(zl::getError(ask(1, CMD_REMOVEOBJ, [] { zl::message m; m.set(STD_ID, 1u); return m; }())).c_str(),
               "can not remove default actions");
  EXPECT_STREQ(zl::getError(ask(2, CMD_REMOVEOBJ, [] { zl::message m; m.set(STD_ID, 3u); return m; }())).c_str(),
               "can not remove default rules");
  EXPECT_FALSE(zl::isError(set(2, 3, [](zl::message& m) { m.set(STD_DISABLED, true); })));

  // A rule whose action goes is kept, invalid, and routes nothing.
  unsigned mem = add(1, [] { zl::message m; m.set(zl::u32_id(2), 0u); m.set(zl::string_id(1), "gone"); return m; }());
  ASSERT_NE(mem, 0xffffffffu);
  unsigned r = add(2, rule({31}, mem));
  ASSERT_NE(r, 0xffffffffu);
  write({31}, {"before"});
  ASSERT_TRUE(waitFor([&] { return lines("gone").size() == 1; })) << output();
  ASSERT_FALSE(zl::isError(ask(1, CMD_REMOVEOBJ, [&] { zl::message m; m.set(STD_ID, mem); return m; }())));
  zl::message ro = ask(2, CMD_GETOBJ, [&] { zl::message m; m.set(STD_ID, r); return m; }());
  EXPECT_TRUE(ro.get(STD_INVALID, false));
  EXPECT_TRUE(lines("gone").empty());  // the buffer went with its last target

  // Tables are read-only where they should be.
  EXPECT_EQ(zl::getErrno(ask(3, CMD_ADDOBJ)), ERR_NOTIMP);
  EXPECT_EQ(zl::getErrno(ask(5, CMD_REMOVEOBJ, [] { zl::message m; m.set(STD_ID, 1u); return m; }())), ERR_NOTIMP);

  // The stores live in the runtime root's store directory.
  for (const char* f : {"log-actions", "log-rules"})
    EXPECT_TRUE(lstest::fileExists(root_ + "/zelu/store/" + f)) << f;
  // Stored changes of defaults survive a restart.
  restart();
  zl::message a0 = ask(1, CMD_GETOBJ, [] { zl::message m; m.set(STD_ID, 0u); return m; }());
  EXPECT_EQ(a0.get(zl::u32_id(3), 0u), 500u) << zl::getError(a0).c_str() << output();
  EXPECT_TRUE(a0.get(STD_DEFAULT, false));
  EXPECT_TRUE(ask(2, CMD_GETOBJ, [] { zl::message m; m.set(STD_ID, 3u); return m; }()).get(STD_DISABLED, false));
}

TEST_F(LogService, MemoryLinesPageByBytesAndZconListsThemAll) {
  start();
  std::vector<std::string> big;
  for (int i = 0; i < 40; ++i) big.push_back(std::to_string(i) + ":" + std::string(1900, 'x'));
  write({1}, big);
  ASSERT_TRUE(waitFor([&] { return lines().size() == 40; })) << output();
  zl::message page = ask(4, CMD_GETALL);
  unsigned n = page.get(STD_LIST).size();
  EXPECT_GT(n, 10u);
  EXPECT_LT(n, 40u);
  ASSERT_TRUE(page.has(STD_COOKIE));
  zl::message bad;
  bad.set(STD_COOKIE, 123456u);
  EXPECT_EQ(zl::getErrno(ask(4, CMD_GETALL, bad)), ERR_NOTFOUND);

  std::string zcon = lstest::binDir() + "/zcon";
  if (!lstest::fileExists(zcon)) GTEST_SKIP() << "zcon not built";
  std::string out = root_ + "/zcon.out";
  std::string cmd = "OMBRELIX_ROOT='" + root_ + "' timeout 20 " + zcon + " --json --limit 5 3,4 getall >" + out + " 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << lstest::readText(out);
  std::string text = lstest::readText(out);
  for (int i : {0, 17, 39}) EXPECT_NE(text.find("\"" + std::to_string(i) + ":xxx"), std::string::npos) << i;
}

TEST_F(LogService, DiskFilesRotateAcrossTheCountAndReloadAtStart) {
  start();
  std::string dir = root_ + "/flash/rw/disk/logs/";
  struct Case {
    const char* name;
    unsigned count, perFile, writes;
    std::vector<std::vector<std::string>> files;  // lines of file 0, 1, ... after the writes
  } cases[] = {
      // Count 3: file 1 becomes file 2 and file 0 file 1.
      {"d", 3, 2, 5, {{"l5"}, {"l3", "l4"}, {"l1", "l2"}}},
      // Count 1: file 0 is deleted at the third line and starts again.
      {"single", 1, 2, 3, {{"l3"}}},
  };
  unsigned topic = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zl::message d;
    d.set(zl::u32_id(2), 1u);
    d.set(zl::string_id(1), c.name);
    d.set(zl::string_id(16), (std::string("logs/") + c.name).c_str());
    d.set(zl::u32_id(5), c.perFile);
    d.set(zl::u32_id(17), c.count);
    unsigned a = add(1, d);
    ASSERT_NE(a, 0xffffffffu) << zl::getError(last_).c_str();
    ASSERT_NE(add(2, rule({topic}, a)), 0xffffffffu);
    std::string file0 = dir + c.name + ".0.txt";
    for (unsigned i = 1; i <= c.writes; ++i) {
      std::string l = "l" + std::to_string(i);
      write({topic, 1}, {l});
      ASSERT_TRUE(waitFor([&] { return lstest::readText(file0).find(l) != std::string::npos; })) << output();
    }
    for (unsigned f = 0; f <= c.files.size(); ++f) {
      std::string p = dir + c.name + "." + std::to_string(f) + ".txt";
      if (f == c.files.size()) {
        EXPECT_FALSE(lstest::fileExists(p)) << p;
        break;
      }
      // Each line reads "Mon/DD/YYYY HH:MM:SS topics text".
      std::istringstream in(lstest::readText(p));
      std::vector<std::string> texts;
      for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line[3], '/') << line;
        texts.push_back(line.substr(line.rfind(' ') + 1));
      }
      EXPECT_EQ(texts, c.files[f]) << p;
    }
    struct stat st;
    ASSERT_EQ(stat(file0.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ++topic;
  }
  EXPECT_NE(lstest::readText(dir + "d.0.txt").find(" ovpn,info l5\n"), std::string::npos);

  // A line longer than a read block is cut to its first 100 characters when loaded.
  stop();
  delete loop_;
  loop_ = nullptr;
  std::string head = "Jan/02/2024 03:04:05 info ";
  std::ofstream(dir + "d.0.txt", std::ios::app) << head << std::string(6000, 'z') << "\n";
  start();
  // The buffer of a disk action holds a file's worth: the newest two lines.
  std::vector<std::string> want = {"l5", std::string(100 - head.size(), 'z')};
  ASSERT_TRUE(waitFor([&] { return lines("d") == want; })) << output();
  EXPECT_NE(output().find("line too long, truncating"), std::string::npos);
}

TEST_F(LogService, PostlogLinesOfBothWritersAreRoutedAndTheFileGoes) {
  lstest::writeText(root_ + "/flash/postlog", "ERROR: boom\nplain line\nWARNING: firstERROR: second");
  start();
  std::vector<zl::message> all = getAll(4);
  std::vector<std::string> texts;
  std::vector<unsigned> levels;
  for (const zl::message& l : all) {
    texts.push_back(l.get(zl::string_id(3)).c_str());
    vector<uint32_t> t = l.get(zl::u32_array_id(4));
    levels.push_back(t.size() == 2 && t[0] == 10 ? t[1] : 0);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"boom", "plain line", "first", "second"}));
  EXPECT_EQ(levels, (std::vector<unsigned>{3, 1, 2, 3}));
  EXPECT_FALSE(lstest::fileExists(root_ + "/flash/postlog"));
}

// Raw clients of the log socket.
int connectLog(const std::string& root) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string p = root + "/ram/logsocket";
  strncpy(sa.sun_path, p.c_str(), sizeof(sa.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

std::string rec(uint16_t id, const std::string& body) {
  std::string r;
  uint16_t len = uint16_t(4 + body.size());
  r.push_back(char(len & 0xff));
  r.push_back(char(len >> 8));
  r.push_back(char(id & 0xff));
  r.push_back(char(id >> 8));
  return r + body;
}

std::string subscribeRec(uint16_t id, std::vector<uint16_t> topics) {
  std::string b;
  b.push_back(0), b.push_back(0), b.push_back(char(id & 0xff)), b.push_back(char(id >> 8));
  for (uint16_t t : topics) b.push_back(char(t & 0xff)), b.push_back(char(t >> 8));
  return rec(0, b);
}

bool sendAll(int fd, const std::string& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }

TEST_F(LogService, MalformedRecordsEndOnlyTheirConnectionAndNoticesFollowTheRules) {
  start();
  int good = connectLog(root_);
  ASSERT_GE(good, 0);
  // A subscription that no rule takes is told "off", and "on" once a rule matches.
  ASSERT_TRUE(sendAll(good, subscribeRec(7, {33})));
  unsigned char n[6];
  ASSERT_EQ(recv(good, n, 6, MSG_WAITALL), 6);
  EXPECT_EQ(std::vector<unsigned char>(n, n + 6), (std::vector<unsigned char>{6, 0, 7, 0, 1, 0}));
  ASSERT_NE(add(2, rule({33}, 0)), 0xffffffffu);
  ASSERT_EQ(recv(good, n, 6, MSG_WAITALL), 6);
  EXPECT_EQ(std::vector<unsigned char>(n, n + 6), (std::vector<unsigned char>{6, 0, 7, 0, 0, 0}));

  std::string tooLong = "\xd1\x07\x01\x00";  // announces 2001 bytes
  std::string subscribe9 = subscribeRec(1, {1}).substr(0, 9);
  subscribe9[0] = 9;
  const std::string bad[] = {tooLong, rec(9, "no such subscription"), subscribe9, std::string("\x03\x00\x00\x00", 4),
                             rec(0, std::string("\x05\x00\x01\x00", 4)), rec(0, std::string("\x01\x00\x44\x00", 4))};
  for (const std::string& b : bad) {
    int fd = connectLog(root_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, b));
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "connection kept after a bad record";
    close(fd);
  }
  // A record split over two sends is delivered once complete; the good
  // connection still works.
  std::string r = rec(7, "split\nlast\n");
  ASSERT_TRUE(sendAll(good, r.substr(0, 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sendAll(good, r.substr(5)));
  std::vector<std::string> want = {"split", "last", ""};
  ASSERT_TRUE(waitFor([&] { return lines().size() == 3; })) << output();
  EXPECT_EQ(lines(), want);
  close(good);
}


TEST_F(LogService, MalformedBusRequestsGetAnswersAndTheServiceGoesOn) {
  start();
  // Fields missing, of the wrong type or out of range, to every handler.
  std::vector<std::function<void(zl::message&)>> bodies = {
      [](zl::message&) {},
      [](zl::message& m) { m.set(zl::string_id(STD_ID.num), "7"); },
      [](zl::message& m) { m.set(STD_ID, 0xfffffff0u); },
      [](zl::message& m) { m.set(zl::string_id(STD_COOKIE.num), "x"); m.set(zl::string_id(STD_LIMIT.num), "y"); },
      [](zl::message& m) { m.set(STD_COOKIE, 0xffffffffu); },
      [](zl::message& m) {
        m.set(STD_ID, 1u);
        m.set(zl::string_id(2), "disk");
        m.set(zl::u32_id(1), 5u);
        m.set(zl::string_id(4), "x");
        m.set(zl::u32_id(16), 3u);
        m.set(zl::u32_array_id(7), vector<uint32_t>{1, 2});
      },
      [](zl::message& m) { m.set(zl::u32_id(2), 9u); m.set(zl::string_id(1), "odd"); },
      [](zl::message& m) { m.set(STD_LIST, vector<zl::message>{zl::message(), zl::message()}); },
      [](zl::message& m) { m.set(STD_ID, 4u); m.set(zl::u32_id(0x10004), 1u); m.set(zl::u32_id(0x10006), 2u); },
  };
  const unsigned handlers[] = {0, 1, 2, 3, 4, 5, 100, 101};
  const unsigned cmds[] = {CMD_GETOBJ, CMD_SETOBJ, CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_GETALL, CMD_MOVEOBJ,
                           CMD_GETCOUNT, CMD_STOPGETALL, 2, 0x10003, 0x10004, 0x7777};
  for (unsigned h : handlers)
    for (unsigned c : cmds)
      for (auto& body : bodies) {
        zl::message m;
        body(m);
        ask(h, c, m);
      }
  // Still serving: the defaults are intact, a line is stored.
  ASSERT_EQ(getAll(1).size() >= 4, true) << output();
  EXPECT_STREQ(ask(1, CMD_GETOBJ, [] { zl::message m; m.set(STD_ID, 1u); return m; }()).get(zl::string_id(1)).c_str(),
               "disk");
  write({1}, {"still here"});
  ASSERT_TRUE(waitFor([&] {
    std::vector<std::string> l = lines();
    return !l.empty() && l.back() == "still here";
  })) << output();
}

}  // namespace
