// The password warning: the user table played by faketable ([13, 1]), the
// addresses by netstub over the test's namespace ([20, 1]).
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::waitFor;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

// A disabled admin, or one with bool:28 set, raises no warning. The third case puts another user
// first, so the check has to look past the first entry of the table.
TEST(PasswordWarning, ShownForAnAdminWithoutPasswordAndHiddenByATap) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  struct Case {
    const char* user;
    bool warned;
  } cases[] = {
      {"{\"str:1\": \"admin\", \"bool:28\": true}", false},
      {"{\"str:1\": \"admin\", \"STD_DISABLED\": true}", false},
      {"{\"str:1\": \"guest\"}, {\"str:1\": \"admin\"}", true},
  };
  for (const Case& c : cases) {
    // Each case gets a network namespace of its own, so ether1 can be created afresh and the
    // addresses on it are known.
    netns::Namespace ns;
    ASSERT_TRUE(ns.start());
    std::string ip = netns::findProgram("ip");
    ASSERT_TRUE(ns.in({ip, "link", "add", "ether1", "type", "veth", "peer", "name", "ether2"}));
    ASSERT_TRUE(ns.in({ip, "addr", "add", "10.5.0.1/24", "dev", "ether1"}));
    ASSERT_TRUE(ns.in({ip, "addr", "add", "10.6.0.1/24", "dev", "ether1"}));
    ASSERT_TRUE(ns.in({ip, "link", "set", "ether1", "up"}));
    PanelEnv env;
    std::string users = env.root() + "/users.json";
    std::string u = c.user;
    // The fixture needs the type in front of the key. The search includes the opening quote, which
    // no longer stands directly before the name once it is replaced, so the loop ends. 14 is the
    // length of the name with both quotes.
    size_t at;
    while ((at = u.find("\"STD_DISABLED\"")) != std::string::npos) u.replace(at, 14, "\"bool:STD_DISABLED\"");
    lcdtest::writeText(users, "{\"service\": 13, \"tables\": [{\"handler\": 1, \"objects\": [" + u + "]}]}");
    Child user, net;
    ASSERT_TRUE(user.start({lcdtest::bin("faketable"), "--fixture", users}, env.root() + "/users.out", env.env(),
                           false));
    // nsenter starts netstub inside the network namespace of the holder process, so it reports the
    // interfaces made above and not those of the host.
    ASSERT_TRUE(net.start({netns::findProgram("nsenter"), "-t", std::to_string(ns.holder()), "-n",
                           lcdtest::bin("netstub")},
                          env.root() + "/netstub.out", env.env(), false));
    // Both services must be on the bus before the panel starts, so that its first questions about
    // users and addresses find someone to answer.
    ASSERT_TRUE(waitFor([&] {
      return access(env.path("/ram/zlbus/13").c_str(), F_OK) == 0 && access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0;
    }, 15000));
    PanelOptions o;
    o.netns = ns.holder();
    ASSERT_TRUE(env.start(o)) << env.log();
    if (!c.warned) {
      // Once the user table answered the listing, no warning came.
      EXPECT_TRUE(waitFor([&] { return has(env.zcon("13 0xfa0013 u32:1=1"), "0x2 u32 = 1"); }, 10000))
          << env.zcon("13 0xfa0013 u32:1=1");
      // The log is checked for the missing warning only after the table has answered and the
      // picture is still. Checked earlier, the test could pass just because the panel had not got
      // that far.
      env.settledFrame();
      EXPECT_FALSE(has(env.log(), "SecurityCheck: admin has no password")) << c.user;
      continue;
    }
    ASSERT_TRUE(env.waitLog("Controller: PasswordWarning init")) << env.log() << user.output();
    EXPECT_TRUE(has(env.log(), "SecurityCheck: admin has no password"));
    // Both addresses of ether1 are known; the row shows the later one.
    EXPECT_TRUE(env.waitLog("Ip: 10.5.0.1, id: ")) << env.log();
    EXPECT_TRUE(env.waitLog("Ip: 10.6.0.1, id: ")) << env.log();
    // Handler 5 takes notices while the warning shows.
    std::string r = env.zcon("167,5 0xfe000b 'msg[]:STD_LIST={u32:STD_ID=999,ip:1=192.168.88.1,u32:10=1}'");
    EXPECT_FALSE(has(r, "ERRNO")) << r;
    env.settledFrame();
    // A sideways drag of 13 pixels is no tap; a tap hides it.
    ASSERT_TRUE(env.gesture("drag 40 60 53 60 4"));
    // This wait is expected to run out, so it is kept short.
    EXPECT_FALSE(env.waitLog("PasswordWarning: tap", 500));
    ASSERT_TRUE(env.gesture("tap 80 60"));
    EXPECT_TRUE(env.waitLog("PasswordWarning: tap")) << env.log();
    // The count of 2 skips the menu that came up at the start; the second one is the return from
    // the warning.
    EXPECT_TRUE(env.waitLog("Controller: main menu init", 10000, 2)) << env.log();
    // Handler 5 exists only as long as the warning page does, so the kind of notice accepted
    // before now finds no path.
    r = env.zcon("167,5 0xfe000b 'msg[]:STD_LIST={u32:STD_ID=1}'");
    EXPECT_TRUE(has(r, "ERR_NOPATH")) << r;
    net.stop();
    user.stop();
  }
}
