// The graph pages end to end: graphing, webfront with its "/graphs" route
// and the stand-ins of the network and system services on a runtime root of
// their own, asked by curl from client addresses inside and outside the
// rules' prefixes (IPv4 and IPv6), the pages checked by tidy and loaded by
// headless chromium, whose screenshots are kept under
// <build>/artefacts/graphing/.
#include "services/graphing/tests/graphing_env.h"

#include <sys/stat.h>

#include <string>

#include "services/graphing/tests/gif_check.h"
#include "services/graphing/tests/http_client.h"

using namespace graphtest;
using namespace graphing;

namespace {

const char* const kHostile = "<img src=x onerror=alert(1)>&\"'";
const char* const kHostileHtml = "&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#039;";
const char* const kHostileUrl = "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%26%22%27";

// Clients: addresses on the loopback device of the test's namespace.
const char* const kAllowed4 = "10.9.0.1";
const char* const kRefused4 = "192.0.2.50";
const char* const kAllowed6 = "2001:db8:1::5";
const char* const kRefused6 = "2001:db8:2::5";

typedef HttpReply Reply;

class GraphPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    for (const char* a : {kAllowed4, kRefused4})
      ASSERT_TRUE(netns::runWait({"/sbin/ip", "addr", "add", std::string(a) + "/32", "dev", "lo"}));
    for (const char* a : {kAllowed6, kRefused6})
      ASSERT_TRUE(netns::runWait({"/sbin/ip", "-6", "addr", "add", std::string(a) + "/128", "dev", "lo", "nodad"}));
    env.startFakes();
    ASSERT_TRUE(env.makeIfaces(2u));
    zl::message hostile;
    hostile.set(IF_NAME, kHostile);
    hostile.set(IF_FLAGS, 1u);
    ASSERT_EQ(env.addGrowing(20, 0, hostile, 5000u), 3u);
    zl::message sensors;
    for (uint32_t k = 1; k <= 7; ++k) sensors.set(zl::u32_id(k), k <= 4 ? 1000u * k + 200 : 40000u + 1000 * k);
    ASSERT_TRUE(env.setRecord(24, 14, sensors));
    env.startGraphing();
    // Interfaces and resources for the allowed IPv4 and IPv6 prefixes and
    // the loopback (chromium); health for IPv6 only.
    for (const char* p : {"10.9.0.0/16", "2001:db8:1::/48", "127.0.0.0/8"}) {
      ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, ruleFor(p)), 0u) << env.log();
      ASSERT_NE(env.add(SERVICE, H_CM_RULES, ruleFor(p)), 0u) << env.log();
    }
    ASSERT_NE(env.add(SERVICE, H_VT_RULES, ruleFor("2001:db8:1::/48")), 0u) << env.log();
    env.startWebfront();
    artefacts = std::string(OMB_BUILD_DIR) + "/artefacts";
    mkdir(artefacts.c_str(), 0755);
    artefacts += "/graphing";
    mkdir(artefacts.c_str(), 0755);
  }

  // GET through webfront from the client address.
  Reply get(const std::string& path, const char* client = kAllowed4) {
    return httpGet(env.root + "/curl", path, client);
  }

  // Periods of the test clock until ether1's day ring holds `samples`.
  void feed(unsigned samples) {
    auto count = [&] {
      zl::message m;
      m.set(K_RING_NAME, "ether1");
      m.set(K_RING_INDEX, 1u);
      IPAddr a{0};
      a.fromStr(kAllowed4, unsigned(strlen(kAllowed4)));
      IPAddr6 client{};
      client.setIPv4(a.addr);
      m.set(K_CLIENT, client);
      uint32_t n = env.command(SERVICE, H_IFACE_DATA, C_IFACE_RING, m).get(K_RING_COUNT, 0u);
      return n > 0x7fffffffu ? 0u : n;  // an error code is no sample
    };
    env.feedUntil(count, samples);
    ASSERT_GE(count(), samples) << env.log();
  }

  Env env;
  std::string artefacts;
};

