// Configuration documents: numbered elements and attributes, a directory of
// documents in name order, and broken documents left out with their error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/qxml/document.h"

namespace {

// Flattens the numbered ports to (name, path) pairs in document order, with "-" for an attribute
// that attr() does not find.
std::vector<std::pair<std::string, std::string>> ports(const xml::DocumentCollection& c) {
  std::vector<std::pair<std::string, std::string>> out;
  c.forEach(xml::ELEM_PORT, [&](const xml::Element& e) {
    const string* n = e.attr(xml::ATTR_NAME);
    const string* p = e.attr(xml::ATTR_PATH);
    out.emplace_back(n ? n->c_str() : "-", p ? p->c_str() : "-");
  });
  return out;
}

TEST(DocumentCollection, PortsFileElementsAndAttributesAreNumbered) {
  xml::DocumentCollection c;
  ASSERT_TRUE(c.loadText("<?xml version=\"1.0\"?>\n<ports>\n"
                         "  <port name=\"serial0\" path=\"/dev/ttyS0\"/>\n"
                         "  <!-- a comment -->\n"
                         "  <x:port x:name=\"console\" path=\"/dev/hvc0\"></x:port>\n"
                         "  <other name=\"n\" path=\"/dev/no\"/>\n"
                         "  <group><port path=\"/dev/ttyS1\" extra=\"&amp;\"/></group>\n"
                         "</ports>\n",
                         "mem"));
  // "x:port" and "x:name" count because prefixes are dropped, "other" is passed over, and the
  // nested port has no name, hence "-".
  EXPECT_EQ(ports(c), (std::vector<std::pair<std::string, std::string>>{
                          {"serial0", "/dev/ttyS0"}, {"console", "/dev/hvc0"}, {"-", "/dev/ttyS1"}}));
  const xml::Document& d = c.documents()[0];
  // ports, port, port, other, group, port: the comment adds no element, so group is index 4 and
  // the nested port index 5.
  ASSERT_EQ(d.elements.size(), 6u);
  EXPECT_EQ(d.elements[0].code, 0u);
  EXPECT_EQ(d.elements[5].depth, 3u);
  EXPECT_EQ(d.elements[5].parent, 4);
  EXPECT_EQ(d.elements[5].attributes[1].value, string("&"));
  EXPECT_EQ(d.elements[5].attributes[1].code, 0u);
}

TEST(DocumentCollection, DirectoryInNameOrderAndBrokenDocumentsLeftOut) {
  char tmpl[] = "/tmp/qxmldoc.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // b is written before a, so the expected order must come from load(). Each temporary stream
  // closes at the end of its statement, which puts the content on disk before the load.
  std::ofstream(dir + "/b.xml") << "<ports><port name=\"b\" path=\"/dev/b\"/></ports>";
  std::ofstream(dir + "/a.xml") << "<ports><port name=\"a\" path=\"/dev/a\"/></ports>";
  // The port is never closed, so "</ports>" meets an open "port" and the document fails.
  std::ofstream(dir + "/c.xml") << "<ports><port name=\"c\" path=\"/dev/c\"></ports>";
  std::ofstream(dir + "/d.xml") << "<!DOCTYPE x [<!ENTITY e \"x\">]><ports/>";
  // Well-formed on purpose: just the file name keeps it out, and it adds no error.
  std::ofstream(dir + "/e.txt") << "<ports><port name=\"e\" path=\"/dev/e\"/></ports>";
  xml::DocumentCollection c;
  EXPECT_TRUE(c.load(dir.c_str()));
  EXPECT_EQ(ports(c), (std::vector<std::pair<std::string, std::string>>{{"a", "/dev/a"}, {"b", "/dev/b"}}));
  // Errors follow the same name order as the documents, so c.xml comes before d.xml.
  ASSERT_EQ(c.errors().size(), 2u);
  EXPECT_NE(std::string(c.errors()[0].c_str()).find("c.xml"), std::string::npos);
  EXPECT_NE(std::string(c.errors()[1].c_str()).find("d.xml"), std::string::npos);

  xml::DocumentCollection one;
  EXPECT_TRUE(one.load((dir + "/b.xml").c_str()));
  EXPECT_EQ(ports(one).size(), 1u);
  xml::DocumentCollection none;
  EXPECT_FALSE(none.load((dir + "/missing").c_str()));
  // The failed stat() records the one error, before any file is tried.
  EXPECT_EQ(none.errors().size(), 1u);
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
