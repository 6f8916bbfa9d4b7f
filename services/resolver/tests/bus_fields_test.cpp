// The DNS service's bus records end to end: the settings record's defaults,
// field numbers and types in a reply and in its store record, the block-list
// entry's counters (replies only), the hotspot command of handler 2 and the
// RESOLVE notifications of the looper.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"
#include "services/resolver/tests/service_env.h"

namespace {

class BusFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.start();
  }
  // Record 0 of a store file of the service (read after the service stopped).
  zl::message storeRecord(const char* path, unsigned id) {
    zl::Store st(path);
    return st.get(id);
  }
  svc::Env env;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool tcpOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Sends one small DNS query datagram to 127.0.0.1:port.
void sendUdpQuery(int port) {
  static const unsigned char q[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x01, 'a',  0x03, 'l',  'a',  'n',  0x00, 0x00, 0x01, 0x00, 0x01};
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  close(fd);
}

TEST_F(BusFieldsTest, SettingsDefaultsInTheReplyAndTheStoreRecord) {
  std::string got = env.zcon({"14,2", "get"});
  for (const char* line : {"0x3 bool = false", "0x4 u32 = 2048", "0x6 u32 = 604800", "0x9 u32 = 4096",
                           "0xa msg[] = []", "0xb msg[] = []", "0xc u32 = 2000", "0xd u32 = 10000",
                           "0xe u32 = 100", "0xf u32 = 20", "0x10 str = \"\"", "0x11 bool = false",
                           "0x12 u32 = 5", "0x13 u32 = 50", "0x14 u32 = 5000", "0x15 u32 = 0", "0x5 u32 = "})
    EXPECT_TRUE(has(got, line)) << line << "\n" << got;

  // Two static servers, the second with an IPv6 address only, and one
  // dynamic server.
  int st = 0;
  env.zcon({"14,2", "set", "msg[]:10={ip:1=10.0.0.1},{ip6:2=fd00::2}", "u32:14=77", "u32:20=3000"}, &st);
  EXPECT_EQ(st, 0);
  env.zcon({"14,4", "add", "ip:1=10.0.0.9"}, &st);
  EXPECT_EQ(st, 0);
  got = env.zcon({"14,2", "get"});
  EXPECT_TRUE(has(got, "0x1 ip = 10.0.0.1")) << got;
  EXPECT_TRUE(has(got, "0x8 ip6 = fd00::2")) << got;
  EXPECT_TRUE(has(got, "10.0.0.9")) << got;  // field 11, the dynamic list
  env.stop();

  zl::message rec = storeRecord("/zelu/store/resolver/config", 0);
  const vector<zl::message>* servers = rec.find(zl::message_array_id(10));
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].getIPAddr(zl::be32_id(1)).str(), "10.0.0.1");
  EXPECT_EQ((*servers)[1].get(zl::addr6_id(2), IPAddr6{}).str(false), "fd00::2");
  EXPECT_EQ(rec.getIPAddr(zl::be32_id(1)).str(), "10.0.0.1");
  EXPECT_FALSE(rec.has(zl::be32_id(2)));
  EXPECT_EQ(rec.get(zl::addr6_id(8), IPAddr6{}).str(false), "fd00::2");
  EXPECT_EQ(rec.get(zl::u32_id(14), 0u), 77u);
  EXPECT_EQ(rec.get(zl::u32_id(20), 0u), 3000u);
  EXPECT_EQ(rec.get(zl::u32_id(4), 0u), 2048u);
  // The dynamic list and the cache figure are reply-only fields.
  EXPECT_FALSE(rec.has(zl::message_array_id(11)));
  EXPECT_FALSE(rec.has(zl::u32_id(5)));
}

