// The queue pages end to end: graphing samples the queues of the stand-in
// of [20,9], webfront serves its "/graphs" route, and curl asks from client
// addresses inside a rule's prefix, inside a queue's own sources only, or
// outside both (IPv4 and IPv6).
#include "services/graphing/tests/graphing_env.h"
#include "services/graphing/circle.h"

#include <string>
#include <vector>

#include "services/graphing/tests/gif_check.h"
#include "services/graphing/tests/http_client.h"

using namespace graphtest;
using namespace graphing;

namespace {

const char* const kHostile = "<q onmouseover='x'>&\"";
const char* const kHostileHtml = "&lt;q onmouseover=&#039;x&#039;&gt;&amp;&quot;";
const char* const kHostileUrl = "%3Cq%20onmouseover%3D%27x%27%3E%26%22";

// Clients on the loopback device of the test's namespace.
const char* const kRule4 = "10.9.0.1";       // in the rule's IPv4 prefix
const char* const kSource4 = "10.20.0.5";    // in q1's sources only
const char* const kRefused4 = "192.0.2.50";
const char* const kRule6 = "2001:db8:1::5";  // in the rule's IPv6 prefix
const char* const kSource6 = "2001:db8:20::5";  // in v6q's sources only

const zl::message_array_id Q_SOURCES(114);

zl::message v4Source(const char* addr, unsigned len) {
  zl::message s;
  IPAddr a{0};
  a.fromStr(addr, unsigned(strlen(addr)));
  s.set(zl::be32_id(1), a.addr);
  s.set(zl::be32_id(2), htonl(len ? 0xffffffffu << (32 - len) : 0));
  return s;
}
zl::message v6Source(const char* addr, unsigned len) {
  zl::message s;
  s.set(zl::addr6_id(3), clientAddr(addr));
  s.set(zl::u32_id(4), len);
  return s;
}

class QueuePages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    for (const char* a : {kRule4, kSource4, kRefused4})
      ASSERT_TRUE(netns::runWait({"/sbin/ip", "addr", "add", std::string(a) + "/32", "dev", "lo"}));
    for (const char* a : {kRule6, kSource6})
      ASSERT_TRUE(netns::runWait({"/sbin/ip", "-6", "addr", "add", std::string(a) + "/128", "dev", "lo", "nodad"}));
    env.startFakes();

    // q1: 1000 bytes a second in and 500 out; its max-limits make those
    // 5.0 % of In (key 316) and 2.0 % of Out (key 216), far from a rounding
    // step, so a second of jitter in the rate keeps the text.
    zl::message q1;
    q1.set(Q_NAME, "q1");
    q1.append(Q_SOURCES, v4Source("10.20.0.0", 16));
    IPAddr dst{0};
    dst.fromStr("192.0.2.0", 9);
    q1.set(zl::be32_id(101), dst.addr);
    q1.set(zl::be32_id(103), htonl(0xffffff00u));
    q1.set(zl::u64_id(416), uint64_t(353538));
    q1.set(zl::u64_id(316), uint64_t(158416));
    q1.set(zl::u64_id(216), uint64_t(195122));
    q1.set(zl::u64_id(315), uint64_t(500000));
    ASSERT_EQ(env.addGrowing(20, 9, q1, 1000u), 1u);
    for (const char* name : {"q10", "q2", "web proxy", kHostile}) {
      zl::message q;
      q.set(Q_NAME, name);
      ASSERT_NE(env.addGrowing(20, 9, q, 100u), 0u);
    }
    zl::message v6q;
    v6q.set(Q_NAME, "v6q");
    v6q.append(Q_SOURCES, v6Source("2001:db8:20::", 48));
    v6q.append(Q_SOURCES, v4Source("10.30.0.0", 16));
    v6q.set(zl::addr6_id(112), clientAddr("2001:db8:30::"));
    v6q.set(zl::u32_id(113), 64u);
    ASSERT_EQ(env.addGrowing(20, 9, v6q, 100u), 6u);

