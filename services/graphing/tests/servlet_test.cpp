// The graph servlet against a scripted set of data and rule handlers:
// dispatch and redirects, the index with its pages of 100 names, natural
// order and escaping, object pages with their legends, number formats and
// the address parser.
#include "services/graphing/keys.h"
#include "services/graphing/page.h"
#include "services/graphing/page_html.h"
#include "services/graphing/servlet.h"
#include "services/graphing/servlet_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "platform/qmsg/keys.h"
#include "services/graphing/tests/gif_check.h"

using namespace graphing;
using gifcheck::toStd;

namespace {

// Page times are local: the fixtures are written for UTC.
const struct UtcZone {
  // Runs during static initialisation, before main and so before the test bodies. With UTC in
  // force the fixtures' wall time 1798376400 prints as "Sun Dec 27 13:00:00 2026"; under another
  // zone the expected page texts would not match.
  UtcZone() {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ at once, since localtime_r is not required to look at
    // the variable again by itself.
    tzset();
  }
} utcZone;

// Builds an IPv4 client in the IPv6 type that the requests carry. The octets are joined in host
// order, so 10, 1, 2, 3 gives 0x0a010203, and then swapped to network order for setIPv4. They are
// not masked, so each must stay within 0 to 255.
IPAddr6 v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  IPAddr6 x;
  x.setIPv4(htonl((a << 24) | (b << 16) | (c << 8) | d));
  return x;
}

// Handlers answering by (handler, command); every request is kept.
class FakeData : public GraphData {
 public:
  // Inside this class Answer means a callback that turns a request into a reply; outside it the
  // name means the struct that get() returns.
  typedef std::function<zl::message(const zl::message&)> Answer;
  std::map<std::pair<unsigned, uint32_t>, Answer> answers;
  // In order of arrival, requests without a matching answer included, so a test can check what was
  // sent as well as what came of it.
  std::vector<std::pair<unsigned, zl::message>> asked;

  // Keeps the request first, then looks up the handler together with the request's SYS_CMD, where
  // a missing command counts as 0. With no answer registered the reply holds just an error number;
  // the dispatch test relies on this to get the no-access page for "/graphs/cpu/".
  zl::message ask(unsigned handler, const zl::message& req) override {
    asked.emplace_back(handler, req);
    auto it = answers.find({handler, req.get(SYS_CMD, 0)});
    if (it == answers.end()) {
      zl::message e;
      e.set(SYS_ERRNO, 0xfe0002u);
      return e;
    }
    return it->second(req);
  }

  // Queue names handed out `perReply` at a time with STD_NEXTID paging.
  void queues(std::vector<std::string> names, unsigned perReply = 7) {
    // The names and the page size are captured by value because the callback runs long after
    // queues() has returned.
    answers[{H_QUEUE_RULES, C_QUEUE_NAMES}] = [names, perReply](const zl::message& req) {
      // The end marker doubles as the default, so a request without STD_NEXTID and one carrying
      // the marker both start at the first name.
      uint32_t start = req.get(STD_NEXTID, 0xffffffffu);
      if (start == 0xffffffffu) start = 0;
      zl::message r;
      r.ref(K_NAMES);
      // Bounded by both the list and the reply size: 101 names at 30 a reply go out as 30, 30, 30
      // and 11.
      for (uint32_t i = start; i < names.size() && i < start + perReply; ++i)
        r.append(K_NAMES, string(names[i].c_str()));
      // Gives the index to ask for next, or the end marker once the list is used up. The
      // comparison is strict, so 7 names at 7 a reply end with the first reply and no empty one
      // follows.
      r.set(STD_NEXTID, start + perReply < names.size() ? start + perReply : 0xffffffffu);
      // The length of the whole list, repeated in each reply, not the number of names in this one.
      r.set(K_NAME_COUNT, uint32_t(names.size()));
      return r;
    };
  }
  // Hands out the whole list in one reply and sets no STD_NEXTID, so the index is also exercised
  // with a handler that does not page.
  void ifaces(std::vector<std::string> names) {
    answers[{H_IFACE_RULES, C_IFACE_NAMES}] = [names](const zl::message&) {
      zl::message r;
      for (auto& n : names) r.append(K_NAMES, string(n.c_str()));
      r.set(K_NAME_COUNT, uint32_t(names.size()));
      return r;
    };
  }
  // Answers with the same access code whichever client asks; the request itself is not looked at.
  // Calling it again for the same handler and command replaces the code.
  void access(unsigned handler, uint32_t cmd, uint32_t code) {
    answers[{handler, cmd}] = [code](const zl::message&) {
      zl::message r;
      r.set(K_ACCESS, code);
      return r;
    };
  }
};

