// SOAP control against the running program with curl from the LAN host:
// raw requests to the OSInfo and WANIPConnection services, and a port
// mapping description written to inject markup, which must come back to
// every later control point as plain text in a well-formed answer.
#include "services/upnp/tests/upnp_env.h"

namespace {

using upnptest::kLanHost;
using upnptest::writeText;

// The control or event URL of the first service whose type holds `type`
// in a description ("" when there is none).
std::string serviceUrl(const std::string& description, const std::string& type, const char* tag) {
  size_t at = description.find(type + "</serviceType>");
  if (at == std::string::npos) return "";
  std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
  size_t from = description.find(open, at);
  size_t to = description.find(close, from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return description.substr(from + open.size(), to - from - open.size());
}

std::string envelope(const std::string& inner, bool encodingStyle = true) {
  return std::string("<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"") +
         (encodingStyle ? " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"" : "") + "><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

const char* const kQuery = "urn:schemas-upnp-org:control-1-0#QueryStateVariable";
const char* const kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

class SoapE2e : public upnptest::UpnpEnv {
 protected:
  void SetUp() override {
    UpnpEnv::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    startStandard();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(router_.waitLog("start ext: ether1")) << router_.log();
    description_ = curl({url("/gateway_description.xml")});
    osinfo_ = serviceUrl(description_, "OSInfo:1", "controlURL");
    wanip_ = serviceUrl(description_, "WANIPConnection:1", "controlURL");
    ASSERT_FALSE(osinfo_.empty()) << description_;
    ASSERT_FALSE(wanip_.empty()) << description_;
  }
  // POSTs `body`; the status line and body of the answer (curl -i).
  std::string post(const std::string& path, const std::string& body, const std::string& action,
                   const std::string& contentType = "text/xml; charset=\"utf-8\"") {
    std::string file = dir_ + "/req" + std::to_string(++requests_) + ".xml";
    writeText(file, body);
    std::vector<std::string> args = {"-i", "-X", "POST", "--data-binary", "@" + file};
    if (!contentType.empty()) args.insert(args.end(), {"-H", "Content-Type: " + contentType});
    if (!action.empty()) args.insert(args.end(), {"-H", "SOAPACTION: \"" + action + "\""});
    args.push_back(url(path));
    return curl(args);
  }
  static unsigned status(const std::string& answer) {
    return answer.size() > 12 ? unsigned(atoi(answer.c_str() + 9)) : 0;
  }
  static std::string body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  // xmllint's verdict on a document and the text of the first element with
  // that local name ("!" and the complaint when it is not well-formed).
  std::string xpathText(const std::string& doc, const std::string& localName) {
    std::string file = dir_ + "/answer" + std::to_string(++requests_) + ".xml";
    writeText(file, doc);
    int rc = -1;
    std::string out = lan_.output({netns::findProgram("xmllint"), "--noout", file}, &rc);
    if (rc != 0) return "!" + out;
    std::string text = lan_.output({netns::findProgram("xmllint"), "--xpath",
                                    "string(//*[local-name()='" + localName + "'])", file});
    if (!text.empty() && text.back() == '\n') text.pop_back();  // xmllint ends the text with one
    return text;
  }

  std::string description_, osinfo_, wanip_;
  unsigned requests_ = 0;
};

TEST_F(SoapE2e, RawRequestsWithCurl) {
  const std::string query = "<u:QueryStateVariable xmlns:u=\"urn:schemas-upnp-org:control-1-0\">"
                            "<u:varName>OSMajorVersion</u:varName></u:QueryStateVariable>";
  struct Case {
    const char* what;
    std::string body, action, contentType;
    unsigned status;
    const char* errorCode;  // nullptr: no fault expected
  } cases[] = {
      {"query", envelope(query), kQuery, "text/xml; charset=\"utf-8\"", 200, nullptr},
      {"query without encodingStyle", envelope(query, false), kQuery, "text/xml", 200, nullptr},
      {"bad content type", envelope(query), kQuery, "application/xml", 400, nullptr},
      {"content type in capitals", envelope(query), kQuery, "TEXT/XML", 400, nullptr},
      {"no SOAPACTION", envelope(query), "", "text/xml", 400, nullptr},
      {"entity expansion",
       "<!DOCTYPE s [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" + envelope("<u:QueryStateVariable><u:varName>&c;</u:varName>"
                                                            "</u:QueryStateVariable>"),
       kQuery, "text/xml", 400, nullptr},
      {"truncated envelope", envelope(query).substr(0, 90), kQuery, "text/xml", 400, nullptr},
      {"unknown variable", envelope("<u:QueryStateVariable><u:varName>Nope</u:varName></u:QueryStateVariable>"), kQuery,
       "text/xml", 500, "404"},
      {"unregistered action", envelope("<u:Reboot xmlns:u=\"urn:x\"/>"), "urn:x#Reboot", "text/xml", 500, "401"},
  };
  for (const Case& c : cases) {
    std::string a = post(osinfo_, c.body, c.action, c.contentType);
    EXPECT_EQ(status(a), c.status) << c.what << "\n" << a;
    if (c.status == 200) {
      EXPECT_EQ(xpathText(body(a), "return"), "2") << c.what << "\n" << a;
    }
    if (c.status == 400) {
      EXPECT_EQ(body(a), "") << c.what;
    }
    if (c.errorCode) {
      EXPECT_EQ(xpathText(body(a), "errorCode"), c.errorCode) << c.what << "\n" << a;
    }
  }
  // the index (a ui2): signs, blanks and overflow are 402, a large index 713
  struct Arg {
    const char *index;
    const char* code;
  } args[] = {{"-1", "402"}, {" 1", "402"}, {"4294967296", "402"}, {"1x", "402"}, {"65536", "402"}, {"65535", "713"}};
  for (const Arg& g : args) {
    std::string a = post(wanip_,
                         envelope(std::string("<u:GetGenericPortMappingEntry xmlns:u=\"") + kWanIp +
                                  "\"><NewPortMappingIndex>" + g.index +
                                  "</NewPortMappingIndex></u:GetGenericPortMappingEntry>"),
                         std::string(kWanIp) + "#GetGenericPortMappingEntry");
    EXPECT_EQ(status(a), 500u) << g.index;
    EXPECT_EQ(xpathText(body(a), "errorCode"), g.code) << g.index << "\n" << a;
  }
  // the program is still there
  EXPECT_EQ(status(post(osinfo_, envelope(query), kQuery)), 200u) << router_.log();
}

TEST_F(SoapE2e, AMarkupDescriptionComesBackAsText) {
  const std::string hostile =
      "</NewPortMappingDescription><NewInternalClient>6.6.6.6</NewInternalClient><NewPortMappingDescription>"
      "<![CDATA[x]]>&amp;";
  // the request carries it escaped, as any control point would
  std::string escaped;
  for (char ch : hostile) {
    if (ch == '<') escaped += "&lt;";
    else if (ch == '>') escaped += "&gt;";
    else if (ch == '&') escaped += "&amp;";
    else escaped += ch;
  }
  std::string add = std::string("<u:AddPortMapping xmlns:u=\"") + kWanIp +
                    "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>6100</NewExternalPort><NewProtocol>TCP"
                    "</NewProtocol><NewInternalPort>61</NewInternalPort><NewInternalClient>" +
                    kLanHost + "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + escaped +
                    "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping>";
  std::string a = post(wanip_, envelope(add), std::string(kWanIp) + "#AddPortMapping");
  ASSERT_EQ(status(a), 200u) << a << router_.log();
  std::string get = std::string("<u:GetGenericPortMappingEntry xmlns:u=\"") + kWanIp +
                    "\"><NewPortMappingIndex>1</NewPortMappingIndex></u:GetGenericPortMappingEntry>";
  a = post(wanip_, envelope(get), std::string(kWanIp) + "#GetGenericPortMappingEntry");
  ASSERT_EQ(status(a), 200u) << a;
  EXPECT_EQ(xpathText(body(a), "NewPortMappingDescription"), hostile) << a;
  EXPECT_EQ(xpathText(body(a), "NewInternalClient"), kLanHost) << a;
  // miniupnpc's listing (which shows texts undecoded) sees the real client
  if (!netns::findProgram("upnpc").empty()) {
    std::string listing = lan_.output({netns::findProgram("upnpc"), "-u", url("/gateway_description.xml"), "-l"});
    EXPECT_NE(listing.find("6100->10.77.0.2:61"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("->6.6.6.6"), std::string::npos) << listing;
  }
}

}  // namespace

namespace {

// gupnp-upload finds the media server by its UDN and asks its
// ContentDirectory to create an object, which the server does not offer:
// the answer is a SOAP fault with UPnPError 401, which the tool decodes and
// reports as "Invalid Action" before it ends.
TEST_F(SoapE2e, GupnpUploadGetsACleanFault) {
  std::string tool = netns::findProgram("gupnp-upload");
  if (tool.empty()) GTEST_SKIP() << "gupnp-upload (gupnp-tools) not installed";
  std::string folder = router_.path("/flash/rw/disk/media");
  ASSERT_TRUE(netns::runWait({"/bin/mkdir", "-p", folder, router_.path("/ram/disks")}));
  ASSERT_GE(router_.addObj({"162,1", "add", "u32:1=" + std::to_string(lanDev_), "str:4=media", "str:5=Music"}), 0)
      << router_.log();
  ASSERT_TRUE(router_.waitLog("indexing success")) << router_.log();
  ASSERT_TRUE(upnptest::waitFor([&] { return upnptest::countOf(router_.log(), "start int: bridge-lan") >= 2; }, 10000));
  writeText(dir_ + "/song.mp3", "id3");
  int rc = -1;
  // (the container is named: the tool's own container search reads a
  // misspelt result name and aborts)
  std::string out = lan_.output({tool, "-t", "5", "-e", "ulan1", "-c", "0", "-u",
                                 "uuid:UUID-BELVANTI-MEDIA-SERVER-DEVICE-1", dir_ + "/song.mp3"},
                                &rc, 30000);
  EXPECT_NE(rc, -1) << "gupnp-upload did not end (or died)\n" << out;
  // (the tool reports the fault and ends, with status 0 all the same)
  EXPECT_NE(out.find("CreateObject call failed: Invalid Action"), std::string::npos) << out << router_.log();
  EXPECT_NE(router_.log().find("action: CreateObject"), std::string::npos) << router_.log();
}

}  // namespace