    env.startGraphing();
    for (const char* p : {"10.9.0.0/16", "2001:db8:1::/48"})
      ASSERT_NE(env.add(SERVICE, H_QUEUE_RULES, ruleFor(p)), 0u) << env.log();
    env.startWebfront();
  }

  HttpReply get(const std::string& path, const char* client) { return httpGet(env.root + "/curl", path, client); }

  // Day samples of q1 as the rule's client sees them.
  unsigned samples() {
    zl::message m;
    m.set(K_RING_NAME, "q1");
    m.set(K_RING_INDEX, RING_DAY);
    m.set(K_CLIENT, clientAddr(kRule4));
    uint32_t n = env.command(SERVICE, H_QUEUE_DATA, C_QUEUE_RING, m).get(K_RING_COUNT, 0u);
    return n > 0x7fffffffu ? 0u : n;  // an error code is no sample
  }
  // Periods of the test clock until q1's day ring holds `want` samples.
  void feed(unsigned want) {
    env.feedUntil([&] { return samples(); }, want);
    ASSERT_GE(samples(), want) << env.log();
  }

  Env env;
};

// The text of one series' "Current" figure on a page ("" when missing).
std::string current(const std::string& body, const char* series) {
  std::string key = std::string("Current <span style=\"color: ") + (strcmp(series, "In") == 0 ? "#00cc00" : "#0000cc") +
                    "\">" + series + "</span>: ";
  size_t p = body.find(key);
  if (p == std::string::npos) return "";
  size_t e = body.find(';', p);
  return body.substr(p + key.size(), e - p - key.size());
}