// The parts of a response that the tests compare, copied into standard strings so that they
// outlive the web::Response local to get().
struct Answer {
  unsigned status = 0;
  std::string location, type, refresh, body;
};

// Calls service() directly, with no server or socket between. The servlet must have its data
// source set beforehand. The client address goes into the request before the call, because the
// servlet passes it on to the handlers with its questions.
Answer get(GraphServlet& s, const std::string& path, const IPAddr6& client = v4(192, 0, 2, 7)) {
  web::Request req("GET", path.c_str());
  req.setClientAddress(client);
  web::Response resp;
  s.service(req, resp);
  Answer a;
  a.status = resp.status();
  a.location = toStd(resp.headers().getHeader("Location"));
  a.type = toStd(resp.headers().getHeader("Content-Type"));
  a.refresh = toStd(resp.headers().getHeader("refresh"));
  a.body = toStd(resp.body());
  return a;
}

// Collects what stands between each occurrence of the prefix and the closing "/'" of the link, in
// page order, so the result shows sorting as well as content. The names stay URL-encoded: "my
// queue" comes back as "my%20queue".
std::vector<std::string> linkedNames(const std::string& body, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t p = body.find(prefix); p != std::string::npos; p = body.find(prefix, p + 1)) {
    // A name cannot end the search early, since the expected links write an apostrophe as %27 and
    // a slash as %2F.
    size_t b = p + prefix.size(), e = body.find("/'", b);
    out.push_back(body.substr(b, e - b));
  }
  return out;
}

// Counts from 1: the stem "q" with 3 gives q1, q2, q3. This is already natural order, so a slice
// of it can be compared with a page directly.
std::vector<std::string> numbered(const char* stem, int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back(stem + std::to_string(i));
  return v;
}

// The first segment is the kind of object and an image name at the end stands by itself; what lies
// between is one name even when it holds slashes, so "/queue/a/b/c/weekly.gif" gives "a/b/c" in
// the middle. Malformed escapes such as "%zz%4" stay as written. An empty name before an image is
// kept as a segment, while a path of slashes alone has none.
TEST(GraphPath, SplitsAndDecodesSegments) {
  const struct {
    const char* path;
    std::vector<std::string> segs;
  } table[] = {
      {"", {}},
      {"/", {}},
      {"///", {}},
      {"/cpu/", {"cpu"}},
      {"cpu", {"cpu"}},
      {"/cpu/daily.gif", {"cpu", "daily.gif"}},
      {"/queue/q1/daily.gif", {"queue", "q1", "daily.gif"}},
      {"/queue/a/b/c/weekly.gif", {"queue", "a/b/c", "weekly.gif"}},
      {"/queue/a/b/c/", {"queue", "a/b/c"}},
      {"/queue/x.gif", {"queue", "x.gif"}},
      {"/queue/my%20q%2Fx/", {"queue", "my q/x"}},
      {"/queue/%zz%4/", {"queue", "%zz%4"}},
      {"/iface/%3Cb%3E%26%22/monthly.gif", {"iface", "<b>&\"", "monthly.gif"}},
      {"/a.gif", {"a.gif"}},
      {"/q//daily.gif", {"q", "", "daily.gif"}},
      {"/qpage/2/", {"qpage", "2"}},
  };
  for (auto& t : table) {
    vector<string> got = splitGraphPath(t.path);
    std::vector<std::string> g;
    // Converted to standard strings, because splitGraphPath returns the platform's own vector and
    // string types.
    for (auto& s : got) g.push_back(toStd(s));
    EXPECT_EQ(t.segs, g) << t.path;
  }
}

