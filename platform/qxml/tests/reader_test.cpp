// The XML pull reader: the events of well-formed documents, the text of
// text-only elements, and a table of hostile or broken documents, each of
// which must end in an error (never a crash, a hang or an expansion).
#include <gtest/gtest.h>

#include <string>

#include "platform/qxml/xml_stream_reader.h"

namespace {

// The events of a document as one line: "<name a=v>" for a start element,
// "</name>" for an end element, "name='text'" for an element whose text
// readContent gave (when asked to call it), "$" for the end of the document,
// "!" and the error text for an error.
std::string trace(const std::string& doc, bool content = true,
                  xml::XmlStreamReader::Limits limits = xml::XmlStreamReader::Limits()) {
  xml::XmlStreamReader r(doc.data(), unsigned(doc.size()), limits);
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    xml::XmlStreamReader::Event e = r.next();
    if (e == xml::XmlStreamReader::ERROR) return out + "!" + r.errorText().c_str();
    if (e == xml::XmlStreamReader::END_DOCUMENT) return out + "$";
    if (e == xml::XmlStreamReader::END_ELEMENT) {
      out += std::string("</") + r.name().c_str() + ">";
      continue;
    }
    std::string start = std::string("<") + r.name().c_str();
    for (const xml::XmlAttribute& a : r.attributes()) {
      start += std::string(" ") + a.name.c_str() + "=" + std::string(a.value.data(), a.value.size());
    }
    start += ">";
    string text;
    if (content && r.readContent(&text)) {
      out += std::string(r.name().c_str()) + "='" + std::string(text.data(), text.size()) + "'";
    } else {
      out += start;
    }
  }
  return out + "(no end)";
}

bool fails(const std::string& doc, xml::XmlStreamReader::Limits limits = xml::XmlStreamReader::Limits()) {
  std::string t = trace(doc, true, limits);
  std::string u = trace(doc, false, limits);
  return t.find('!') != std::string::npos && u.find('!') != std::string::npos;
}

TEST(XmlStreamReader, EventsOfWellFormedDocuments) {
  struct Case {
    const char* doc;
    const char* content;     // with readContent after each start
    const char* events;      // without
  } cases[] = {
      {"<a/>", "a=''$", "<a></a>$"},
      {"<a></a>", "a=''$", "<a></a>$"},
      {"<a>x</a>", "a='x'$", "<a></a>$"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:E x:y='1' z=\"2\"><b>t</b><c/></s:E>\r\n",
       "<s:E x:y=1 z=2>b='t'c=''</s:E>$", "<s:E x:y=1 z=2><b></b><c></c></s:E>$"},
      // the five entities and character references, in text and attributes
      {"<a v='&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x00043;'>&lt;b&gt; &amp; &#233;&#x20AC;&#x1F600;</a>",
       "a='<b> & \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'$", "<a v=<>&\"'ABC></a>$"},
      // comments, processing instructions and CDATA inside text
      {"<a>x<!-- c -->y<?pi data?><![CDATA[<&>]]>z</a>", "a='xy<&>z'$", "<a></a>$"},
      // mixed content: the element has a child, so readContent says no and the text is dropped
      {"<a>lead<b>in</b>tail</a>", "<a>b='in'</a>$", "<a><b></b></a>$"},
      // line ends read as "\n" in text, blanks and line ends as spaces in attributes
      {"<a v='1\r\n2\t3'>x\r\ny\rz</a>", "a='x\ny\nz'$", "<a v=1 2 3></a>$"},
      // byte order mark, blanks in tags, comments around the root
      {"\xef\xbb\xbf<!--c--><a  b = 'x' ></a ><!--d-->\n", "a=''$", "<a b=x></a>$"},
      // UTF-8 in names and texts
      {"<\xc3\xa9l>\xe6\x97\xa5</\xc3\xa9l>", "\xc3\xa9l='\xe6\x97\xa5'$", "<\xc3\xa9l></\xc3\xa9l>$"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace(c.doc, true), c.content) << c.doc;
    EXPECT_EQ(trace(c.doc, false), c.events) << c.doc;
  }
}