TEST_F(GraphPages, RedirectsHeadersAndAccessByClientPrefix) {
  struct Case {
    const char* what;
    std::string path;
    const char* client;
    int status;
    const char* location;
    const char* type;
    std::vector<std::string> in, notIn;
  } cases[] = {
      {"missing slash", "/graphs", kAllowed4, 303, "/graphs/", "", {"Redirected"}, {}},
      {"object without slash", "/graphs/cpu", kAllowed4, 303, "/graphs/cpu/", "", {}, {}},
      {"page number 01", "/graphs/qpage/01/", kAllowed4, 302, "/graphs", "", {}, {}},
      {"page number 0", "/graphs/ipage/0/", kAllowed4, 302, "/graphs", "", {}, {}},
      {"page beyond the names", "/graphs/ipage/9/", kAllowed4, 302, "/graphs", "", {}, {}},
      {"unknown address", "/graphs/nosuch/", kAllowed4, 404, "", "text/html; charset=utf-8",
       {"<h1>ERROR: incorrect graph address!</h1>"}, {}},
      {"index, allowed IPv4", "/graphs/", kAllowed4, 200, "", "text/html; charset=utf-8",
       {"<h2>Resources</h2>", "<h2>Interfaces</h2>\n<p>You have access to 3 interfaces:<br>\n",
        "<li><a href='/graphs/iface/ether1/'>ether1</a>",
        "<li><a href='/graphs/iface/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%26%22%27/'>"
        "&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#039;</a>"},
       {"<h2>Health</h2>", "<img src=x"}},
      {"index, refused IPv4", "/graphs/", kRefused4, 200, "", "text/html; charset=utf-8",
       {"<h1>Traffic and system resource graphing</h1>"}, {"<h2>Resources</h2>", "<h2>Interfaces</h2>"}},
      {"index, allowed IPv6", "/graphs/", kAllowed6, 200, "", "text/html; charset=utf-8",
       {"<h2>Resources</h2>", "<h2>Health</h2>", "You have access to 3 interfaces"}, {}},
      {"index, refused IPv6", "/graphs/", kRefused6, 200, "", "text/html; charset=utf-8", {},
       {"<h2>Resources</h2>", "<h2>Health</h2>", "<h2>Interfaces</h2>"}},
      {"interface page, allowed", "/graphs/iface/ether2/", kAllowed4, 200, "", "text/html; charset=utf-8",
       {"<h1>Interface &lt;ether2&gt; Statistics</h1>", "<img src='daily.gif' alt=\"Daily Graph\">",
        "<img src='yearly.gif' alt=\"Yearly Graph\">"}, {}},
      {"interface page, refused", "/graphs/iface/ether2/", kRefused4, 200, "", "text/html; charset=utf-8",
       {"<title>Interface Traffic Graphs", "<h1>ERROR: NO ACCESS!</h1>"}, {"daily.gif"}},
      {"hostile interface name", std::string("/graphs/iface/") + kHostileUrl + "/", kAllowed6, 200, "",
       "text/html; charset=utf-8", {std::string("<h1>Interface &lt;") + kHostileHtml + "&gt; Statistics</h1>"},
       {"<img src=x"}},
      {"temperature, allowed IPv6", "/graphs/temp/", kAllowed6, 200, "", "text/html; charset=utf-8",
       {"<h1>Router Temperature</h1>"}, {}},
      {"temperature, IPv4 outside the health rule", "/graphs/temp/", kAllowed4, 200, "", "text/html; charset=utf-8",
       {"<h1>ERROR: NO ACCESS!</h1>"}, {}},
  };
  ASSERT_TRUE(waitFor([&] { return get("/graphs/", kAllowed4).body.find("ether2") != std::string::npos; }, 15000))
      << env.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.path + " from " + c.client);
    Reply r = get(c.path, c.client);
    EXPECT_EQ(c.status, r.status) << r.headers;
    EXPECT_EQ(c.location, r.header("location"));
    if (*c.type) {
      EXPECT_EQ(c.type, r.header("content-type"));
    }
    for (auto& s : c.in) EXPECT_NE(std::string::npos, r.body.find(s)) << s << "\n" << r.body;
    for (auto& s : c.notIn) EXPECT_EQ(std::string::npos, r.body.find(s)) << s << "\n" << r.body;
  }
  // Object pages refresh at the page refresh interval; the index does not.
  EXPECT_EQ("300", get("/graphs/cpu/").header("refresh"));
  EXPECT_EQ("", get("/graphs/").header("refresh"));
}