// A page number has a single spelling: no sign, blank, leading zero or trailing letter. 4294967295
// is the largest 32-bit value and is accepted; 4294967296 must be refused, not wrapped round to 0.
TEST(GraphPath, PageNumbersAndImageNames) {
  const struct {
    const char* text;
    bool ok;
    uint32_t page;
  } pages[] = {{"1", true, 1},       {"100", true, 100}, {"4294967295", true, 4294967295u},
               {"4294967296", false, 0}, {"99999999999999999999999", false, 0}, {"0", false, 0},
               {"01", false, 0},     {"+1", false, 0},   {"-1", false, 0},
               {"1a", false, 0},     {"", false, 0},     {" 1", false, 0}};
  for (auto& p : pages) {
    uint32_t v = 0;
    EXPECT_EQ(p.ok, parsePageNumber(p.text, v)) << p.text;
    // The output is compared only after success; a refused text makes no promise about what it
    // leaves in v.
    if (p.ok) {
      EXPECT_EQ(p.page, v) << p.text;
    }
  }
  // Rings run from 1 for daily to 4 for yearly, and 0 means that the name is no graph image. The
  // ".gif" ending is part of the name, so "daily" alone gives 0.
  EXPECT_EQ(1u, ringOfImageName("daily.gif"));
  EXPECT_EQ(4u, ringOfImageName("yearly.gif"));
  EXPECT_EQ(0u, ringOfImageName("daily"));
  EXPECT_EQ(0u, ringOfImageName("hourly.gif"));
}

// Names compare by leading part, then by number, then by the rest. That puts eth1.20 before
// eth1.100, and both before eth2. For "eth3" and "ether1" the bytes decide at the fourth place,
// where '3' is less than 'e'.
TEST(GraphPages, NaturalOrder) {
  const struct {
    std::vector<std::string> in, out;
  } table[] = {
      {{"q2", "q10", "q1"}, {"q1", "q2", "q10"}},
      {{"eth10", "eth2", "eth1.100", "eth1.20", "eth1"}, {"eth1", "eth1.20", "eth1.100", "eth2", "eth10"}},
      // Leading parts of different lengths compare as bytes.
      {{"wlan2", "eth3", "ether1"}, {"eth3", "ether1", "wlan2"}},
      // A "0" belongs to the leading part.
      {{"q010", "q01", "q9"}, {"q01", "q010", "q9"}},
      // Numbers too large to read compare as bytes.
      {{"x99999999999999999999999", "x3"}, {"x3", "x99999999999999999999999"}},
      {{"b", "a", "B", "", "a1"}, {"", "B", "a", "a1", "b"}},
  };
  for (auto& t : table) {
    vector<string> v;
    for (auto& s : t.in) v.push_back(string(s.c_str()));
    naturalSort(v);
    std::vector<std::string> got;
    for (auto& s : v) got.push_back(toStd(s));
    EXPECT_EQ(t.out, got);
  }
  // A long list: sorted and a permutation of its input.
  vector<string> many;
  // 7919 shares no factor with 3000, so the products modulo 3000 hit each number from 0 to 2999
  // exactly once in scattered order: if0, if1919, if838 and so on. The largest product, about 23.7
  // million, fits an int.
  for (int i = 0; i < 3000; ++i) many.push_back(string(("if" + std::to_string((i * 7919) % 3000)).c_str()));
  naturalSort(many);
  // One comparison per index proves both order and completeness, since a lost or doubled name
  // would shift those behind it. Plain byte order would fail at index 2 with "if10".
  for (unsigned i = 0; i < many.size(); ++i) ASSERT_EQ("if" + std::to_string(i), toStd(many[i]));
}

// Byte values count in KiB, so 2048 reads 2.00MiB, and 3000000 / 1048576 reads 2.86GiB. Volts and
// degrees come in thousandths and are shown with three decimals, 45250 as 45.250. An unknown unit,
// a percentage of 1001 and the largest 64-bit value give an empty text.
TEST(GraphPages, ValueFormats) {
  const struct {
    uint64_t v;
    uint32_t unit;
    bool unlimited;
    unsigned dec;
    const char* text;
  } table[] = {
      {0, U_BITS, true, 0, "<i>unlimited</i>"},
      {0, U_BITS, false, 0, "0b"},
      {999, U_BITS, false, 0, "999b"},
      {1000, U_BITS, false, 0, "1000b"},
      {1500000, U_BITS, false, 0, "1.50Mb"},
      // The level is the first whose next factor is at least the value.
      {1000000, U_BITS, false, 0, "1000.00Kb"},
      {250000000000ull, U_BITS, false, 0, "250.00Gb"},
      {2048, U_BYTES, false, 0, "2.00MiB"},
      {3000000, U_BYTES, false, 0, "2.86GiB"},
      {50, U_PERCENT, false, 0, "50%"},
      {1001, U_PERCENT, false, 0, ""},
      {3300, U_VOLTS, false, 3, "3.300 V"},
      {45250, U_DEGREES, false, 3, "45.250 \xc2\xb0" "C"},
      {7, 5, false, 0, ""},
      {~uint64_t(0), U_BITS, false, 0, ""},
  };
  for (auto& t : table) EXPECT_EQ(t.text, toStd(formatValue(t.v, t.unit, t.unlimited, t.dec))) << t.v;
}

