// The message record, the XML writer and the device model: the parser's
// rules as control points rely on them, escaping, the description
// document, the service records and the SSDP names of a device tree.
#include <gtest/gtest.h>

#include <string>

#include "services/upnp/context.h"
#include "services/upnp/device.h"
#include "services/upnp/http_message.h"
#include "services/upnp/xml.h"
#include "tests/support/text.h"

namespace {

using namespace upnp;

// Copies by pointer and length, so a zero byte inside the value would be kept, and gives a type
// that compares with literals and prints in failures.
std::string s(const string& v) { return std::string(v.data(), v.size()); }

using testsupport::countOf;

TEST(UpnpHttpMessage, Parse) {
  struct Case {
    const char* name;
    std::string text;
    bool complete;
    const char* start;
    const char* header;  // name to look up
    const char* value;
    // Null stands for the oversized body, where the size alone is compared.
    const char* body;
  };
  // Longer than the 32768-byte cap, so the capped body can be filled completely.
  std::string big(40000, 'b');
  // An incomplete message still shows its start line once that line's CR LF has come; with no line
  // end, or with bare LF, it stays empty. The long Content-Length does not fit in 64 bits and must
  // come out as the cap instead of wrapping to a small number.
  const Case cases[] = {
      {"request without body", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", true, "GET /x HTTP/1.1", "host", "a", ""},
      {"blanks after the colon skipped", "NOTIFY * HTTP/1.1\r\nNT:   upnp:rootdevice\r\n\r\n", true,
       "NOTIFY * HTTP/1.1", "NT", "upnp:rootdevice", ""},
      {"no blank after the colon", "X\r\nA:b c\r\n\r\n", true, "X", "a", "b c", ""},
      {"first of two wins", "X\r\nA: 1\r\na: 2\r\n\r\n", true, "X", "A", "1", ""},
      {"missing header is empty", "X\r\nA: 1\r\n\r\n", true, "X", "B", "", ""},
      {"body by length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", true, "POST / HTTP/1.1", "CONTENT-LENGTH",
       "3", "abc"},
      {"body still coming", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, "POST / HTTP/1.1", "", "", ""},
      {"no colon never completes", "GET / HTTP/1.1\r\nbroken line\r\n\r\n", false, "GET / HTTP/1.1", "", "", ""},
      {"headers not ended", "GET / HTTP/1.1\r\nHost: a", false, "GET / HTTP/1.1", "", "", ""},
      {"no line end at all", "GET / HTTP/1.1", false, "", "", "", ""},
      {"length capped at 32768", "P\r\nContent-Length: 99999999999999999999\r\n\r\n" + big, true, "P", "", "", nullptr},
      {"LF-only lines", "GET / HTTP/1.1\nHost: a\n\n", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpMessage m;
    parseHttpMessage(string(c.text.data(), unsigned(c.text.size())), m);
    EXPECT_EQ(m.complete, c.complete);
    EXPECT_EQ(s(m.startLine), c.start);
    // An empty header name means there is nothing to look up. Headers and body are compared for
    // complete messages alone.
    if (c.complete && *c.header) {
      EXPECT_EQ(s(m.headerValue(c.header)), c.value);
    }
    if (c.complete && c.body) {
      EXPECT_EQ(s(m.body), c.body);
    }
    if (!c.body) {
      EXPECT_EQ(m.body.size(), MAX_BODY);
    }
  }
}

TEST(UpnpHttpMessage, BuildAndSerialise) {
  HttpMessage m;
  setStatus(m, 404);
  addHeader(m, "Content-Type", "text/xml");
  addHeader(m, "EXT", "");
  m.body = "x";
  // Header names come out in upper case, an empty value keeps the blank after its colon, and no
  // Content-Length is added for the body.
  EXPECT_EQ(s(serializeMessage(m)), "HTTP/1.1 404 Not Found\r\nCONTENT-TYPE: text/xml\r\nEXT: \r\n\r\nx");
  const std::pair<unsigned, const char*> lines[] = {{200, "HTTP/1.1 200 OK"},
                                                   {412, "HTTP/1.1 412 Precondition Failed"},
                                                   {501, "HTTP/1.1 501 Not Implemented"},
                                                   {206, "HTTP/1.1 206 "}};
  for (const auto& l : lines) {
    // The message still holds the two headers from above on the first round, so the empty list
    // below shows that setStatus clears them. A code without a known text, 206 here, keeps the
    // blank after the number.
    setStatus(m, l.first);
    EXPECT_EQ(s(m.startLine), l.second);
    EXPECT_TRUE(m.headerNames.empty());
  }
  addDateHeader(m);
  std::string date = s(m.headerValue("date"));
  // The value follows the clock, so its shape is checked: weekday 5, day 3, month 4, year 5, time
  // 9 and GMT 3 characters, blanks included, make 29.
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(date.size() - 4), " GMT");

  HttpMessage req;
  parseHttpMessage("SUBSCRIBE /upnp/event/a/b HTTP/1.1\r\n\r\n", req);
  EXPECT_EQ(s(requestMethod(req)), "SUBSCRIBE");
  EXPECT_EQ(s(requestPath(req)), "/upnp/event/a/b");
  // The message is used a second time: a start line of one word must give an empty method and
  // path, not those of the request before.
  parseHttpMessage("GARBAGE\r\n\r\n", req);
  EXPECT_EQ(s(requestMethod(req)), "");
  EXPECT_EQ(s(requestPath(req)), "");
}

TEST(UpnpHttpMessage, RangeStart) {
  struct Case {
    const char* value;
    bool ok;
    uint64_t start;
  };
  // The number is read after "bytes=" wherever that stands, so "x bytes=7" gives 7. No such text,
  // or no digit behind it, means start 0, which makes "bytes=-500" begin at 0. Failure is kept for
  // overflow: 18446744073709551615 is the largest 64-bit value and one more is refused.
  const Case cases[] = {
      {"bytes=500-999", true, 500},          {"bytes=0-", true, 0},
      {"bytes=-500", true, 0},               {"items=5-", true, 0},
      {"", true, 0},                         {"bytes=18446744073709551615-", true, 18446744073709551615ull},
      {"bytes=18446744073709551616-", false, 0}, {"bytes=99999999999999999999999", false, 0},
      {"x bytes=7", true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starts at 1 so that an expected 0 proves the parser wrote it.
    uint64_t start = 1;
    EXPECT_EQ(parseRangeStart(c.value, start), c.ok);
    if (c.ok) {
      EXPECT_EQ(start, c.start);
    }
  }
}

TEST(UpnpXml, EscapeAndWrite) {
  const std::pair<const char*, const char*> cases[] = {
      {"<a>&b", "&lt;a&gt;&amp;b"}, {"line\r\nnext", "line next"}, {"lone\rcr\nlf", "lone\rcr\nlf"},
      {"\"quotes' stay", "\"quotes' stay"}, {"\r\n\r\n", "  "}, {"end\r", "end\r"},
  };
  // A CR LF pair becomes one blank, while a lone CR or LF stays as it is, as do quotes.
  for (const auto& c : cases) EXPECT_EQ(s(escapeXml(c.first)), c.second) << c.first;
  // The part after the last slash is taken first and then escaped; a name without a slash is used
  // whole.
  EXPECT_EQ(s(escapedFileName("/media/a&b.mp3")), "a&amp;b.mp3");
  EXPECT_EQ(s(escapedFileName("plain<")), "plain&lt;");

  XmlElement root("r");
  addAttribute(root, "k", "v");
  // addChild returns the new element, so the tree can be built downwards. mid is not used again
  // once the root gets its next child.
  XmlElement& mid = addChild(root, "m");
  addChild(mid, "leaf", "t");
  root.text = "ignored when there are children";
  addChild(root, "empty");
  // Elements with children are spread over lines with two blanks per level; a leaf stays on one
  // line, and an empty element is written as a pair of tags.
  EXPECT_EQ(s(serializeXml(root)), "<r k=\"v\">\r\n  <m>\r\n    <leaf>t</leaf>\r\n  </m>\r\n  <empty></empty>\r\n</r>\r\n");
}

TEST(UpnpDevice, DescriptionEscapesEveryField) {
  UpnpRootDevice root;
  root.info.deviceType = "schemas-upnp-org:device:MediaServer:1";
  root.info.friendlyName = "Tom & Jerry <b>";
  // Written raw, this value would close the UDN element early and add an element of its own.
  root.info.UDN = "UUID-X-</UDN><evil/>";
  root.descriptionPath = "/d.xml";
  std::string doc = s(buildDescription(root, 0x0a4d0001));
  // The declaration takes 21 characters and its CR LF two more, so 23 are compared.
  EXPECT_EQ(doc.compare(0, 23, "<?xml version=\"1.0\"?>\r\n"), 0);
  EXPECT_NE(doc.find("<friendlyName>Tom &amp; Jerry &lt;b&gt;</friendlyName>"), std::string::npos) << doc;
  // The "uuid:" prefix is put in by the writer and is not part of the stored UDN.
  EXPECT_NE(doc.find("<UDN>uuid:UUID-X-&lt;/UDN&gt;&lt;evil/&gt;</UDN>"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("<evil/>"), std::string::npos);
  // No icons, services or embedded devices: an empty serviceList all the same.
  EXPECT_NE(doc.find("<serviceList></serviceList>"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("iconList"), std::string::npos);
  EXPECT_EQ(doc.find("deviceList"), std::string::npos);
  // The presentation address goes without a port, unlike URLBase below, which names 2828.
  EXPECT_NE(doc.find("<presentationURL>http://10.77.0.1/</presentationURL>"), std::string::npos);
  size_t dev = doc.find("</device>"), base = doc.find("<URLBase>http://10.77.0.1:2828</URLBase>");
  ASSERT_NE(base, std::string::npos);
  EXPECT_LT(dev, base) << "URLBase follows the device";
}

TEST(UpnpDevice, ServiceRecordsAndNames) {
  ServiceRecord a = makeServiceRecord("OSInfo:1", "microsoft-com", "OSInfo1", "osinfo", "");
  EXPECT_EQ(s(a.serviceType), "urn:schemas-microsoft-com:service:OSInfo:1");
  EXPECT_EQ(s(a.serviceId), "urn:microsoft-com:serviceId:OSInfo1");
  EXPECT_EQ(s(a.SCPDURL), "/osinfo.xml");
  // Same arguments as for the first record on purpose: the URLs must differ all the same, because
  // the last argument is empty and a random segment takes its place.
  ServiceRecord b = makeServiceRecord("OSInfo:1", "microsoft-com", "OSInfo1", "osinfo", "");
  std::string ca = s(a.controlURL), ea = s(a.eventSubURL), cb = s(b.controlURL);
  // Ten random letters and the seven characters of "/osinfo" follow the prefix. "/upnp/control/"
  // is 14 long and "/upnp/event/" 12, which gives the substr offsets below.
  ASSERT_EQ(ca.size(), std::string("/upnp/control/").size() + 10 + 7);
  std::string seg = ca.substr(14, 10);
  for (char c : seg) EXPECT_TRUE(c >= 'a' && c <= 'z') << seg;
  EXPECT_NE(ca.substr(14, 10), ea.substr(12, 10)) << "control and event segments differ";
  EXPECT_NE(ca, cb) << "two services differ";
  // With a last argument the segment is that text instead of random letters, so the URLs can be
  // known beforehand.
  ServiceRecord m = makeServiceRecord("ContentDirectory:1", "upnp-org", "ContentDirectory", "cd", "media_3");
  EXPECT_EQ(s(m.controlURL), "/upnp/control/media_3/cd");
  EXPECT_EQ(s(m.eventSubURL), "/upnp/event/media_3/cd");

  // Root with two embedded devices of one service type each: two entries
  // with the same NT, sorted by NT, equal NTs in insertion order.
  UpnpRootDevice root;
  root.info.deviceType = "schemas-upnp-org:device:InternetGatewayDevice:1";
  root.info.UDN = "R";
  root.services.push_back(a);
  UpnpDevice wan;
  wan.info.deviceType = "schemas-upnp-org:device:WANDevice:1";
  wan.info.UDN = "W1";
  ServiceRecord svc = makeServiceRecord("WANIPConnection:1", "upnp-org", "WANIPConn1", "wanipconn-1", "p");
  wan.services.push_back(svc);
  // Copied after the service was added, so both devices carry the same service and differ in their
  // UDN alone.
  UpnpDevice wan2 = wan;
  wan2.info.UDN = "W2";
  root.devices.push_back(wan);
  root.devices.push_back(wan2);
  UsnMap map;
  collectRootUsns(root, map);
  std::vector<std::pair<std::string, std::string>> got;
  for (const UsnMap::Entry& e : map.entries()) got.push_back({s(e.nt), s(e.usn)});
  // Each device gives its UDN, its type and its service, and the root also upnp:rootdevice: 4 + 3
  // + 3 = 10 entries. The "upnp", "urn" and "uuid" groups follow from the second letter.
  std::vector<std::pair<std::string, std::string>> want = {
      {"upnp:rootdevice", "uuid:R::upnp:rootdevice"},
      {"urn:schemas-microsoft-com:service:OSInfo:1", "uuid:R::urn:schemas-microsoft-com:service:OSInfo:1"},
      {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
       "uuid:R::urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
      {"urn:schemas-upnp-org:device:WANDevice:1", "uuid:W1::urn:schemas-upnp-org:device:WANDevice:1"},
      {"urn:schemas-upnp-org:device:WANDevice:1", "uuid:W2::urn:schemas-upnp-org:device:WANDevice:1"},
      {"urn:schemas-upnp-org:service:WANIPConnection:1", "uuid:W1::urn:schemas-upnp-org:service:WANIPConnection:1"},
      {"urn:schemas-upnp-org:service:WANIPConnection:1", "uuid:W2::urn:schemas-upnp-org:service:WANIPConnection:1"},
      {"uuid:R", "uuid:R"},
      {"uuid:W1", "uuid:W1"},
      {"uuid:W2", "uuid:W2"},
  };
  EXPECT_EQ(got, want);

  std::string doc = s(buildDescription(root, 1));
  EXPECT_EQ(countOf(doc, "<deviceList>"), 1u);
  // One service for the root and one for each WAN device. The closing bracket in the search text
  // keeps serviceList and serviceType out of the count.
  EXPECT_EQ(countOf(doc, "<service>"), 3u);
}

TEST(UpnpDevice, ServiceMaps) {
  UpnpContext ctx;
  UpnpService one("urn:x:service:A:1"), two("urn:x:service:B:1");
  ServiceRecord ra = makeServiceRecord("A:1", "x", "A", "a", "");
  ServiceRecord rb = makeServiceRecord("B:1", "x", "B", "b", "");
  // Enters the service under both of its URLs. The maps hold plain pointers to these local
  // objects, which therefore have to outlive their entries.
  registerService(ctx, ra, one);
  registerService(ctx, rb, two);
  EXPECT_EQ(ctx.controlUrls[ra.controlURL], &one);
  EXPECT_EQ(ctx.eventUrls[rb.eventSubURL], &two);
  // Takes the service and not its record, and removes its entry from both maps; the other
  // service's entries stay.
  unregisterService(ctx, one);
  EXPECT_EQ(ctx.controlUrls.count(ra.controlURL), 0u);
  EXPECT_EQ(ctx.eventUrls.count(ra.eventSubURL), 0u);
  EXPECT_EQ(ctx.controlUrls.size(), 1u);
  EXPECT_EQ(s(locationOf(0x0a4d0001, "/gateway_description.xml")), "http://10.77.0.1:2828/gateway_description.xml");
}

}  // namespace
