// Remote syslog (a plain UDP listener and rsyslog), e-mail batches to a fake
// e-mail service and echo notices, all from the real logservice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <regex.h>

#include "services/logservice/remote_target.h"
#include "services/logservice/tests/service_helpers.h"

namespace {

using lstest::waitFor;

// Whole-text match of a POSIX extended regular expression.
bool matches(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

// The test process's bus end: it plays the e-mail service and collects
// every notice and command it gets.
class Recorder : public zl::Looper {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    got.push_back(std::make_pair(cmd, req));
    return zl::message();
  }
  std::vector<std::pair<unsigned, zl::message>> got;
};

class Targets : public lstest::ServiceFixture {
 protected:
  void SetUp() override {
    lstest::ServiceFixture::SetUp();
    setenv("ZL_SERVICE", "40", 1);
    rec_ = new Recorder();
    loop_ = rec_;
    unsetenv("ZL_SERVICE");
  }
  void pump(const std::function<bool()>& done, int ms = 5000) { lstest::pumpUntil(loop_->runner(), done, ms); }
  unsigned count(unsigned cmd) {
    unsigned n = 0;
    for (auto& g : rec_->got) n += g.first == cmd;
    return n;
  }
  unsigned action(zl::message m) {
    unsigned a = add(1, m);
    EXPECT_NE(a, 0xffffffffu) << zl::getError(last_).c_str();
    return a;
  }
  int udpListener(unsigned& port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
  }
  std::string receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return "";
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  zl::message remoteAction(unsigned port, bool syslog, unsigned timeFormat) {
    zl::message m;
    m.set(zl::u32_id(2), 3u);
    m.set(zl::string_id(1), syslog ? (timeFormat ? "iso" : "bsd") : "plain");
    m.set(zl::be32_id(7), htonl(INADDR_LOOPBACK));
    m.set(zl::u32_id(8), port);
    m.set(zl::bool_id(12), syslog);
    m.set(zl::u32_id(19), timeFormat);
    return m;
  }
  Recorder* rec_ = nullptr;
};

TEST_F(Targets, RemoteLinesReachAUdpListenerInEveryForm) {
  start();
  unsigned port;
  int fd = udpListener(port);
  char host[256] = "";
  gethostname(host, sizeof(host));
  struct Case {
    bool syslog;
    unsigned timeFormat;
    std::vector<unsigned> topics;
    std::string pattern;
  } cases[] = {
      {true, 0, {36, 3}, "<27>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::string(host) + " hi\\?there"},
      {true, 1, {36, 5}, "<31>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.0000[+-][0-9]{4} " +
                             std::string(host) + " hi\\?there"},
      {false, 0, {36, 2}, "radvd,warning hi\tthere"},
  };
  unsigned topic = 36;
  for (Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    unsigned a = action(remoteAction(port, c.syslog, c.timeFormat));
    // One rule per case, on a topic of its own.
    std::vector<unsigned> topics = c.topics;
    topics[0] = topic;
    ASSERT_NE(add(2, rule({topic}, a)), 0xffffffffu);
    write(topics, {"hi\tthere"});
    std::string got = receive(fd);
    if (c.syslog) EXPECT_TRUE(matches(got, c.pattern)) << got;
    else EXPECT_EQ(got, c.pattern);
    ++topic;
  }
  close(fd);
}

TEST_F(Targets, RsyslogReadsPriorityTimeAndHost) {
  const char* rsyslogd = "/usr/sbin/rsyslogd";
  if (!lstest::fileExists(rsyslogd)) GTEST_SKIP() << "rsyslog is not installed";
  unsigned port;
  int probe = udpListener(port);
  close(probe);  // a port that was free a moment ago
  std::string dir = root_ + "/rsyslog";
  std::string out = dir + "/out.log";
  lstest::writeText(dir + "/rsyslog.conf",
                    "global(workDirectory=\"" + dir + "\")\n"
                    "module(load=\"imudp\")\n"
                    "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\")\n"
                    "template(name=\"t\" type=\"string\" string=\"%pri% %timereported:::date-rfc3164% %hostname% %syslogtag%%msg%\\n\")\n"
                    "*.* action(type=\"omfile\" file=\"" + out + "\" template=\"t\")\n");
  pid_t rs = fork();
  if (rs == 0) {
    execl(rsyslogd, "rsyslogd", "-n", "-f", (dir + "/rsyslog.conf").c_str(), "-i", (dir + "/pid").c_str(),
          (char*)nullptr);
    _exit(127);
  }
  start();
  unsigned a = action(remoteAction(port, true, 0));
  ASSERT_NE(add(2, rule({37}, a)), 0xffffffffu);
  char host[256] = "";
  gethostname(host, sizeof(host));
  // rsyslog may need a moment to listen: send until a line arrives.
  bool ok = waitFor([&] {
    write({37, 4}, {"disk on fire"});
    return lstest::readText(out).find("disk on fire") != std::string::npos;
  }, 8000);
  kill(rs, SIGTERM);
  int st;
  waitpid(rs, &st, 0);
  ASSERT_TRUE(ok) << lstest::readText(out) << output();
  std::string line = lstest::readText(out);
  line = line.substr(0, line.find('\n'));
  // Facility 3, critical (severity 2): 26; then the time and our host name.
  std::string want = "26 [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::string(host) + " disk on fire";
  EXPECT_TRUE(matches(line, want)) << line;
}

TEST_F(Targets, EmailIsBatchedPerAddressAndSkipsMailTopics) {
  start();
  zl::message m;
  m.set(zl::u32_id(2), 4u);
  m.set(zl::string_id(1), "mail");
  m.set(zl::string_id(9), "ops@example.com");
  m.set(zl::bool_id(18), true);
  unsigned a = action(m);
  ASSERT_NE(add(2, rule({39}, a)), 0xffffffffu);
  write({39, 1}, {"one", "two"});
  write({39, 43}, {"about mail"});
  pump([&] { return count(123) >= 1; });
  ASSERT_EQ(count(123), 1u) << output();
  zl::message sent;
  for (auto& g : rec_->got)
    if (g.first == 123) sent = g.second;
  EXPECT_TRUE(sent.get(zl::bool_id(10), false));
  vector<zl::message> list = sent.get(STD_LIST);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].get(zl::string_id(2)).c_str(), "ops@example.com");
  EXPECT_STREQ(list[0].get(zl::string_id(4)).c_str(), "rip,info one");
  EXPECT_STREQ(list[1].get(zl::string_id(5)).c_str(), "rip,info two");