// Three outcomes are kept apart: a known object without its final slash gets 303 to the same
// address with the slash, a bad or too high page number gets 302 to "/graphs", and an unknown
// address gets 404. Lack of access is none of these: the page and the image both come with status
// 200.
TEST(GraphServletDispatch, RedirectsErrorsAndTypes) {
  FakeData data;
  // A single queue name means that page 1 is the last one, which is why "/graphs/qpage/3/"
  // redirects although 3 is a well-formed number.
  data.queues({"q1"});
  data.ifaces({"ether1"});
  GraphServlet s;
  // The servlet gets a pointer, so the data source is declared before it here and is destroyed
  // after it.
  s.setData(&data);
  s.setHostName("router");
  const struct {
    const char* path;
    unsigned status;
    const char* location;
    const char* type;
    const char* inBody;
  } table[] = {
      {"/graphs", 303, "/graphs/", "", "Redirected"},
      {"/graphs/", 200, "", "text/html; charset=utf-8", "<h1>Traffic and system resource graphing</h1>"},
      {"/graphs/cpu", 303, "/graphs/cpu/", "", "Redirected"},
      {"/graphs/queue/q1", 303, "/graphs/queue/q1/", "", "Redirected"},
      {"/graphs/nosuch/", 404, "", "text/html; charset=utf-8", "<h1>ERROR: incorrect graph address!</h1>"},
      {"/graphs/queue/", 404, "", "text/html; charset=utf-8", "<h1>ERROR: incorrect graph address!</h1>"},
      {"/graphs/cpu/hourly.gif", 404, "", "text/html; charset=utf-8", "incorrect graph address"},
      {"/graphs/cpu/daily.png", 404, "", "text/html; charset=utf-8", "incorrect graph address"},
      {"/graphs/qpage/", 302, "/graphs", "", ""},
      {"/graphs/qpage/0/", 302, "/graphs", "", ""},
      {"/graphs/qpage/01/", 302, "/graphs", "", ""},
      {"/graphs/ipage/-1/", 302, "/graphs", "", ""},
      {"/graphs/ipage/99999999999999999999/", 302, "/graphs", "", ""},
      {"/graphs/qpage/3/", 302, "/graphs", "", ""},
      {"/graphs/qpage/1/2/", 302, "/graphs", "", ""},
      {"/graphs/qpage/1/", 200, "", "text/html; charset=utf-8", "/graphs/queue/q1/"},
      // No statistics handler answers: no access.
      {"/graphs/cpu/", 200, "", "text/html; charset=utf-8", "<h1>ERROR: NO ACCESS!</h1>"},
      {"/graphs/cpu/daily.gif", 200, "", "image/gif", "GIF87a"},
      {"/graphsx", 404, "", "", ""},
  };
  for (auto& t : table) {
    SCOPED_TRACE(t.path);
    Answer a = get(s, t.path);
    EXPECT_EQ(t.status, a.status);
    EXPECT_EQ(t.location, a.location);
    EXPECT_EQ(t.type, a.type);
    EXPECT_NE(std::string::npos, a.body.find(t.inBody)) << a.body;
    // The substring check above cannot show that a body is absent, so 302 answers are checked for
    // it here; the 303 ones do carry a text.
    if (t.status == 302) {
      EXPECT_EQ("", a.body);
    }
  }
  // The bare index and page 1 asked for explicitly list the same.
  EXPECT_EQ(get(s, "/graphs/").body, get(s, "/graphs/qpage/1/").body);
  EXPECT_EQ(get(s, "/graphs/").body, get(s, "/graphs/ipage/1/").body);
}