TEST_F(GraphPages, ImagesMarkupAndBrowser) {
  feed(36);
  std::vector<gifcheck::ImageFile> files;
  std::vector<std::vector<uint8_t>> wants;
  // The four graphs of an interface, the temperature and the memory come as
  // GIFs every decoder reads alike (the outside decoders read every kind in
  // graphing_render_peer_test); a refused client gets the no-access image.
  for (const char* page : {"/graphs/iface/ether1/", "/graphs/temp/", "/graphs/ram/"}) {
    for (const char* img : {"daily", "weekly", "monthly", "yearly"}) {
      std::string path = std::string(page) + img + ".gif";
      SCOPED_TRACE(path);
      Reply r = get(path, kAllowed6);
      EXPECT_EQ(200, r.status);
      EXPECT_EQ("image/gif", r.header("content-type"));
      gifcheck::Decoded d = gifcheck::decode(r.body);
      ASSERT_EQ("", d.error);
      EXPECT_EQ(500, d.width);
      if (strcmp(page, "/graphs/iface/ether1/") != 0) continue;
      files.push_back({env.root + "/" + img + ".gif", 500, 170});
      writeText(files.back().path, r.body);
      wants.push_back(d.rgb);
    }
  }
  std::vector<std::vector<gifcheck::Reading>> all = gifcheck::outsideDecodersAll(files);
  for (size_t i = 0; i < files.size(); ++i)
    for (const gifcheck::Reading& rd : all[i]) {
      EXPECT_EQ("", rd.failure) << files[i].path << ": " << rd.decoder;
      if (!rd.rgb.empty()) {
        EXPECT_TRUE(rd.rgb == wants[i]) << files[i].path << ": " << rd.decoder;
      }
    }
  Reply refused = get("/graphs/iface/ether1/daily.gif", kRefused6);
  gifcheck::Decoded no = gifcheck::decode(refused.body);
  ASSERT_EQ("", no.error);
  EXPECT_EQ(int(strlen("ERROR: - No access")) * 6 + 4, no.width);
  EXPECT_EQ(17, no.height);

  // tidy finds no markup errors in the index and object pages. Its only
  // warning is the <body> that HTML leaves implicit.
  ASSERT_TRUE(gifcheck::haveTool("tidy"));
  for (const char* page : {"/graphs/", "/graphs/iface/ether1/", "/graphs/cpu/", "/graphs/temp/", "/graphs/nosuch/"}) {
    std::string file = env.root + "/page.html";
    writeText(file, get(page, kAllowed6).body);
    std::string out, err;
    int rc = gifcheck::run("tidy -q -e " + file, &out, &err);
    EXPECT_LE(rc, 1) << page << "\n" << out << err;
    std::string rest = gifcheck::tidyComplaints(err);
    EXPECT_EQ("", rest) << page;
  }

  // Headless chromium loads the index and an object page with its four
  // graphs (its client address is the loopback's, inside a rule).
  ASSERT_TRUE(gifcheck::haveTool("chromium"));
  for (auto& shot : {std::make_pair("/graphs/", "index"), std::make_pair("/graphs/iface/ether1/", "iface-ether1")}) {
    std::string png = artefacts + "/page-" + shot.second + ".png";
    unlink(png.c_str());
    std::string out, err;
    gifcheck::run("HOME=" + env.root + " timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                  "--user-data-dir=" + env.root + "/chromium --window-size=1100,1500 --screenshot=" + png +
                      " http://127.0.0.1" + shot.first,
                  &out, &err);
    ASSERT_TRUE(fileExists(png)) << err;
    // The graphs show in the shot: pixels of the graphs' pure green and
    // blue (the legends use darker shades).
    std::string count;
    gifcheck::run("/usr/bin/python3 -c 'import sys\nfrom PIL import Image\nwith Image.open(sys.argv[1]) as im:\n"
                  "  px = im.convert(\"RGB\").getdata()\n  print(sum(1 for p in px if p == (0, 255, 0)), "
                  "sum(1 for p in px if p == (0, 0, 255)))' " + png,
                  &count, nullptr);
    int green = 0, blue = 0;
    sscanf(count.c_str(), "%d %d", &green, &blue);
    if (shot.second == std::string("index")) {
      EXPECT_EQ(0, green) << count;
    } else {
      EXPECT_GT(green, 1000) << count;
      EXPECT_GT(blue, 30) << count;
    }
  }
}

// The files every page links from the site's root come from handler 101
// through webfront's routes: a stylesheet that shrinks the graphs to a
// narrow screen, and the two icons, which ImageMagick and an XML parser read.
TEST_F(GraphPages, LinkedStylesheetAndIconsAreServed) {
  Reply index = get("/graphs/");
  ASSERT_EQ(index.status, 200);
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/graph.css", "text/css"}, {"/favicon.png", "image/png"}, {"/favicon.svg", "image/svg+xml"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_NE(index.body.find(std::string("href=") + c.path + ">"), std::string::npos);
    Reply r = get(c.path, kAllowed6);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.type);
    ASSERT_FALSE(r.body.empty());
    std::string file = env.root + "/linked" + std::string(strrchr(c.path, '.'));
    writeText(file, r.body);
    std::string out, err;
    if (std::string(c.path) == "/graph.css") {
      EXPECT_NE(r.body.find("img{max-width:100%;height:auto}"), std::string::npos) << r.body;
    } else if (std::string(c.path) == "/favicon.png") {
      ASSERT_TRUE(gifcheck::haveTool("identify"));
      EXPECT_EQ(gifcheck::run("identify -format '%m %wx%h' " + file, &out, &err), 0) << err;
      EXPECT_EQ(out, "PNG 16x16") << err;
    } else {
      EXPECT_EQ(gifcheck::run("/usr/bin/python3 -c 'import sys, xml.dom.minidom\n"
                              "d = xml.dom.minidom.parse(sys.argv[1]).documentElement\n"
                              "print(d.tagName, d.getAttribute(\"viewBox\"))' " + file,
                              &out, &err),
                0)
          << err;
      EXPECT_EQ(out, "svg 0 0 16 16\n") << err;
    }
  }
  // Nothing else is served there.
  EXPECT_EQ(get("/favicon.png/x").status, 404);
}

}  // namespace