  // More than 100 lines go at once, without waiting for the timer.
  std::vector<std::string> many(101, "x");
  write({39, 1}, many);
  pump([&] { return count(123) >= 2; }, 900);
  EXPECT_EQ(count(123), 2u);
}

TEST_F(Targets, EchoNoticesTheRingAndTheBurstLimit) {
  start();
  loop_->subscribe(vector<unsigned>{3}, 3);
  pump([] { return false; }, 200);
  ASSERT_NE(add(2, rule({40}, 2)), 0xffffffffu);
  write({40, 1}, {"echoed"});
  pump([&] { return count(3) >= 1; });
  ASSERT_EQ(count(3), 1u) << output();
  zl::message n = rec_->got.back().second;
  EXPECT_STREQ(n.get(zl::string_id(2)).c_str(), "echo");
  EXPECT_STREQ(n.get(zl::string_id(3)).c_str(), "route,info echoed");
  uint32_t t = n.get(zl::u32_id(1), 0u);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  EXPECT_NEAR(double(t), double(now + tm.tm_gmtoff), 5.0);  // the loop's local time

  zl::message ring = ask(4, 2);
  vector<uint32_t> seqs = ring.get(zl::u32_array_id(1));
  vector<string> texts = ring.get(zl::string_array_id(2));
  ASSERT_EQ(seqs.size(), 8u);
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(seqs[1], 1u);  // the first line has sequence 1, slot 1
  EXPECT_STREQ(texts[1].c_str(), "route,info echoed");

  // A burst: 100 notices get through, the rest is dropped.
  std::vector<std::string> burst(150, "b");
  write({40, 1}, burst);
  pump([&] { return count(3) >= 101; }, 1500);
  pump([] { return false; }, 200);
  EXPECT_LE(count(3), 101u + 20u);  // refill adds one per 0.1 s
  EXPECT_GE(count(3), 100u);
  std::string out = output();
  EXPECT_NE(out.find("echo rate limit reached"), std::string::npos);
}

}  // namespace