// Page p starts at name (p - 1) * 100 + 1: with 250 queues page 3 shows q201 to q250. 101 names
// make two pages, so page 3 redirects. 100 and 101 lie on either side of the point where the pager
// appears.
TEST(GraphServletIndex, PagesOfAHundredNames) {
  const struct {
    int queues;
    const char* path;
    int first, count;  // names shown: q<first> .. q<first+count-1>
    bool pager;
    unsigned status;
  } table[] = {
      {1, "/graphs/", 1, 1, false, 200},
      {100, "/graphs/", 1, 100, false, 200},
      {101, "/graphs/", 1, 100, true, 200},
      {101, "/graphs/qpage/2/", 101, 1, true, 200},
      {101, "/graphs/qpage/3/", 0, 0, false, 302},
      {250, "/graphs/qpage/3/", 201, 50, true, 200},
  };
  for (auto& t : table) {
    SCOPED_TRACE(testing::Message() << t.queues << " queues, " << t.path);
    FakeData data;
    // At 30 names a reply, 100 names take four replies and 250 take nine, so the list is complete
    // only if the servlet follows STD_NEXTID to the end.
    data.queues(numbered("q", t.queues), 30);
    GraphServlet s;
    s.setData(&data);
    s.setHostName("");
    Answer a = get(s, t.path);
    ASSERT_EQ(t.status, a.status);
    // A redirect has no list, heading or pager, so the checks below do not apply to it.
    if (t.status != 200) continue;
    std::vector<std::string> want;
    for (int i = t.first; i < t.first + t.count; ++i) want.push_back("q" + std::to_string(i));
    EXPECT_EQ(want, linkedNames(a.body, "<li><a href='/graphs/queue/"));
    EXPECT_NE(std::string::npos,
              a.body.find("<p>You have access to " + std::to_string(t.queues) + (t.queues > 1 ? " queues" : " queue") + ":</p>\n"));
    // The pager depends on the total and not on the page shown: page 2 of 101 names lists one link
    // and still has it.
    EXPECT_EQ(t.pager, a.body.find("<nav class=pager>") != std::string::npos);
    // Head without a host name.
    EXPECT_EQ(0u, a.body.find("<!doctype html>\n<html lang=en>\n<link rel=icon href=/favicon.png>\n"
                              "<link rel=icon href=/favicon.svg>\n<title>Graphing | Ombrelix</title>\n"));
  }
  // The pager of page 2 of 3.
  EXPECT_EQ("<nav class=pager><a href='/graphs/qpage/1/'>&lt;</a>\n<a href='/graphs/qpage/1/'>1</a>\n"
            "<span>2</span>\n<a href='/graphs/qpage/3/'>3</a>\n<a href='/graphs/qpage/3/'>&gt;</a>\n</nav>\n",
            toStd(pager(201, 2, "qpage")));
  EXPECT_EQ("<nav class=pager><span>&lt;</span> <span>1</span>\n<a href='/graphs/ipage/2/'>2</a>\n"
            "<a href='/graphs/ipage/2/'>&gt;</a>\n</nav>\n",
            toStd(pager(101, 1, "ipage")));
}

// One name takes two encodings, percent escapes in the link and HTML entities in the text. The
// empty queue name is dropped from the list. Resources are granted and health refused, so exactly
// one of those two headings may appear.
TEST(GraphServletIndex, NamesAreSortedEscapedAndSectionsFollowAccess) {
  FakeData data;
  data.queues({"q2", "", "q10", "my queue", "q1"});
  data.ifaces({"<b>x</b>&'\"", "ether2", "ether10"});
  data.access(H_CM_RULES, C_CM_ACCESS, R_ALLOWED);
  data.access(H_VT_RULES, C_HEALTH_ACCESS, R_NO_ACCESS);
  GraphServlet s;
  s.setData(&data);
  // The title keeps the first 31 bytes, cut before escaping: "r<1>&" is 5 and
  // "this-name-is-longer-than-t" is 26. Cutting the escaped text could split an entity.
  s.setHostName("r<1>&this-name-is-longer-than-thirty-one-bytes");
  IPAddr6 client = v4(10, 1, 2, 3);
  Answer a = get(s, "/graphs/", client);
  EXPECT_EQ((std::vector<std::string>{"my%20queue", "q1", "q2", "q10"}),
            linkedNames(a.body, "<li><a href='/graphs/queue/"));
  EXPECT_NE(std::string::npos, a.body.find("<li><a href='/graphs/queue/my%20queue/'>my queue</a>\n"));
  EXPECT_NE(std::string::npos, a.body.find("<li><a href='/graphs/iface/%3Cb%3Ex%3C%2Fb%3E%26%27%22/'>"
                                           "&lt;b&gt;x&lt;/b&gt;&amp;&#039;&quot;</a>\n"));
  EXPECT_EQ(std::string::npos, a.body.find("<b>x"));
  EXPECT_NE(std::string::npos, a.body.find("<p>You have access to 3 interfaces:<br>\n"));
  EXPECT_NE(std::string::npos, a.body.find("<h2>Resources</h2>"));
  EXPECT_EQ(std::string::npos, a.body.find("<h2>Health</h2>"));
  EXPECT_NE(std::string::npos, a.body.find("<title>Graphing | r&lt;1&gt;&amp;this-name-is-longer-than-t | Ombrelix</title>"));
  // Every request carried the client's address.
  ASSERT_FALSE(data.asked.empty());
  for (auto& q : data.asked) EXPECT_TRUE(q.second.get(K_CLIENT, IPAddr6{}) == client) << q.first;
}