TEST_F(BusFieldsTest, BlockListCountersAreRepliedButNotStored) {
  int st = 0;
  env.zcon({"14,5", "add", "str:1=hosts.txt"}, &st);
  EXPECT_EQ(st, 0);
  std::string got = env.zcon({"14,5", "getall"});
  for (const char* line : {"0x1 str = \"hosts.txt\"", "0x2 str = \"\"", "0x4 u32 = 0", "0x5 u32 = 0",
                           "0x6 bool = true", "0x7 bool = false", "STD_DISABLED bool = false",
                           "STD_COMMENT str = \"\""})
    EXPECT_TRUE(has(got, line)) << line << "\n" << got;
  env.stop();
  zl::message rec = storeRecord("/zelu/store/resolver/adlist", 1);
  EXPECT_EQ(std::string(rec.get(zl::string_id(1), string()).c_str()), "hosts.txt");
  EXPECT_TRUE(rec.get(zl::bool_id(6), false));
  EXPECT_FALSE(rec.has(zl::u32_id(4)));
  EXPECT_FALSE(rec.has(zl::u32_id(5)));
  EXPECT_FALSE(rec.has(zl::bool_id(7)));
}

TEST_F(BusFieldsTest, HotspotCommandOpensItsPortAndSettingsChangesKeepIt) {
  const int port = 5353;
  EXPECT_FALSE(tcpOpen(port));
  int st = 0;
  std::string out = env.zcon({"14,2", "5", "STD_DISABLED=false", "u32:8=" + std::to_string(port)}, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_TRUE(tcpOpen(port));
  // Only hotspot clients are served there; this kernel knows none.
  sendUdpQuery(port);
  EXPECT_TRUE(svc::waitFor([&] { return has(env.log(), "request not from hotspot 127.0.0.1"); }, 3000))
      << env.log();

  // A settings change restarts the listeners with the hotspot still on.
  env.zcon({"14,2", "set", "u32:14=50"}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(tcpOpen(port));

  // Without STD_DISABLED the hotspot is off.
  env.zcon({"14,2", "5", "u32:8=" + std::to_string(port)}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(tcpOpen(port));
}

TEST_F(BusFieldsTest, ResolveNotificationsForClientAddressAnswers) {
  std::string dig = netns::findProgram("dig");
  if (dig.empty()) GTEST_SKIP() << "dig not installed";
  int st = 0;
  env.zcon({"14,2", "set", "bool:3=true"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"14,3", "add", "str:1=a.lan", "ip:5=10.0.0.1"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"14,3", "add", "str:1=mx.lan", "u32:23=15", "u32:9=10", "str:10=mail.lan"}, &st);
  ASSERT_EQ(st, 0);

  std::string watchOut = env.root + "/watch.out";
  netns::Process watch = netns::spawnIn(
      0, {env.bin("zcon"), "--count", "1", "--for", "8", "14", "watch", "6"}, watchOut);
  ASSERT_TRUE(svc::waitFor([&] { return has(env.log(), "1 subscribed to RESOLVE notifies"); }, 3000)) << env.log();

  // An MX answer sends no notice; the A answer does, with the client's address.
  EXPECT_TRUE(netns::runWait({dig, "+short", "+tries=1", "+time=2", "@127.0.0.1", "mx.lan", "MX"}, 5000));
  EXPECT_TRUE(netns::runWait({dig, "+short", "+tries=1", "+time=2", "@127.0.0.1", "a.lan", "A"}, 5000));
  EXPECT_TRUE(svc::waitFor([&] { return has(svc::readText(watchOut), "SYS_CMD"); }, 3000))
      << svc::readText(watchOut);
  std::string notice = svc::readText(watchOut);
  EXPECT_TRUE(has(notice, "0x3 str = \"a.lan\"")) << notice;
  EXPECT_TRUE(has(notice, "0x4 ip = 127.0.0.1")) << notice;
  EXPECT_FALSE(has(notice, "mx.lan")) << notice;
  EXPECT_TRUE(svc::waitFor([&] { return has(env.log(), "unsubscribed from RESOLVE notifies, 0 left"); }, 5000))
      << env.log();
}

// Quick setup looks an entry up by its name and sets its address (field 5)
// alone: the name then resolves to the new address, the reverse name follows,
// and subscribers hear of the change.
TEST_F(BusFieldsTest, SettingTheAddressOfAStaticEntryMovesItsAnswers) {
  std::string dig = netns::findProgram("dig");
  if (dig.empty()) GTEST_SKIP() << "dig not installed";
  int st = 0;
  env.zcon({"14,2", "set", "bool:3=true"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"14,3", "add", "str:1=a.lan", "ip:5=10.0.0.1"}, &st);
  ASSERT_EQ(st, 0);
  std::string watchOut = env.root + "/notify.out";
  netns::Process watch =
      netns::spawnIn(0, {env.bin("zcon"), "--count", "1", "--for", "8", "14,3", "watch", "notify"}, watchOut);
  ASSERT_TRUE(svc::waitFor([&] { return has(svc::readText(watchOut), "watching"); }, 3000));

  env.zcon({"14,3", "setobj", "STD_ID=1", "ip:5=10.0.0.2"}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(svc::waitFor([&] { return has(svc::readText(watchOut), "0x5 ip = 10.0.0.2"); }, 3000))
      << svc::readText(watchOut);

  std::string out = env.root + "/dig.out";
  auto ask = [&](std::vector<std::string> q) {
    std::vector<std::string> argv = {dig, "+short", "+tries=1", "+time=2", "@127.0.0.1"};
    argv.insert(argv.end(), q.begin(), q.end());
    netns::Process p = netns::spawnIn(0, argv, out);
    svc::waitFor([&] { return !p.running(); }, 5000);
    return svc::readText(out);
  };
  EXPECT_EQ(ask({"a.lan", "A"}), "10.0.0.2\n");
  EXPECT_EQ(ask({"-x", "10.0.0.2"}), "a.lan.\n");
  EXPECT_FALSE(has(ask({"-x", "10.0.0.1"}), "a.lan"));
}

// The bus-form replies of the resolve commands: the asked name, the first
// address, every name, address and TTL in record order; the reverse command
// names the PTR target and echoes the address; a name error is errno 2.
TEST_F(BusFieldsTest, ResolveCommandRepliesCarryTheirFields) {
  int st = 0;
  env.zcon({"14,3", "add", "str:1=a.lan", "ip:5=10.0.0.1", "u32:4=300"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"14,3", "add", "str:1=a.lan", "ip:5=10.0.0.3", "u32:4=200"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"14,3", "add", "str:1=nx.lan", "u32:23=65281"}, &st);
  ASSERT_EQ(st, 0);

  std::string got = env.zcon({"14", "3", "str:3=a.lan"}, &st);
  EXPECT_EQ(st, 0) << got;
  for (const char* line : {"0x3 str = \"a.lan\"", "0x4 ip = 10.0.0.1", "0x5 str[] = [\"a.lan.\", \"a.lan.\"]",
                           "0x6 ip[] = [10.0.0.1, 10.0.0.3]", "0x7 u32[] = [300, 200]"})
    EXPECT_TRUE(has(got, line)) << line << "\n" << got;

  got = env.zcon({"14", "4", "ip:4=10.0.0.3"}, &st);
  EXPECT_EQ(st, 0) << got;
  for (const char* line : {"0x3 str = \"a.lan.\"", "0x4 ip = 10.0.0.3", "0x7 u32[] = [200]"})
    EXPECT_TRUE(has(got, line)) << line << "\n" << got;
  EXPECT_TRUE(has(env.log(), "cmd_reverse: 10.0.0.3")) << env.log();

  for (const char* name : {"str:3=nx.lan", "str:3=x.nx.lan"}) {
    got = env.zcon({"14", "3", name}, &st);
    EXPECT_NE(st, 0) << name;
    EXPECT_TRUE(has(got, "SYS_ERRNO u32 = 0x2")) << name << "\n" << got;
    EXPECT_TRUE(has(got, "SYS_ERRSTR str = \"dns name does not exist\"")) << name << "\n" << got;
    EXPECT_TRUE(has(got, "SYS_STATUS u32 = 2")) << name << "\n" << got;
  }
}

}  // namespace
