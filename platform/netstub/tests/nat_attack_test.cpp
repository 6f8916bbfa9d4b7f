// Hostile NAT rule requests to netstub: malformed, oversized or wrongly
// typed fields and ports outside 1..65535 are refused with a text, never
// reach nft and leave the program answering; text fields cannot smuggle
// anything into nft; ten thousand rules in one burst fill the table to its
// limit, the rest are refused, and every one goes away again.
#include "platform/netstub/tests/nat_env.h"

#include <arpa/inet.h>

#include <functional>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/tests/rawbus.h"

namespace nattest {
namespace {

// Drives netstub from outside by two routes and checks each result in both the rule table and the
// kernel. Single requests go as text fields through the zcon program, while the mass test builds
// binary messages and sends them straight to the bus socket, which avoids starting a process per
// rule. Each test gets a fresh netstub from NatEnv, so ids and rule counts start from an empty
// table. Expected counts and the ids used for removal depend on that.
const unsigned kClient = rawbus::ownClientPath();
// Must equal the limit netstub enforces, since the mass test expects exactly this many rules to be
// accepted.
const unsigned kMaxRules = 1024;

class NatAttackTest : public NatEnv {};

// The result starts with `base` and ends with `fields`, the reverse of the argument order. Nested
// calls therefore build from the outside in: dnat first, then tcpPort, then the case's own fields.
std::vector<std::string> withBase(std::vector<std::string> fields, std::vector<std::string> base) {
  base.insert(base.end(), fields.begin(), fields.end());
  return base;
}

TEST_F(NatAttackTest, MalformedRulesAreRefusedAndReachNoKernel) {
  // A complete destination rule by itself, so a case built on it is refused for the field it adds
  // and not for a missing chain, action or address.
  const std::vector<std::string> dnat = {"str:39=dstnat", "u32:40=22", "bool:1006=true", "ip:1000=10.91.0.2"};
  // Switches on TCP and port matching but leaves out field 99, which each port case supplies in
  // its own broken form.
  const std::vector<std::string> tcpPort = {"bool:404=true", "u32:11=6", "bool:440=true"};
  struct Case {
    const char* what;
    std::vector<std::string> fields;
  } cases[] = {
      {"port 0", withBase(withBase({"u32[]:99=0,0"}, tcpPort), dnat)},
      {"port 65536", withBase(withBase({"u32[]:99=65536,65536"}, tcpPort), dnat)},
      {"mapped port 70000", withBase(withBase({"u32[]:99=80,80", "bool:1007=true", "u32:1002=70000"}, tcpPort), dnat)},
      {"mapped port 0", withBase(withBase({"u32[]:99=80,80", "bool:1007=true", "u32:1002=0"}, tcpPort), dnat)},
      {"ports backwards", withBase(withBase({"u32[]:99=9000,8000"}, tcpPort), dnat)},
      {"three ports", withBase(withBase({"u32[]:99=1,2,3"}, tcpPort), dnat)},
      {"no port numbers", withBase(withBase({"u32[]:99="}, tcpPort), dnat)},
      {"ports without protocol", withBase({"bool:440=true", "u32[]:99=80,80"}, dnat)},
      {"ports of icmp", withBase({"bool:404=true", "u32:11=1", "bool:440=true", "u32[]:99=80,80"}, dnat)},
      {"protocol 300", withBase({"bool:404=true", "u32:11=300"}, dnat)},
      {"protocol as text", withBase({"bool:404=true", "str:11=6"}, dnat)},
      {"address as text", withBase({"bool:419=true", "str:52=10.92.0.1"}, dnat)},
      {"chain as number", {"u32:39=5", "u32:40=22", "bool:1006=true", "ip:1000=10.91.0.2"}},
      {"action as address", {"str:39=dstnat", "ip:40=1.2.3.4", "bool:1006=true", "ip:1000=10.91.0.2"}},
      {"ports as flag", withBase({"bool:404=true", "u32:11=6", "bool:440=true", "bool:99=true"}, dnat)},
      {"disabled as number", withBase({"u32:STD_DISABLED=0"}, dnat)},
      {"unknown chain", {"str:39=input", "u32:40=22", "bool:1006=true", "ip:1000=10.91.0.2"}},
      {"huge chain", {"str:39=" + std::string(20000, 'x'), "u32:40=22", "bool:1006=true", "ip:1000=10.91.0.2"}},
      {"chain text with nft syntax", {"str:39=dstnat; flush ruleset", "u32:40=22", "bool:1006=true",
                                      "ip:1000=10.91.0.2"}},
      {"dstnat action in srcnat", {"str:39=srcnat", "u32:40=22", "bool:1006=true", "ip:1000=10.91.0.2"}},
      {"unknown action", {"str:39=dstnat", "u32:40=99"}},
      {"no chain or action", {"str:STD_COMMENT=nothing"}},
      {"dstnat without address", {"str:39=dstnat", "u32:40=22"}},
      {"masquerade with address", {"str:39=srcnat", "u32:40=21", "bool:1006=true", "ip:1000=10.91.0.2"}},
      {"dstnat by out-interface", withBase({"bool:401=true", "u32:2=1"}, dnat)},
      {"unknown interface", withBase({"bool:400=true", "u32:1=999999"}, dnat)},
      {"interface flag without id", withBase({"bool:400=true"}, dnat)},
      {"source range backwards", withBase({"bool:418=true", "ip:50=10.0.0.9", "ip:51=10.0.0.1"}, dnat)},
      {"source flag without address", withBase({"bool:418=true"}, dnat)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> args = {"20,5", "add"};
    args.insert(args.end(), k.fields.begin(), k.fields.end());
    std::string out = zcon(args);
    EXPECT_NE(out.find("SYS_ERRNO"), std::string::npos) << out;
    EXPECT_NE(out.find("SYS_ERRSTR str = \""), std::string::npos) << out;
    // An opening quote directly followed by a closing one would satisfy the check above, so an
    // empty text is excluded separately.
    EXPECT_EQ(out.find("SYS_ERRSTR str = \"\""), std::string::npos) << "refused without a text: " << out;
  }
  EXPECT_EQ(zcon({"20,5", "getall"}).find("STD_ID"), std::string::npos) << "a refused rule was kept";
  std::string json = nftJson();
  // nftJson() returns an empty string when nft fails, and that would pass the search for rules
  // below without proving anything.
  ASSERT_FALSE(json.empty()) << "the table went: " << log();
  EXPECT_EQ(json.find("\"rule\":"), std::string::npos) << json;

  // A valid rule whose comment is nft and JSON syntax: taken, and the kernel
  // rule carries only netstub's own comment.
  int id = addRule(withBase({"str:STD_COMMENT=x\" } ] }; flush ruleset\n#", "bool:404=true", "u32:11=6",
                             "bool:440=true", "u32[]:99=80,80"},
                            dnat));
  ASSERT_GT(id, 0) << log();
  std::string rule = nftRule(id);
  // This has to come before the search for "flush": nftRule() gives an empty string for an absent
  // rule, in which nothing is ever found.
  EXPECT_NE(rule.find("\"comment\": \"netstub rule " + std::to_string(id) + "\""), std::string::npos) << rule;
  EXPECT_EQ(rule.find("flush"), std::string::npos) << rule;
  // A change to an invalid form is refused and the rule stays as it was.
  std::string before = rule;
  // Only the id and the ports are sent; the refusal must leave both the kernel rule and the stored
  // one with ports 80,80.
  std::string out = zcon({"20,5", "setobj", "u32:STD_ID=" + std::to_string(id), "u32[]:99=0,0"});
  EXPECT_NE(out.find("SYS_ERRNO"), std::string::npos) << out;
  EXPECT_EQ(nftRule(id), before);
  // 0x63 is field 99 in hexadecimal, the form in which zcon prints it.
  EXPECT_NE(zcon({"20,5", "getobj", "u32:STD_ID=" + std::to_string(id)}).find("0x63 u32[] = [80, 80]"),
            std::string::npos)
      << zcon({"20,5", "getobj", "u32:STD_ID=" + std::to_string(id)});
}

// Sends `count` requests made by `make` in rounds and collects the replies.
std::vector<zl::message> burst(rawbus::Client& c, unsigned count, const std::function<zl::message(unsigned)>& make) {
  // Comes back shorter than `count` when a send or receive fails, so callers must compare its size
  // before judging the replies.
  std::vector<zl::message> replies;
  // Each round's replies are read before the next round is sent, which keeps at most 500 requests
  // unanswered.
  const unsigned kRound = 500;
  for (unsigned first = 1; first <= count; first += kRound) {
    // Cuts the last round short: 1024 requests go as 1 to 500, 501 to 1000 and 1001 to 1024.
    unsigned last = std::min(count, first + kRound - 1);
    std::string bytes;
    for (unsigned i = first; i <= last; ++i) bytes += rawbus::frame(make(i));
    if (!c.send(bytes)) break;
    for (unsigned i = first; i <= last; ++i) {
      zl::message r;
      if (!c.receive(r, 120000)) return replies;
      replies.push_back(r);
    }
  }
  return replies;
}

TEST_F(NatAttackTest, TenThousandRulesFillTheTableToItsLimit) {
  rawbus::Client c(busSocket());
  ASSERT_TRUE(c.ok());
  const unsigned kRules = 10000;
  // `i` runs from 1 to 10000, giving each rule its own port from 10001 to 20000, so no two rules
  // are alike.
  std::vector<zl::message> replies = burst(c, kRules, [](unsigned i) {
    zl::message m = rawbus::request({20, 5}, CMD_ADDOBJ, kClient, i);
    m.set(zl::string_id(39), "dstnat");
    m.set(zl::u32_id(40), 22u);
    m.set(zl::bool_id(404), true);
    m.set(zl::u32_id(11), 6u);
    m.set(zl::bool_id(440), true);
    // Appended twice because the field holds a first and a last port; equal values match a single
    // port.
    m.append(zl::u32_array_id(99), 10000 + i % 50000);
    m.append(zl::u32_array_id(99), 10000 + i % 50000);
    m.set(zl::bool_id(1006), true);
    m.set(zl::be32_id(1000), IPAddr{htonl(0x0a5b0002)});
    return m;
  });
  ASSERT_EQ(replies.size(), kRules) << log();
  // A refusal for another reason than a full table raises neither counter, so the two exact totals
  // below also rule out other errors.
  unsigned taken = 0, full = 0;
  for (const zl::message& r : replies) {
    if (!zl::isError(r)) {
      ++taken;
    } else if (r.get(SYS_ERRSTR, string()).find("full") >= 0) {
      ++full;
    }
  }
  EXPECT_EQ(taken, kMaxRules);
  EXPECT_EQ(full, kRules - kMaxRules);
  // The kernel and netstub's own list are counted separately, as accepted replies alone would not
  // show that the two agree.
  EXPECT_EQ(countOf(nftJson(), "\"comment\": \"netstub rule "), kMaxRules);
  EXPECT_EQ(countOf(zcon({"20,5", "getall"}), "STD_ID"), kMaxRules);

  // Removes ids 1 to 1024, which relies on the accepted rules having been numbered from 1 without
  // gaps. The offset of 20000 keeps these request numbers apart from those of the adds.
  replies = burst(c, kMaxRules, [](unsigned i) {
    zl::message m = rawbus::request({20, 5}, CMD_REMOVEOBJ, kClient, 20000 + i);
    m.set(STD_ID, i);
    return m;
  });
  ASSERT_EQ(replies.size(), kMaxRules);
  for (const zl::message& r : replies) EXPECT_FALSE(zl::isError(r)) << r.get(SYS_ERRSTR, string()).c_str();
  std::string json = nftJson();
  EXPECT_EQ(json.find("\"rule\":"), std::string::npos) << json.substr(0, 2000);
  // The chain must outlive its rules; this also fails on an empty listing, which the check before
  // it would let through.
  EXPECT_NE(json.find("\"name\": \"dstnat\""), std::string::npos);
}

}  // namespace
}  // namespace nattest