// A complete reply for two series. Tests take it whole and then remove or overwrite single keys,
// so each error case differs from a good reply in just that key.
zl::message trafficStats(uint32_t refresh) {
  zl::message m;
  m.set(K_PAGE_REFRESH, refresh);
  m.set(K_STAT_STATUS, 0u);
  m.set(K_STAT_WALL, 1798376400u);
  m.set(K_STAT_SERIES, 2u);
  m.set(K_STAT_SHORT, vector<string>{"In", "Out"});
  m.set(K_STAT_LEGEND, vector<string>{"Incomming Traffic", "Outgoing Traffic"});
  m.set(K_STAT_UNIT, uint32_t(U_BITS));
  // For each of the four rings the second argument of statKey picks 1 for maximum, 2 for average
  // and 3 for current. Each vector holds one value per series, In before Out, and its length must
  // match K_STAT_SERIES.
  for (unsigned ring = 1; ring <= 4; ++ring) {
    m.set(statKey(ring, 1), vector<uint64_t>{2000000, 500});
    m.set(statKey(ring, 2), vector<uint64_t>{1000000, 250});
    m.set(statKey(ring, 3), vector<uint64_t>{1500000, 0});
  }
  return m;
}

// The percentages are taken against the limit of the same direction: 2000000, 1000000 and 1500000
// of 4000000 give 50.0%, 25.0% and 37.5%. A limit of 0 means unlimited, so the Out figures have no
// percentage. The limit line puts out before in.
TEST(GraphServletObject, QueuePageWithLimitsLegendsAndRefresh) {
  FakeData data;
  std::string asked;
  data.answers[{H_QUEUE_DATA, C_QUEUE_STATS}] = [&](const zl::message& req) {
    // Kept so that the test can see the name after decoding: "my%20queue" in the path must reach
    // the handler as "my queue".
    asked = toStd(req.get(K_STAT_NAME, string()));
    zl::message m = trafficStats(120);
    m.set(K_STAT_NAME, string("my queue"));
    m.set(K_Q_MAX_IN, uint64_t(4000000));
    m.set(K_Q_MAX_OUT, uint64_t(0));
    m.set(K_Q_MAX_TOTAL, uint64_t(0));
    IPAddr6 dst;
    dst.fromStr("10.0.0.0", 8);
    m.set(K_Q_DST, v4(10, 0, 0, 0));
    // Prefix lengths count in the 128-bit form, where an IPv4 address sits behind 96 bits: 104 is
    // shown as /8, and the 120 of the source below as /24.
    m.set(K_Q_DST_LEN, 104u);
    zl::message src;
    src.set(zl::addr6_id(1), v4(192, 168, 1, 0));
    src.set(zl::u32_id(2), 120u);
    m.append(K_Q_SOURCES, src);
    return m;
  };
  GraphServlet s;
  s.setData(&data);
  s.setHostName("gw");
  Answer a = get(s, "/graphs/queue/my%20queue/");
  EXPECT_EQ("my queue", asked);
  EXPECT_EQ(200u, a.status);
  EXPECT_EQ("120", a.refresh);
  const char* parts[] = {
      "<title>Queue Traffic Graphing | gw | Ombrelix</title>\n",
      "<h1>Queue &lt;my queue&gt; Statistics </h1>\n<ul>\n  <li>Source-addresses: 192.168.1.0/24\n"
      "  <li>Destination-address: 10.0.0.0/8\n"
      "  <li>Max-limit: <i>unlimited</i>/4.00Mb (Total: <i>unlimited</i>)\n"
      "  <li>Limit-at: <i>unlimited</i>/<i>unlimited</i> (Total: <i>unlimited</i>)\n"
      "  <li>Last update: Sun Dec 27 13:00:00 2026\n</ul>\n",
      "<div class=\"box\">\n  <h3>\"Daily\" Graph (5 Minute Average)</h3>\n"
      "  <img src='daily.gif' alt=\"Daily Graph\"><br>\n"
      "  <p><em>Max <span style=\"color: #00cc00\">In</span>: 2.00Mb (50.0%); "
      "Average <span style=\"color: #00cc00\">In</span>: 1000.00Kb (25.0%); "
      "Current <span style=\"color: #00cc00\">In</span>: 1.50Mb (37.5%); </em>\n"
      "    <br>\n<em>Max <span style=\"color: #0000cc\">Out</span>: 500b; "
      "Average <span style=\"color: #0000cc\">Out</span>: 250b; "
      "Current <span style=\"color: #0000cc\">Out</span>: 0b; </em>\n  </p>\n</div>\n\n\n",
      "<h3>\"Yearly\" Graph (1 Day Average)</h3>\n  <img src='yearly.gif' alt=\"Yearly Graph\"><br>\n",
      "</div>\n<div style=\"clear:both;\">&nbsp;</div>\n<p><a href=\"/graphs/\">Main page</a>\n",
  };
  // The fragments are looked up one by one, so the order in which they stand on the page is
  // checked only within each fragment.
  for (const char* p : parts) EXPECT_NE(std::string::npos, a.body.find(p)) << p << "\n---\n" << a.body;
}