TEST(XmlStreamReader, HostileAndBrokenDocumentsEndInAnError) {
  const std::string deep = [] {
    std::string d;
    for (int i = 0; i < 65; ++i) d += "<a>";
    return d;
  }();
  const char* cases[] = {
      // document type declarations, with or without entity definitions
      "<!DOCTYPE a><a/>",
      "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'><!ENTITY lol2 '&lol;&lol;&lol;'>]>"
      "<lolz>&lol2;</lolz>",
      "<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a>&xxe;</a>",
      "<a><!DOCTYPE a></a>",
      // references: unknown entities, bad or forbidden character references
      "<a>&lol;</a>", "<a>&amp</a>", "<a>& b</a>", "<a v='&nbsp;'/>", "<a>&#;</a>", "<a>&#x;</a>",
      "<a>&#0;</a>", "<a>&#x1;</a>", "<a>&#xD800;</a>", "<a>&#x110000;</a>", "<a>&#99999999999999;</a>",
      "<a>&#x41g;</a>", "<a>&#00000000000000000065;</a>", "<a>&#xFFFE;</a>",
      // truncation at every kind of place
      "", "   ", "<", "<a", "<a ", "<a b", "<a b=", "<a b='x", "<a>", "<a>text", "<a><b></b>", "<a></", "<a></a",
      "<a><!-- x", "<a><![CDATA[x", "<a><?pi x", "<?xml version='1.0'",
      // tags that do not match or are malformed
      "<a></b>", "<a><b></a></b>", "<a b='1' b='2'/>", "<a b=1/>", "<a b='1'c='2'/>", "<a b/>", "< a/>",
      "<a><1/></a>", "<a>x < y</a>", "<a v='<'/>", "</a>", "<a/><b/>", "<a/>text", "text<a/>", "<a/>&amp;",
      "<a><!x></a>", "<a>]]></a>", "<a><!-- -- --></a>",
      // XML declaration not at the start
      " <?xml version='1.0'?><a/>", "<a><?xml version='1.0'?></a>", "<a/><?XmL v?>",
      // bytes that are not UTF-8 or not XML characters
      "<a>\xff</a>", "<a>\xc3</a>", "<a>\xc0\x80</a>", "<a>\xed\xa0\x80</a>", "<a>\x01</a>", "<a v='\x02'/>",
      "<a\xff/>", "<a><!--\xfe--></a>",
  };
  for (const char* c : cases) EXPECT_TRUE(fails(c)) << c;
  EXPECT_TRUE(fails(std::string("<a>x\0y</a>", 10)));
  EXPECT_TRUE(fails(deep + "x"));
  // every prefix of a good document is an error, never a hang or a crash
  const std::string good =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s='u'><s:Body><u:X xmlns:u='t'><A>1&amp;2</A>"
      "<!--c--><B><![CDATA[x]]></B></u:X></s:Body></s:Envelope>";
  EXPECT_EQ(trace(good).find('!'), std::string::npos);
  for (size_t n = 0; n + 1 < good.size(); ++n) {
    std::string t = trace(good.substr(0, n));
    EXPECT_NE(t.find('!'), std::string::npos) << n << ": " << t;
  }
}

TEST(XmlStreamReader, LimitsOnSizeDepthAndAttributes) {
  xml::XmlStreamReader::Limits l;
  l.maxSize = 64;
  l.maxDepth = 3;
  l.maxAttributes = 2;
  EXPECT_EQ(trace("<a><b><c/></b></a>", false, l), "<a><b><c></c></b></a>$");
  EXPECT_TRUE(fails("<a><b><c><d/></c></b></a>", l));
  EXPECT_EQ(trace("<a x='1' y='2'/>", true, l), "a=''$");
  EXPECT_TRUE(fails("<a x='1' y='2' z='3'/>", l));
  std::string big = "<a>" + std::string(61, 'x') + "</a>";
  EXPECT_TRUE(fails(big, l));
  EXPECT_NE(trace(big, true, l).find("larger than 64 bytes"), std::string::npos);
  EXPECT_EQ(trace(big.substr(4), true, l).find("larger"), std::string::npos);
  // a deep document is refused at the depth limit whatever its size
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  EXPECT_TRUE(fails(deep));
}

TEST(XmlStreamReader, ErrorsSayWhereAndWhat) {
  EXPECT_EQ(trace("<a>\n  <b></c>\n</a>"), "<a><b>!line 2, column 8: an end tag that does not match its start tag");
  EXPECT_EQ(trace("<!DOCTYPE a><a/>"), "!line 1, column 1: a document type declaration (not accepted)");
  EXPECT_EQ(trace("<a>&ent;</a>", false), "<a>!line 1, column 4: an entity other than the five predefined ones");
  // after an error (or the end) every call gives the same answer
  xml::XmlStreamReader r(std::string("<a>&x;</a>").c_str(), 10);
  EXPECT_EQ(r.next(), xml::XmlStreamReader::START_ELEMENT);
  string t;
  EXPECT_FALSE(r.readContent(&t));
  EXPECT_EQ(r.next(), xml::XmlStreamReader::ERROR);
  EXPECT_EQ(r.next(), xml::XmlStreamReader::ERROR);
  EXPECT_TRUE(r.hasError());
  xml::XmlStreamReader s("<a/>", 4);
  EXPECT_EQ(s.next(), xml::XmlStreamReader::START_ELEMENT);
  EXPECT_EQ(s.next(), xml::XmlStreamReader::END_ELEMENT);
  EXPECT_EQ(s.next(), xml::XmlStreamReader::END_DOCUMENT);
  EXPECT_EQ(s.next(), xml::XmlStreamReader::END_DOCUMENT);
  // readContent only right after a start element
  EXPECT_FALSE(s.readContent(&t));
}

}  // namespace
