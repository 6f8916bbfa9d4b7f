// The HTTP server end to end: the real program on the router with the
// scripted network service, curl and xmllint in the LAN namespace.

#include "services/upnp/tests/upnp_env.h"

namespace {

using namespace upnptest;

// Helpers that take curl's printed output apart and pick URLs out of descriptions by text search,
// so the tests follow the links the server itself publishes.
class HttpTest : public UpnpEnv {
 protected:
  // Status line, headers and body of one curl -i.
  struct Reply {
    // The headers include the status line and the closing blank line; status is that first line
    // without its line end.
    std::string status, headers, body;
  };
  // Needs -i or -I among the arguments, since otherwise curl prints no header to split off. The
  // cut is at the first blank line, so an interim 100 answer would be taken for the reply. Without
  // a blank line everything counts as headers and the body is empty; if curl prints nothing, all
  // three are empty and the status comparisons fail.
  Reply get(const std::vector<std::string>& args) {
    std::string out = curl(args);
    Reply r;
    size_t end = out.find("\r\n\r\n");
    r.headers = out.substr(0, end == std::string::npos ? out.size() : end + 4);
    r.body = end == std::string::npos ? std::string() : out.substr(end + 4);
    r.status = out.substr(0, out.find("\r\n"));
    return r;
  }
  // xmllint on a document fetched from the router.
  bool wellFormed(const std::string& doc) {
    // Each call overwrites the same file, so only the last document checked remains there.
    std::string path = dir_ + "/doc.xml";
    writeText(path, doc);
    return netns::runWait({netns::findProgram("xmllint"), "--noout", path});
  }
  static std::vector<std::string> all(const std::string& text, const char* tag) {
    // Each "<tag>text</tag>" whose text holds no "<", left to right.
    std::vector<std::string> out;
    // The opening tag has to match exactly, without attributes and in the same case, so "url" does
    // not pick up SCPDURL or eventSubURL.
    std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    for (size_t p = text.find(open); p != std::string::npos; p = text.find(open, p + 1)) {
      size_t from = p + open.size(), lt = text.find('<', from);
      // The next "<" has to begin the matching closing tag. If it begins a nested element instead,
      // this match is skipped and the search goes on one character further.
      if (lt == std::string::npos || text.compare(lt, close.size(), close) != 0) continue;
      out.push_back(text.substr(from, lt - from));
      // Leaves p on the last character of the closing tag, so the loop's p + 1 starts just after
      // it. For "url" found at 10 with 6 characters of text, from is 15, lt is 21, p becomes 26
      // and the search resumes at 27.
      p = lt + close.size() - 1;
    }
    return out;
  }
};

// Every description and every document and icon they name is served, the
// XML ones well-formed; HEAD gives the same length without a body.
TEST_F(HttpTest, DescriptionsAndWhatTheyName) {
  if (netns::findProgram("xmllint").empty()) GTEST_SKIP() << "xmllint not installed";
  ASSERT_TRUE(netns::runWait({"/bin/mkdir", "-p", router_.path("/flash/rw/disk/media")}));
  startStandard();
  // A media server whose name tries to break out of its element.
  int ms = router_.addObj({"162,1", "add", "u32:1=" + std::to_string(lanDev_), "str:4=media",
                           "str:5=Films & <friendlyName>x</friendlyName>"});
  // The id returned becomes part of the description's path, so a failed add has to stop the test
  // here.
  ASSERT_GE(ms, 0);
  std::string mediaPath = "/mediaserver_description-" + std::to_string(ms) + ".xml";
  Reply gw, media;
  // The WAN devices and the media server may appear only some time after the start, so both
  // descriptions are fetched again until both are ready. The replies of the last round are the
  // ones examined below.
  ASSERT_TRUE(waitFor(
      [&] {
        gw = get({"-i", url("/gateway_description.xml")});
        media = get({"-i", url(mediaPath)});
        return gw.body.find("WANConnectionDevice") != std::string::npos &&
               media.status == "HTTP/1.1 200 OK";
      },
      10000))
      << gw.status << "\n" << media.status << "\n" << router_.log();
  for (const Reply* r : {&gw, &media}) {
    EXPECT_TRUE(wellFormed(r->body)) << r->body;
    EXPECT_NE(r->headers.find("CONTENT-TYPE: text/xml"), std::string::npos);
    // Compares the announced length with the bytes that really arrived, so a count taken before
    // escaping would show up here.
    EXPECT_NE(r->headers.find("CONTENT-LENGTH: " + std::to_string(r->body.size())), std::string::npos) << r->headers;
  }
  // The markup in the name has to come back as text. Left unescaped, it could still be
  // well-formed, so the xmllint check alone would not notice.
  EXPECT_NE(media.body.find("<friendlyName>Films &amp; &lt;friendlyName&gt;x&lt;/friendlyName&gt;</friendlyName>"),
            std::string::npos)
      << media.body;

  std::vector<std::string> docs = all(gw.body, "SCPDURL"), more = all(media.body, "SCPDURL");
  docs.insert(docs.end(), more.begin(), more.end());
  // Stops the test when links are missing; the loop below would otherwise pass on a short or empty
  // list.
  ASSERT_GE(docs.size(), 5u) << "OSInfo, the two WAN services, ContentDirectory, ConnectionManager";
  for (const std::string& d : docs) {
    SCOPED_TRACE(d);
    Reply r = get({"-i", url(d)});
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(wellFormed(r.body)) << r.body;
    EXPECT_NE(r.body.find("<scpd"), std::string::npos);
  }
  std::vector<std::string> icons = all(media.body, "url");
  ASSERT_EQ(icons.size(), 4u);
  for (const std::string& icon : icons) {
    SCOPED_TRACE(icon);
    Reply r = get({"-i", url(icon)});
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    // The icon's path begins with a slash, so it can be appended to the source directory as it is.
    // The served bytes must equal that file.
    std::string file = readText(std::string(OMB_SOURCE_DIR) + "/services/upnp/etc" + icon);
    // A plain truth check, so that a failure prints the two sizes and not the binary content of
    // both.
    EXPECT_TRUE(r.body == file) << r.body.size() << " of " << file.size() << " bytes";
    bool gif = icon.find(".gif") != std::string::npos;
    EXPECT_NE(r.headers.find(gif ? "CONTENT-TYPE: image/gif" : "CONTENT-TYPE: text/xml"), std::string::npos);
  }

  // With -I curl sends HEAD and prints only the header, so a body wrongly sent would not be part
  // of a normal split.
  Reply head = get({"-s", "-I", url("/gateway_description.xml")});
  EXPECT_EQ(head.status, "HTTP/1.1 200 OK");
  EXPECT_NE(head.headers.find("CONTENT-LENGTH: "), std::string::npos);
  EXPECT_EQ(head.body, "");
}

// SUBSCRIBE, UNSUBSCRIBE and POST need HOST to name the interface's
// address; unknown paths and methods get their own answers.
TEST_F(HttpTest, HostChecksAndUnknownTargets) {
  startStandard();
  // The event and control URLs are taken from the served description, so the cases address
  // services that really exist.
  Reply gw = get({"-i", url("/gateway_description.xml")});
  std::vector<std::string> events = all(gw.body, "eventSubURL"), controls = all(gw.body, "controlURL");
  ASSERT_FALSE(events.empty());
  ASSERT_FALSE(controls.empty());
  const std::string ev = events[0], ctl = controls[0];
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status;  // a prefix of the status line
  };
  // The callback has to name the host curl connects from, because a callback to another address is
  // answered with 412.
  const std::string cb = "<http://" + std::string(kLanHost) + ":4999/cb>";
  // The first control URL is the root device's own service, OSInfo.
  const std::string query =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:QueryStateVariable "
      "xmlns:u=\"urn:schemas-upnp-org:control-1-0\"><u:varName>OSMajorVersion</u:varName>"
      "</u:QueryStateVariable></s:Body></s:Envelope>";
  // Passing "Host:" with no value makes curl leave the header out. A bare address or one with port
  // 2828 is accepted, but port 80 is not. The two 404 cases carry a good HOST, so the answer comes
  // from the unknown path and not from the host check.
  const Case cases[] = {
      {"POST without HOST", {"-X", "POST", "-H", "Host:", url(ctl)}, "HTTP/1.1 400"},
      {"POST with the router's name", {"-X", "POST", "-H", "Host: router.lan", url(ctl)}, "HTTP/1.1 400"},
      {"SUBSCRIBE with another port", {"-X", "SUBSCRIBE", "-H", "Host: 10.77.0.1:80", url(ev)}, "HTTP/1.1 400"},
      {"UNSUBSCRIBE without HOST", {"-X", "UNSUBSCRIBE", "-H", "Host:", url(ev)}, "HTTP/1.1 400"},
      {"SUBSCRIBE to nothing", {"-X", "SUBSCRIBE", "-H", "Host: 10.77.0.1", url("/upnp/event/none/x")}, "HTTP/1.1 404"},
      {"POST to nothing", {"-X", "POST", "-H", "Host: 10.77.0.1:2828", url("/upnp/control/none/x")}, "HTTP/1.1 404"},
      {"POST with a good HOST reaches the service",
       {"-X", "POST", "-H", "Host: 10.77.0.1:2828", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
        "SOAPACTION: \"urn:schemas-upnp-org:control-1-0#QueryStateVariable\"", "--data-binary", query, url(ctl)},
       "HTTP/1.1 200"},
      {"SUBSCRIBE with a bare address reaches the service",
       {"-X", "SUBSCRIBE", "-H", "Host: 10.77.0.1", "-H", "NT: upnp:event", "-H", "Callback: " + cb, url(ev)},
       "HTTP/1.1 200"},
      {"GET needs no HOST", {"-H", "Host:", url("/logo16.gif")}, "HTTP/1.1 200"},
      {"GET of nothing", {url("/nothing.xml")}, "HTTP/1.1 404"},
      {"unknown method", {"-X", "PUT", url("/logo16.gif")}, "HTTP/1.1 501"},
      {"methods are case-sensitive", {"-X", "get", url("/logo16.gif")}, "HTTP/1.1 501"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Added for every case, because get() finds the status line only when curl prints the header.
    std::vector<std::string> args = {"-i"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Reply r = get(args);
    // Compares only as many characters as the expected prefix has, 12 for "HTTP/1.1 400", so the
    // reason phrase is left open. An empty reply fails as well.
    EXPECT_EQ(r.status.compare(0, strlen(c.status), c.status), 0) << r.status << "\n" << r.body;
  }
}

}  // namespace