// A refused or damaged reply still gives status 200, with the error in the page. A fault in one
// ring replaces only that ring's box: with the weekly values missing, the error stands between two
// other graphs. "short statistics" gives one value where two series are announced.
TEST(GraphServletObject, StatisticsErrorsAndBrokenReplies) {
  const struct {
    const char* name;
    std::function<zl::message()> reply;
    const char* path;
    const char* inBody;
    bool refresh;
  } table[] = {
      {"no such queue", [] { zl::message m; m.set(K_STAT_STATUS, R_NO_OBJECT); return m; }, "/graphs/queue/x/",
       "<title>Queue Traffic Graphs | Ombrelix</title>\n<link rel=stylesheet href=/graph.css>\n\n<h1>ERROR: INVALID ID!</h1>\n", false},
      {"no access", [] { zl::message m; m.set(K_STAT_STATUS, R_NO_ACCESS); return m; }, "/graphs/iface/e/",
       "<h1>ERROR: NO ACCESS!</h1>", false},
      {"no series", [] { zl::message m = trafficStats(0); m.set(K_STAT_SERIES, 0u); return m; }, "/graphs/iface/e/",
       "<h1>Interface &lt;e&gt; Statistics</h1>\n<ul>\n  <li>Last update: Sun Dec 27 13:00:00 2026\n</ul>\n"
       "<h3>No data!</h3>\n\n\n<h3>No data!</h3>\n", false},
      {"missing statistics", [] { zl::message m = trafficStats(300); m.remove(statKey(2, 3)); return m; },
       "/graphs/iface/e/", "</div>\n\n\n<h3>Statistics Error - no data!!</h3>\n\n\n<div", true},
      {"short statistics", [] { zl::message m = trafficStats(300); m.set(statKey(1, 1), vector<uint64_t>{1}); return m; },
       "/graphs/iface/e/", "<h3>Statistics Error - corrupted data!!</h3>\n\n\n<div", true},
      {"no legend", [] { zl::message m = trafficStats(300); m.remove(K_STAT_SHORT); return m; }, "/graphs/iface/e/",
       "<br>\n  <h3>Statistics Error - data source legend!!</h3>\n</div>\n", true},
      {"no unit", [] { zl::message m = trafficStats(300); m.remove(K_STAT_UNIT); return m; }, "/graphs/iface/e/",
       "<br>\n  <h3>Statistics Error - no data type specified!!</h3>\n</div>\n", true},
  };
  for (auto& t : table) {
    SCOPED_TRACE(t.name);
    FakeData data;
    // Both handlers below get their own copy of the maker, so a row may ask for a queue or an
    // interface page and meet the same reply.
    auto make = t.reply;
    data.answers[{H_QUEUE_DATA, C_QUEUE_STATS}] = [make](const zl::message&) { return make(); };
    data.answers[{H_IFACE_DATA, C_IFACE_STATS}] = [make](const zl::message&) { return make(); };
    GraphServlet s;
    s.setData(&data);
    s.setHostName("");
    Answer a = get(s, t.path);
    EXPECT_EQ(200u, a.status);
    EXPECT_NE(std::string::npos, a.body.find(t.inBody)) << a.body;
    // A reply with an error status or a refresh of 0 must send no refresh header; a page with a
    // fault in single graphs still has one.
    EXPECT_EQ(t.refresh, !a.refresh.empty());
  }
}

