// The service documents under services/upnp/etc (installed as
// /zelu/etc/upnp/) against the services the program registers: each lists
// exactly the registered actions, with their arguments in order, and the
// registered state variables with their types, eventing and allowed values.
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/addr.h"
#include "platform/qmsg/looper.h"
#include "services/upnp/device.h"
#include "services/upnp/igd.h"
#include "services/upnp/media_server.h"
#include "services/upnp/portmap.h"
#include "services/upnp/program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

using namespace upnp;

std::string s(const string& v) { return std::string(v.data(), v.size()); }

// Document and registered service are both brought into this text form, so comparing two maps is
// enough and a mismatch prints readably.
struct Doc {
  // name -> "in:Arg=Var,out:Arg=Var,..."
  std::map<std::string, std::string> actions;
  // name -> "type events allowed1|allowed2"
  std::map<std::string, std::string> variables;
};

// Returns an empty string if there is no such element. The first match wins, so reading the name
// of an action relies on it standing before the names of its arguments.
std::string inner(const std::string& block, const char* tag) {
  // The first "<tag>text</tag>" whose text holds no "<".
  std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
  for (size_t p = block.find(open); p != std::string::npos; p = block.find(open, p + 1)) {
    size_t from = p + open.size(), lt = block.find('<', from);
    // The next "<" must begin the closing tag; otherwise the element has children and the search
    // moves on to the next opening tag.
    if (lt != std::string::npos && block.compare(lt, close.size(), close) == 0) return block.substr(from, lt - from);
  }
  return std::string();
}

std::vector<std::string> blocks(const std::string& text, const char* tag) {
  // Each element "<tag ...>...</tag>" or "<tag>...</tag>" up to the first
  // closing tag, left to right.
  std::vector<std::string> out;
  std::string open = std::string("<") + tag, close = std::string("</") + tag + ">";
  for (size_t p = text.find(open); p != std::string::npos; p = text.find(open, p + 1)) {
    size_t after = p + open.size();
    // The prefix also fits longer names: a search for action meets actionList, where the next
    // character is "L", and skips it.
    if (after >= text.size() || (text[after] != ' ' && text[after] != '>')) continue;
    size_t end = text.find(close, after + 1);
    // An element that is never closed ends the search; the blocks found before it are still
    // returned.
    if (end == std::string::npos) break;
    out.push_back(text.substr(p, end + close.size() - p));
    // The loop adds 1, so the search resumes exactly behind the closing tag.
    p = end + close.size() - 1;
  }
  return out;
}

Doc readScpd(const std::string& file) {
  Doc d;
  std::string text = testsupport::readText(std::string(OMB_SOURCE_DIR) + "/services/upnp/etc/" + file);
  for (const std::string& a : blocks(text, "action")) {
    std::string args;
    // Arguments are joined in document order, so a swapped pair gives a different text and fails
    // the comparison.
    for (const std::string& arg : blocks(a, "argument"))
      args += inner(arg, "direction") + ":" + inner(arg, "name") + "=" + inner(arg, "relatedStateVariable") + ",";
    d.actions[inner(a, "name")] = args;
  }
  for (const std::string& v : blocks(text, "stateVariable")) {
    std::string allowed;
    for (const std::string& a : blocks(v, "allowedValue")) allowed += inner(a, "allowedValue") + "|";
    bool events = v.find("sendEvents=\"yes\"") != std::string::npos;
    d.variables[inner(v, "name")] = inner(v, "dataType") + (events ? " yes " : " no ") + allowed;
  }
  return d;
}

Doc fromService(const UpnpService& svc) {
  // Indexed by the variable's type number, so the order must match the enumeration. A type above
  // VAR_I4 becomes "?" below, which shows up as a mismatch.
  static const char* const types[] = {"ui4", "ui2", "string", "boolean", "i4"};
  Doc d;
  for (auto& it : svc.actions) {
    std::string args;
    const UpnpAction& a = it.second;
    // The service keeps inputs and outputs in separate lists. Inputs are written first, so a
    // document matches only if it lists its input arguments before its output arguments.
    for (unsigned i = 0; i < a.inNames.size(); ++i) args += "in:" + s(a.inNames[i]) + "=" + s(a.inVariables[i]) + ",";
    for (unsigned i = 0; i < a.outNames.size(); ++i)
      args += "out:" + s(a.outNames[i]) + "=" + s(a.outVariables[i]) + ",";
    d.actions[s(it.first)] = args;
  }
  for (auto& it : svc.variables) {
    const StateVariable& v = it.second;
    std::string allowed;
    for (const string& a : v.allowedValues) allowed += s(a) + "|";
    d.variables[s(it.first)] = std::string(v.type <= VAR_I4 ? types[v.type] : "?") + (v.sendEvents ? " yes " : " no ") + allowed;
  }
  return d;
}

// The maps sort by name, so the order of actions and variables in the document is free. The order
// of arguments and of allowed values counts, because they are joined into one text.
void expectSame(const std::string& file, const UpnpService& svc) {
  SCOPED_TRACE(file);
  Doc doc = readScpd(file), reg = fromService(svc);
  EXPECT_EQ(doc.actions, reg.actions);
  EXPECT_EQ(doc.variables, reg.variables);
}

class ScpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/upnp-scpd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // SetUp runs before the test body, so the variables are in place when the program object is
    // constructed there.
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    setenv("ZL_SERVICE", "219", 1);
  }
  void TearDown() override { netns::runWait({"/bin/rm", "-rf", root_}); }
  std::string root_;
};

TEST_F(ScpdTest, DocumentsListTheRegisteredServices) {
  zl::Looper loop;
  UpnpProgram program(loop);
  UpnpContext& ctx = program.context();
  expectSame("osinfo.xml", *ctx.osinfo);

  // The two gateway services are made by functions that need an interface with a gateway, so a
  // minimal set is built by hand: the mapper uses the gateway's rules, and the gateway and
  // interface then point to their parts.
  InterfaceState ifs;
  ifs.dev = 1;
  ifs.deviceRef = 1;
  GatewayState gw(ctx);
  PortMapper mapper(gw.rules, 1, IPAddr{0}, true);
  gw.mapper = &mapper;
  ifs.gateway = &gw;
  UpnpService* common = makeWanCommonService(ctx, ifs);
  UpnpService* ip = makeWanIpService(ctx, ifs);
  expectSame("wancommonifcfg.xml", *common);
  expectSame("wanipconn.xml", *ip);
  // The make functions hand over ownership, so the test deletes each service, and does so while
  // the state it was made from still exists.
  delete common;
  delete ip;
  // Locals are destroyed in reverse order, so ifs outlives gw; clearing the pointer keeps it from
  // referring to a destroyed gateway.
  ifs.gateway = nullptr;

  MediaLibrary lib;
  UpnpService* cd = makeContentDirectory(lib);
  expectSame("contentdirectory.xml", *cd);
  delete cd;
  UpnpService* cm = makeConnectionManager();
  expectSame("connectionmanager.xml", *cm);
  delete cm;

  // Every document is well-formed XML.
  std::string xmllint = netns::findProgram("xmllint");
  // The comparisons above have already run by now, so without xmllint only the syntax check is
  // left out, though the test is reported as skipped.
  if (xmllint.empty()) GTEST_SKIP() << "xmllint not installed";
  for (const char* f : {"osinfo.xml", "wancommonifcfg.xml", "wanipconn.xml", "contentdirectory.xml",
                        "connectionmanager.xml"})
    EXPECT_TRUE(netns::runWait({xmllint, "--noout", std::string(OMB_SOURCE_DIR) + "/services/upnp/etc/" + f})) << f;
}

}  // namespace
