// The packet log from a real firewall rule: nftables "log group" rules in a
// network namespace, the NFLOG feeder of the channel stand-in, and the lines
// in the real logservice's memory buffer. Needs root and nft; skipped
// otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/qmsg/runner.h"
#include "services/logservice/tests/service_helpers.h"

namespace {

const char* kNs = "omb-nflog-test";

// The line against a pattern in which '#' matches one or more digits.
bool matches(const std::string& line, const std::string& pattern) {
  size_t i = 0;
  for (char c : pattern) {
    if (c == '#') {
      size_t d = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i == d) return false;
    } else if (i >= line.size() || line[i++] != c) {
      return false;
    }
  }
  return i == line.size();
}

class NflogTest : public lstest::ServiceFixture {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    if (system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
    ServiceFixture::SetUp();
    system((std::string("ip netns del ") + kNs + " 2>/dev/null").c_str());
    if (system((std::string("ip netns add ") + kNs).c_str()) != 0) GTEST_SKIP() << "ip netns add failed";
    made_ = true;
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open((std::string("/run/netns/") + kNs).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    // The test, the logservice it starts and the packet senders share the namespace.
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    ASSERT_EQ(system("ip link set lo up"), 0);
    const char* rules =
        "nft -f - <<'EOF'\n"
        "table inet t {\n"
        "  chain in {\n"
        "    type filter hook input priority 0;\n"
        "    tcp dport 5555 log prefix \"tcp-in\" group 5\n"
        "    tcp dport 5557 ct state new log prefix \"tcp-new\" group 5\n"
        "    udp dport 5556 log prefix \"udp-in\" group 5\n"
        "    icmp type echo-request log prefix \"ping4\" group 5\n"
        "    icmpv6 type echo-request log prefix \"ping6\" group 5\n"
        "  }\n"
        "}\n"
        "EOF";
    ASSERT_EQ(system(rules), 0);
  }
  void TearDown() override {
    if (made_) {
      unsetenv("OMB_KSTUB");
      ServiceFixture::TearDown();
      if (home_ >= 0) setns(home_, CLONE_NEWNET);
      close(home_);
      system((std::string("ip netns del ") + kNs).c_str());
    }
  }
  bool pump(const std::function<bool()>& cond, int ms = 5000) { return lstest::pumpUntil(*zl::getRunner(), cond, ms); }
  bool made_ = false;
  int home_ = -1;
};

// [20,0]: names for the namespace's interfaces.
class FakeInterfaces : public zl::Handler {
 public:
  zl::message cmdGetAll(const zl::message&) override {
    zl::message o;
    o.set(STD_ID, uint32_t(1));
    o.set(zl::u32_id(0x10004), uint32_t(1));
    o.set(zl::string_id(0x10006), "lo");
    zl::message r;
    r.append(STD_LIST, o);
    return r;
  }
};

TEST_F(NflogTest, FirewallRulesGiveLines) {
  setenv("OMB_KSTUB", "nflog=5", 1);
  setenv("ZL_SERVICE", "20", 1);
  loop_ = new zl::Looper();
  unsetenv("ZL_SERVICE");
  FakeInterfaces* ifs = new FakeInterfaces;
  loop_->addHandler(0, ifs);
  start();
  // The packet log's lines have targets, so the service reads the interface names.
  ASSERT_TRUE(pump([&] { return ifs->subscriptions().size() >= 2; })) << output();
  pump([] { return false; }, 300);

  const char* send =
      "python3 - <<'EOF'\n"
      "import socket\n"
      "for fam, host, port in ((socket.AF_INET, '127.0.0.1', 5555), (socket.AF_INET6, '::1', 5555),\n"
      "                        (socket.AF_INET, '127.0.0.1', 5557)):\n"
      "    s = socket.socket(fam, socket.SOCK_STREAM); s.settimeout(1)\n"
      "    try: s.connect((host, port))\n"
      "    except OSError: pass\n"
      "    s.close()\n"
      "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.sendto(b'hello', ('127.0.0.1', 5556))\n"
      "EOF\n"
      "ping -c 1 -W 1 127.0.0.1 >/dev/null && ping -6 -c 1 -W 1 ::1 >/dev/null";
  ASSERT_EQ(system(send), 0);

  // Connection data needs the kernel's conntrack glue for NFLOG; without it
  // the stand-in says so and the lines carry no connection state.
  bool ct = output().find("no connection data") == std::string::npos;
  const std::string newState = ct ? "connection-state:new " : "";
  // '#' stands for a number (the senders' ports).
  const std::string st = newState;
  const std::vector<std::string> want = {
      "tcp-in: in:lo out:(unknown 0), " + st + "proto TCP (SYN), 127.0.0.1:#->127.0.0.1:5555, len 60",
      "tcp-in: in:lo out:(unknown 0), " + st + "proto TCP (SYN), [::1]:#->[::1]:5555, len 40",
      "tcp-new: in:lo out:(unknown 0), " + st + "proto TCP (SYN), 127.0.0.1:#->127.0.0.1:5557, len 60",
      "udp-in: in:lo out:(unknown 0), " + st + "proto UDP, 127.0.0.1:#->127.0.0.1:5556, len 33",
      "ping4: in:lo out:(unknown 0), " + st + "proto ICMP (type 8, code 0), 127.0.0.1->127.0.0.1, len 84",
      "ping6: in:lo out:(unknown 0), " + st + "proto ICMP (type 128, code 0), ::1->::1, len 64",
  };

  std::vector<std::string> got;
  auto allThere = [&] {
    got = lines();
    for (const std::string& w : want) {
      bool found = false;
      for (const std::string& l : got) found = found || matches(l, w);
      if (!found) return false;
    }
    return true;
  };
  bool ok = lstest::waitFor(allThere, 5000);
  std::string all;
  for (const std::string& l : got) all += l + "\n";
  EXPECT_TRUE(ok) << "lines:\n" << all << "output:\n" << output();
  // Each logged packet is one line: the retransmit-free senders give six.
  int packetLines = 0;
  for (const std::string& l : got) packetLines += l.find(": in:") != std::string::npos;
  EXPECT_EQ(packetLines, 6) << all;
  loop_->removeHandler(0);
  delete ifs;
}

}  // namespace