// Voltages get a percentage of their nominal level: 4950 of 5000 mV is 99.0% and 12120 of 12000 is
// 101.0%, so values above 100 are shown as they are. Core has no nominal level and therefore no
// percentage.
TEST(GraphServletObject, HealthPagesWithNominalLevelsAndDegrees) {
  FakeData data;
  data.answers[{H_VOLT_DATA, C_VOLT_STATS}] = [](const zl::message&) {
    zl::message m;
    m.set(K_STAT_STATUS, 0u);
    m.set(K_STAT_WALL, 1798376400u);
    m.set(K_STAT_SERIES, 4u);
    m.set(K_STAT_SHORT, vector<string>{"Core", "3.3V", "5V", "12V"});
    m.set(K_STAT_UNIT, uint32_t(U_VOLTS));
    for (unsigned r = 1; r <= 4; ++r)
      for (unsigned w = 1; w <= 3; ++w) m.set(statKey(r, w), vector<uint64_t>{1200, 3300, 4950, 12120});
    return m;
  };
  data.answers[{H_TEMP_DATA, C_TEMP_STATS}] = [](const zl::message&) {
    zl::message m;
    m.set(K_STAT_STATUS, 0u);
    // With a wall time of 0 the page shows "No data!" once, directly under its heading, with no
    // update time and no graph boxes, even though three series are announced.
    m.set(K_STAT_WALL, 0u);
    m.set(K_STAT_SERIES, 3u);
    return m;
  };
  GraphServlet s;
  s.setData(&data);
  Answer v = get(s, "/graphs/volt/");
  EXPECT_NE(std::string::npos, v.body.find("Max <span style=\"color: #00cc00\">Core</span>: 1.200 V; "));
  EXPECT_NE(std::string::npos, v.body.find("Max <span style=\"color: #0000cc\">3.3V</span>: 3.300 V (100.0%); "));
  EXPECT_NE(std::string::npos, v.body.find("Max <span style=\"color: #cc0000\">5V</span>: 4.950 V (99.0%); "));
  EXPECT_NE(std::string::npos, v.body.find("Max <span style=\"color: #cccc00\">12V</span>: 12.120 V (101.0%); "));
  Answer t = get(s, "/graphs/temp/");
  EXPECT_NE(std::string::npos, t.body.find("<h1>Router Temperature</h1>\n<h3>No data!</h3>\n<div style"));
  EXPECT_EQ(std::string::npos, t.body.find("<div class=\"box\">"));
}

// Follows an image address into the ring request: the name arrives decoded as "ether 1",
// "monthly.gif" becomes ring 3 and the client's IPv6 address goes along.
TEST(GraphServletImage, RingRequestCarriesNameRingAndClient) {
  FakeData data;
  zl::message seen;
  data.answers[{H_IFACE_DATA, C_IFACE_RING}] = [&](const zl::message& req) {
    seen = req;
    zl::message m;
    // A ring without samples must still give an image that decodes at the full 500 by 170.
    m.set(K_RING_COUNT, 0u);
    m.set(K_RING_SERIES, 2u);
    m.set(K_RING_TYPE, uint32_t(U_BITS));
    m.set(K_RING_WALL, 1798376400u);
    return m;
  };
  GraphServlet s;
  s.setData(&data);
  IPAddr6 client;
  // The second argument is the length of the text, 11 characters here, and not a prefix length.
  client.fromStr("2001:db8::5", 11);
  Answer a = get(s, "/graphs/iface/ether%201/monthly.gif", client);
  EXPECT_EQ("image/gif", a.type);
  EXPECT_EQ("ether 1", toStd(seen.get(K_RING_NAME, string())));
  EXPECT_EQ(3u, seen.get(K_RING_INDEX, 0));
  EXPECT_TRUE(seen.get(K_CLIENT, IPAddr6{}) == client);
  gifcheck::Decoded d = gifcheck::decode(a.body);
  EXPECT_EQ("", d.error);
  EXPECT_EQ(500, d.width);
  EXPECT_EQ(170, d.height);
}

}  // namespace