TEST_F(QueuePages, IndexPagesAndImagesByClient) {
  feed(2);
  struct Case {
    const char* what;
    std::string path;
    const char* client;
    int status;
    std::vector<std::string> in, notIn;
    std::vector<std::string> ordered;  // these appear in this order
  } cases[] = {
      {"index, rule client", "/graphs/", kRule4, 200,
       {"<h2>Queues</h2>\n<p>You have access to 6 queues:</p>\n",
        std::string("<li><a href='/graphs/queue/") + kHostileUrl + "/'>" + kHostileHtml + "</a>\n",
        "<li><a href='/graphs/queue/web%20proxy/'>web proxy</a>\n"},
       {"<h2>Interfaces</h2>", "<h2>Resources</h2>", "<q "},
       {std::string("/graphs/queue/") + kHostileUrl + "/'", "/graphs/queue/q1/'", "/graphs/queue/q2/'",
        "/graphs/queue/q10/'", "/graphs/queue/v6q/'", "/graphs/queue/web%20proxy/'"}},
      {"index, IPv4 client in q1's sources", "/graphs/", kSource4, 200,
       {"<p>You have access to 1 queue:</p>\n<ul>\n<li><a href='/graphs/queue/q1/'>q1</a>\n</ul>\n"}, {}, {}},
      {"index, IPv6 client in v6q's sources", "/graphs/", kSource6, 200,
       {"<p>You have access to 1 queue:</p>\n<ul>\n<li><a href='/graphs/queue/v6q/'>v6q</a>\n</ul>\n"}, {}, {}},
      {"index, refused client", "/graphs/", kRefused4, 200, {"<h1>Traffic and system resource graphing</h1>"},
       {"<h2>Queues</h2>"}, {}},
      {"queue page, rule client", "/graphs/queue/q1/", kRule4, 200,
       {"<title>Queue Traffic Graphing | ",
        "<h1>Queue &lt;q1&gt; Statistics </h1>\n<ul>\n  <li>Source-addresses: 10.20.0.0/16\n"
        "  <li>Destination-address: 192.0.2.0/24\n"
        "  <li>Max-limit: 195.12Kb/158.41Kb (Total: 353.53Kb)\n"
        "  <li>Limit-at: <i>unlimited</i>/500.00Kb (Total: <i>unlimited</i>)\n  <li>Last update: ",
        "<img src='daily.gif' alt=\"Daily Graph\">", "<img src='yearly.gif' alt=\"Yearly Graph\">"},
       {}, {}},
      {"queue page, client in its sources", "/graphs/queue/q1/", kSource4, 200,
       {"<h1>Queue &lt;q1&gt; Statistics </h1>"}, {"NO ACCESS"}, {}},
      {"queue page, IPv6 rule client", "/graphs/queue/q1/", kRule6, 200, {"<h1>Queue &lt;q1&gt; Statistics </h1>"},
       {}, {}},
      {"queue page, client in another queue's sources", "/graphs/queue/q1/", kSource6, 200,
       {"<title>Queue Traffic Graphs | ", "<h1>ERROR: NO ACCESS!</h1>"}, {"daily.gif"}, {}},
      {"queue page, refused client", "/graphs/queue/q1/", kRefused4, 200, {"<h1>ERROR: NO ACCESS!</h1>"},
       {"daily.gif", "Source-addresses"}, {}},
      {"IPv6 queue page", "/graphs/queue/v6q/", kSource6, 200,
       {"  <li>Source-addresses: 2001:db8:20::/48, 10.30.0.0/16\n  <li>Destination-address: 2001:db8:30::/64\n"
        "  <li>Max-limit: <i>unlimited</i>/<i>unlimited</i> (Total: <i>unlimited</i>)\n"},
       {}, {}},
      {"queue without sources", "/graphs/queue/q10/", kRule4, 200, {"  <li>Source-addresses: 0.0.0.0/0\n"}, {}, {}},
      {"name with a space", "/graphs/queue/web%20proxy/", kRule4, 200,
       {"<h1>Queue &lt;web proxy&gt; Statistics </h1>"}, {}, {}},
      {"hostile name", std::string("/graphs/queue/") + kHostileUrl + "/", kRule6, 200,
       {std::string("<h1>Queue &lt;") + kHostileHtml + "&gt; Statistics </h1>"}, {"<q "}, {}},
      {"no such queue", "/graphs/queue/nosuch/", kRule4, 200, {"<h1>ERROR: INVALID ID!</h1>"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.path + " from " + c.client);
    HttpReply r = get(c.path, c.client);
    EXPECT_EQ(c.status, r.status) << r.headers;
    EXPECT_EQ("text/html; charset=utf-8", r.header("content-type"));
    for (auto& s : c.in) EXPECT_NE(std::string::npos, r.body.find(s)) << s << "\n" << r.body;
    for (auto& s : c.notIn) EXPECT_EQ(std::string::npos, r.body.find(s)) << s << "\n" << r.body;
    size_t at = 0;
    for (auto& s : c.ordered) {
      size_t p = r.body.find(s);
      EXPECT_NE(std::string::npos, p) << s;
      if (p == std::string::npos) continue;
      EXPECT_GE(p, at) << s << " out of order\n" << r.body;
      at = p;
    }
  }

  // The object page refreshes; the percentages of q1's figures take In
  // against its In max-limit and Out against its Out max-limit.
  HttpReply page = get("/graphs/queue/q1/", kRule4);
  EXPECT_EQ("300", page.header("refresh"));
  std::string in = current(page.body, "In"), out = current(page.body, "Out");
  EXPECT_NE(std::string::npos, in.find("Kb (5.0%)")) << in << "\n" << page.body;
  EXPECT_NE(std::string::npos, out.find("Kb (2.0%)")) << out << "\n" << page.body;
  EXPECT_EQ("303", std::to_string(get("/graphs/queue/q1", kRule4).status));
  EXPECT_EQ("/graphs/queue/q1/", get("/graphs/queue/q1", kRule4).header("location"));

  // tidy finds no markup errors (its only word: the implicit <body>).
  ASSERT_TRUE(gifcheck::haveTool("tidy"));
  for (const std::string& p : {std::string("/graphs/"), std::string("/graphs/queue/q1/"),
                               std::string("/graphs/queue/") + kHostileUrl + "/"}) {
    std::string file = env.root + "/page.html";
    writeText(file, get(p, kRule6).body);
    std::string err;
    EXPECT_LE(gifcheck::run("tidy -q -e " + file, nullptr, &err), 1) << p << "\n" << err;
    std::string rest = gifcheck::tidyComplaints(err);
    EXPECT_EQ("", rest) << p;
  }

  // The four graphs of q1 decode for a client in its sources and an IPv6
  // rule client; a refused client gets the small no-access image.
  for (const char* client : {kSource4, kRule6})
    for (const char* img : {"daily", "weekly", "monthly", "yearly"}) {
      SCOPED_TRACE(std::string(img) + " from " + client);
      HttpReply r = get(std::string("/graphs/queue/q1/") + img + ".gif", client);
      EXPECT_EQ(200, r.status);
      EXPECT_EQ("image/gif", r.header("content-type"));
      gifcheck::Decoded d = gifcheck::decode(r.body);
      ASSERT_EQ("", d.error);
      EXPECT_EQ(500, d.width);
      EXPECT_EQ(170, d.height);
    }
  gifcheck::Decoded no = gifcheck::decode(get("/graphs/queue/q1/daily.gif", kRefused4).body);
  ASSERT_EQ("", no.error);
  EXPECT_EQ(int(strlen("ERROR: - No access")) * 6 + 4, no.width);
}

}  // namespace
