// The gateway's WAN side driven through SOAP control, with the network
// service's device table and NAT rules as handlers of this process (the
// test runs as service 20, so the program's requests are answered inline):
// the device tree, the answers of the two services, counters that fail,
// the external interface switched off and on, address changes rewriting the
// rules, and rules whose removal fails at stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/upnp/gena.h"
#include "services/upnp/http_server.h"
#include "services/upnp/igd.h"
#include "services/upnp/soap.h"
#include "platform/faketable/fake_table.h"
#include "platform/faketable/rules.h"

namespace {

using upnp::HttpMessage;

// Addresses in this file are in host byte order, so the tests pass what they read from a stored
// rule through ntohl() before comparing it.
const uint32_t WAN_ADDR = 0x7f000001;  // 127.0.0.1: the port test binds here
const uint32_t LAN_HOST = 0xc0a85814;  // 192.168.88.20

// [20,5]: keeps the rules, refuses removals while `failRemoves`.
struct NatTable : zl::Handler {
  // Each add request is kept whole under the id it was answered with, so a test can read any field
  // of it later.
  map<uint32_t, zl::message> rules;
  // Rewrites are only logged here and not merged into `rules`, which keeps the request as first
  // added. A test that wants the new values reads them from here.
  vector<zl::message> sets;
  bool failRemoves = false;
  // Ids start at 1, so 0 never names a rule, and a removal that carries no id reads as 0 and is
  // answered with "no such rule".
  uint32_t next = 1;
  zl::message cmdAddObj(const zl::message& req) override {
    zl::message r;
    r.set(STD_ID, next);
    rules[next++] = req;
    return r;
  }
  zl::message cmdSetObj(const zl::message& req) override {
    sets.push_back(req);
    return zl::message();
  }
  // The refusal comes before the lookup and leaves the rule in the map. A test can so tell a
  // refused removal from a done one by the size of `rules`.
  zl::message cmdRemoveObj(const zl::message& req) override {
    if (failRemoves) return zl::errorMsg(ERR_FAILED, "busy");
    auto it = rules.find(req.get(STD_ID, 0u));
    if (it == rules.end()) return zl::errorMsg(ERR_NOTFOUND, "no such rule");
    rules.erase(it);
    return zl::message();
  }
};

// Fixture that runs the gateway code in this process without a network: handler 0 plays the device
// table, 5 the NAT rules, and 9 is the requester. A test calls startGateway() on the one external
// interface, sends SOAP text through call(), and then looks at the answer, at the context, or at
// what reached the two handlers. The interface record is filled by hand, so a test changes a field
// and calls updateGatewayState() to play a change of the interface.
struct Gateway : ::testing::Test {
  std::string dir;
  zl::Looper* loop = nullptr;
  // The device table [20,0] with rules in front: "setobjs" counts the
  // CMD_SETOBJs; fail() makes the next matching request answer an error.
  faketable::RuleSet rules;
  faketable::FakeTable* devices = nullptr;
  NatTable* nat = nullptr;
  // Serves two users: the service code sends through it as ctx->bus, and the tests send their own
  // requests to the device table with it.
  zl::Handler* bus = nullptr;
  upnp::UpnpContext* ctx = nullptr;
  upnp::InterfaceState* ifs = nullptr;
  // The id the device table gave the external interface. It also keys ctx->interfaces and ends the
  // UDNs and the SCPD URL of the WAN device.
  uint32_t dev = 0;

  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/upnp-igd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    setenv("OMBRELIX_ROOT", dir.c_str(), 1);
    // The same 20 starts the paths [20,0] and [20,5], which is what makes those requests local to
    // this process.
    setenv("ZL_SERVICE", "20", 1);
    loop = new zl::Looper;
    faketable::TableSpec spec;
    devices = new faketable::FakeTable(spec, &rules, nullptr);
    addRule(R"({"name": "setobjs", "path": [20, 0], "cmd": "setobj"})");
    loop->addHandler(0, devices);
    nat = new NatTable;
    loop->addHandler(5, nat);
    bus = new zl::Handler;
    loop->addHandler(9, bus);

    zl::message d;
    d.set(SYS_TO, vector<uint32_t>{20, 0});
    d.set(zl::u32_id(0x10001), 1u);
    // 0x100000005 is 2^32 + 5. The answer carries the low 32 bits, so the tests expect "5" and not
    // 4294967301.
    d.set(zl::u64_id(upnp::STAT_BYTES_SENT), uint64_t(0x100000005ull));  // wraps to 5
    d.set(zl::u64_id(upnp::STAT_BYTES_RECEIVED), uint64_t(7));
    d.set(zl::u64_id(upnp::STAT_PACKETS_SENT), uint64_t(11));
    d.set(zl::u64_id(upnp::STAT_PACKETS_RECEIVED), uint64_t(13));
    zl::message r = bus->exchangeCmd(d, CMD_ADDOBJ, 1000);
    ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    // The id comes from the reply, so the interface record below must be filled after the device
    // was added.
    dev = r.get(STD_ID, 0u);

    ctx = new upnp::UpnpContext;
    upnp::setContext(ctx);
    ctx->bus = bus;
    ctx->identity = "ID";
    ctx->running = true;
    ifs = new upnp::InterfaceState;
    ifs->hasConfig = true;
    ifs->config.type = upnp::IF_EXTERNAL;
    ifs->config.ifId = dev;
    ifs->dev = dev;
    ifs->name = "ether1";
    // Any value but 0 will do for startGateway(); with 0 it starts nothing, as the end of the tree
    // test shows.
    ifs->deviceRef = 1;
    ifs->running = true;
    ifs->address = WAN_ADDR;
    // From here on the context owns the record, so TearDown() deletes only the context.
    ctx->interfaces[dev] = ifs;
  }
  // Also runs when SetUp() stopped at a failed assertion, hence the null checks. The order
  // matters: the gateway stops while the context, the bus and the NAT handler still exist, because
  // stopping sends the removals of its rules. The handlers leave the loop before they are deleted,
  // and the loop goes last.
  void TearDown() override {
    if (ifs && ifs->gateway) upnp::stopGateway(*ifs);
    delete ctx;  // frees the interface records
    upnp::setContext(nullptr);
    if (loop) {
      loop->removeHandler(9);
      loop->removeHandler(5);
      loop->removeHandler(0);
    }
    delete bus;
    delete nat;
    delete devices;
    delete loop;
    unsetenv("ZL_SERVICE");
    unsetenv("OMBRELIX_ROOT");
    // `dir` stays empty when mkdtemp() failed, and then there is no folder to remove.
    if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
  }

  // A failed ASSERT_TRUE returns from this helper only; the calling test runs on, already marked
  // as failed. The text goes through c_str() because the rule set takes the other string type, not
  // std::string.
  void addRule(const std::string& json) {
    string error;
    ASSERT_TRUE(rules.loadText(string(json.c_str()), &error)) << error.c_str();
  }
  // Gives the running count of device changes requested since SetUp(), or 0 when no rule has the
  // name.
  unsigned setObjs() {
    faketable::Rule* r = rules.find(string("setobjs"));
    return r ? r->count : 0u;
  }

  // One SOAP call to `svc` from `client`; the answer's text.
  std::string call(upnp::UpnpService& svc, const std::string& action, const std::string& args = "",
                   uint32_t client = LAN_HOST, const char* serviceType = nullptr) {
    // A null serviceType means the service's own type, so an ordinary call always names the
    // service it is sent to.
    std::string type = serviceType ? serviceType : std::string(svc.type.c_str());
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       action + " xmlns:u=\"" + type + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
    // In UPnP this action belongs to the control namespace and not to a service type, so its
    // SOAPACTION header differs. The body is built like that of the other actions.
    bool query = action == "QueryStateVariable";
    std::string soapAction = query ? "urn:schemas-upnp-org:control-1-0#QueryStateVariable" : type + "#" + action;
    std::string text = "POST /ctl HTTP/1.1\r\nHOST: 127.0.0.1:2828\r\nCONTENT-TYPE: text/xml\r\nSOAPACTION: \"" +
                       soapAction + "\"\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    HttpMessage req;
    // The length is passed along with the data, so the text is not cut at a zero byte. The request
    // goes through the real parser, and only the socket is left out.
    upnp::parseHttpMessage(string(text.data(), unsigned(text.size())), req);
    upnp::HttpConnection conn;
    // The address the mapping actions compare with NewInternalClient and with the owner of an
    // entry.
    conn.clientAddress = client;
    conn.interface = ifs;
    HttpMessage resp;
    upnp::handleControl(resp, svc, conn, req);
    // Status line, one newline, then the body; the answer's other headers are dropped. Tests cut
    // at the first newline to get the status.
    return std::string(resp.startLine.c_str()) + "\n" + std::string(resp.body.c_str());
  }
  // Text of the first element with exactly this tag: for "errorCode" it starts 11 characters after
  // the match, nine for the name and two for the brackets. "(none)" means there is no such
  // element, so an "errorCode" of "(none)" is how the tests see that a call was not refused.
  static std::string value(const std::string& answer, const std::string& name) {
    size_t a = answer.find("<" + name + ">");
    if (a == std::string::npos) return "(none)";
    a += name.size() + 2;
    return answer.substr(a, answer.find("</" + name + ">", a) - a);
  }
  // Arguments of AddPortMapping. The internal port is always 80 and the lease 0, and the strings
  // are put in as they are, so a description with markup must come already escaped.
  static std::string mapping(const char* ext, const char* proto, const char* client, const char* enabled = "1",
                             const char* desc = "d") {
    return std::string("<NewRemoteHost></NewRemoteHost><NewExternalPort>") + ext + "</NewExternalPort><NewProtocol>" +
           proto + "</NewProtocol><NewInternalPort>80</NewInternalPort><NewInternalClient>" + client +
           "</NewInternalClient><NewEnabled>" + enabled + "</NewEnabled><NewPortMappingDescription>" + desc +
           "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
  }
  // startGateway() sets the pointers behind these two, so they may be used only while the WAN side
  // is started.
  upnp::UpnpService& common() { return *ifs->gwCommon; }
  upnp::UpnpService& ipconn() { return *ifs->gwConnection; }
};

TEST_F(Gateway, WanSideJoinsAndLeavesTheGatewayTree) {
  upnp::startGateway(*ifs);
  ASSERT_NE(nullptr, ifs->gateway);
  // The WAN device hangs under the context's gateway device and holds the connection device in
  // turn. Its position 0 follows from this fixture having a single external interface.
  ASSERT_EQ(1u, ctx->gateway.devices.size());
  const upnp::UpnpDevice& wan = ctx->gateway.devices[0];
  EXPECT_EQ(string("UUID-BELVANTI-WAN-DEVICE-ID-") + zl::str("%u", dev), wan.info.UDN);
  ASSERT_EQ(1u, wan.devices.size());
  EXPECT_EQ(string("UUID-BELVANTI-WAN-CONNECTION-DEVICE-ID-") + zl::str("%u", dev), wan.devices[0].info.UDN);
  ASSERT_EQ(1u, wan.services.size());
  EXPECT_EQ(string("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"), wan.services[0].serviceType);
  EXPECT_EQ(zl::str("/wancommonifc-%u.xml", dev), wan.services[0].SCPDURL);
  // The connection service's description is a fixed file found through its URL, while the one of
  // the common service above has the device id in its URL.
  EXPECT_EQ(string("wanipconn.xml"), ctx->staticFiles[wan.devices[0].services[0].SCPDURL]);
  // Compares addresses: the URL must lead to the very service object the interface holds, not to
  // an equal one.
  EXPECT_EQ(&common(), ctx->controlUrls[wan.services[0].controlURL]);
  EXPECT_EQ(&ipconn(), ctx->eventUrls[wan.devices[0].services[0].eventSubURL]);

  upnp::startGateway(*ifs);  // already started: nothing more
  EXPECT_EQ(1u, ctx->gateway.devices.size());

  upnp::stopGateway(*ifs);
  EXPECT_EQ(nullptr, ifs->gateway);
  EXPECT_EQ(nullptr, ifs->gwCommon);
  // Stopping must take back everything starting had entered. A URL left in either map would still
  // point to a service that is no longer there.
  EXPECT_TRUE(ctx->gateway.devices.empty());
  EXPECT_TRUE(ctx->controlUrls.empty());
  EXPECT_TRUE(ctx->eventUrls.empty());

  ifs->deviceRef = 0;  // device facts not known yet: no WAN side
  upnp::startGateway(*ifs);
  EXPECT_EQ(nullptr, ifs->gateway);
}

// A table of calls that change nothing, so the rows do not depend on each other. Two rows need a
// second look. SetConnectionType checks its argument first: PPPoE gives 402, while the one
// possible type gives 501. The entry count is 1 although no mapping was added, so the first
// mapping of a client makes it 2.
TEST_F(Gateway, ServicesAnswerTheirFixedAndComputedValues) {
  upnp::startGateway(*ifs);
  struct Case {
    bool ipConnection;
    const char* action;
    const char* args;
    const char* status;
    // Pairs of element name and expected text. Elements not listed are not compared, so a row may
    // leave out values that vary.
    std::vector<std::pair<const char*, const char*>> values;
  } cases[] = {
      {false, "GetCommonLinkProperties", "", "HTTP/1.1 200 OK",
       {{"NewWANAccessType", "Ethernet"},
        {"NewLayer1UpstreamMaxBitRate", "10000000"},
        {"NewLayer1DownstreamMaxBitRate", "10000000"},
        {"NewPhysicalLinkStatus", "Up"}}},
      {false, "GetTotalBytesSent", "", "HTTP/1.1 200 OK", {{"NewTotalBytesSent", "5"}}},
      {false, "GetTotalBytesReceived", "", "HTTP/1.1 200 OK", {{"NewTotalBytesReceived", "7"}}},
      {false, "GetTotalPacketsSent", "", "HTTP/1.1 200 OK", {{"NewTotalPacketsSent", "11"}}},
      {false, "GetTotalPacketsReceived", "", "HTTP/1.1 200 OK", {{"NewTotalPacketsReceived", "13"}}},
      {false, "X_GetICSStatistics", "", "HTTP/1.1 200 OK",
       {{"TotalBytesSent", "5"}, {"TotalBytesReceived", "7"}, {"TotalPacketsSent", "11"},
        {"TotalPacketsReceived", "13"}, {"Layer1DownstreamMaxBitRate", "10000000"}}},
      {true, "GetStatusInfo", "", "HTTP/1.1 200 OK",
       {{"NewConnectionStatus", "Connected"}, {"NewLastConnectionError", "ERROR_NONE"}}},
      {true, "GetConnectionTypeInfo", "", "HTTP/1.1 200 OK",
       {{"NewConnectionType", "IP_Routed"}, {"NewPossibleConnectionTypes", "IP_Routed"}}},
      {true, "GetNATRSIPStatus", "", "HTTP/1.1 200 OK", {{"NewRSIPAvailable", "0"}, {"NewNATEnabled", "1"}}},
      {true, "GetExternalIPAddress", "", "HTTP/1.1 200 OK", {{"NewExternalIPAddress", "127.0.0.1"}}},
      {true, "SetConnectionType", "<NewConnectionType>IP_Routed</NewConnectionType>",
       "HTTP/1.1 500 Internal Server Error", {{"errorCode", "501"}}},
      {true, "SetConnectionType", "<NewConnectionType>PPPoE</NewConnectionType>",
       "HTTP/1.1 500 Internal Server Error", {{"errorCode", "402"}}},
      {true, "QueryStateVariable", "<varName>PortMappingProtocol</varName>", "HTTP/1.1 500 Internal Server Error",
       {{"errorCode", "404"}}},
      {true, "QueryStateVariable", "<varName>PortMappingNumberOfEntries</varName>", "HTTP/1.1 200 OK",
       {{"return", "1"}}},
      // Without allowExternalDisable the interface cannot be switched.
      {true, "ForceTermination", "", "HTTP/1.1 500 Internal Server Error", {{"errorCode", "501"}}},
  };
  // The status line is compared whole, and the full answer is printed with a mismatch.
  for (const Case& c : cases) {
    std::string a = call(c.ipConnection ? ipconn() : common(), c.action, c.args);
    EXPECT_EQ(c.status, a.substr(0, a.find('\n'))) << c.action << "\n" << a;
    for (const auto& v : c.values) EXPECT_EQ(v.second, value(a, v.first)) << c.action << " " << v.first;
  }
  // None of the calls above may reach the device table as a change, the refused ForceTermination
  // included.
  EXPECT_EQ(0u, setObjs());
  // The uptime is the last of the six statistics.
  std::string ics = call(common(), "X_GetICSStatistics");
  EXPECT_NE("(none)", value(ics, "Uptime"));
  // The value of the uptime is not known in advance, so only its presence and its place after the
  // last bit rate are checked.
  EXPECT_LT(ics.find("<Layer1DownstreamMaxBitRate>"), ics.find("<Uptime>"));
}

TEST_F(Gateway, FailedCounterRequestAnswersActionFailedNotZero) {
  upnp::startGateway(*ifs);
  // The rule is loaded again for each action because its "fail": 1 is used up by one request.
  for (const char* action : {"GetTotalBytesSent", "GetTotalPacketsReceived", "X_GetICSStatistics"}) {
    // The statistics request is the CMD_GETOBJ with STD_FLAGS 2.
    addRule(R"({"name": "stats", "path": [20, 0], "cmd": "getobj", "match": {"u32:0xfe000c": 2}, "fail": 1})");
    std::string a = call(common(), action);
    EXPECT_EQ("501", value(a, "errorCode")) << action << "\n" << a;
    // A counter that could not be read must not look like a real zero, so no element of the answer
    // may hold just "0".
    EXPECT_EQ(std::string::npos, a.find(">0<")) << action;
  }
}

TEST_F(Gateway, ExternalInterfaceCanBeSwitchedWhenAllowed) {
  // The switch is off by default: the table test gets 501 for the same ForceTermination.
  ctx->settings.allowExternalDisable = true;
  upnp::startGateway(*ifs);
  std::string a = call(ipconn(), "ForceTermination");
  EXPECT_EQ(0u, a.find("HTTP/1.1 200")) << a;
  EXPECT_EQ("Disconnected", value(call(ipconn(), "GetStatusInfo"), "NewConnectionStatus"));
  // One query used twice, to see in the device table itself that the switch arrived and not only
  // in the gateway's answer.
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>{20, 0});
  q.set(STD_ID, dev);
  // The fallback is the opposite of what is expected, here and in the second read below, so a
  // reply without the field fails the test.
  EXPECT_TRUE(bus->exchangeCmd(q, CMD_GETOBJ, 1000).get(STD_DISABLED, false));

  a = call(ipconn(), "RequestConnection");
  EXPECT_EQ(0u, a.find("HTTP/1.1 200")) << a;
  // The answer is "Connecting" and not "Connected", as the test has reported no new state of the
  // interface since the switch.
  EXPECT_EQ("Connecting", value(call(ipconn(), "GetStatusInfo"), "NewConnectionStatus"));
  EXPECT_FALSE(bus->exchangeCmd(q, CMD_GETOBJ, 1000).get(STD_DISABLED, true));

  // A refused switch answers 501 and leaves the status.
  addRule(R"({"name": "refuse-set", "path": [20, 0], "cmd": "setobj", "fail": 1})");
  // The rule refuses one change only. The next line shows that the status moves only after the
  // device table accepted the change.
  EXPECT_EQ("501", value(call(ipconn(), "ForceTermination"), "errorCode"));
  EXPECT_EQ("Connecting", value(call(ipconn(), "GetStatusInfo"), "NewConnectionStatus"));

  // The interface's own facts drive the status.
  ifs->disabled = true;
  // The gateway does not watch the record, so every change of a field needs this call. A disabled
  // interface gives "Disconnected"; one that is enabled but not running gives "Connecting".
  upnp::updateGatewayState(*ifs);
  EXPECT_EQ("Disconnected", value(call(ipconn(), "GetStatusInfo"), "NewConnectionStatus"));
  ifs->disabled = false;
  ifs->running = false;
  upnp::updateGatewayState(*ifs);
  EXPECT_EQ("Connecting", value(call(ipconn(), "GetStatusInfo"), "NewConnectionStatus"));
}

TEST_F(Gateway, AddressChangeRewritesTheRulesAndZeroKeepsTheOldOne) {
  upnp::startGateway(*ifs);
  std::string a = call(ipconn(), "AddPortMapping", mapping("24000", "TCP", "192.168.88.20"));
  ASSERT_EQ(0u, a.find("HTTP/1.1 200")) << a;
  ASSERT_EQ(1u, nat->rules.size());
  // The stored rule holds the address in network byte order. This is the value before the change,
  // to compare with the rewrite below.
  EXPECT_EQ(WAN_ADDR, ntohl(nat->rules.begin()->second.getIPAddr(zl::be32_id(52)).addr));
  EXPECT_EQ("2", value(call(ipconn(), "QueryStateVariable", "<varName>PortMappingNumberOfEntries</varName>"),
                       "return"));

  ifs->address = 0xcb007105;  // 203.0.113.5
  upnp::updateGatewayState(*ifs);
  // The answer has the new address at once, without waiting for the rule to be rewritten.
  EXPECT_EQ("203.0.113.5", value(call(ipconn(), "GetExternalIPAddress"), "NewExternalIPAddress"));
  // The one-way rewrite reaches [20,5] on a later pass of the loop.
  for (int i = 0; i < 50 && nat->sets.empty(); ++i) loop->runner().runOnce(10);
  // The wait above ends after 50 passes, so a rewrite that never comes fails here and does not
  // hang the test. One rule must give exactly one rewrite.
  ASSERT_EQ(1u, nat->sets.size());
  EXPECT_EQ(0xcb007105u, ntohl(nat->sets[0].getIPAddr(zl::be32_id(52)).addr));
  // Both address fields must move together, or the rule would still name the old address in one of
  // them.
  EXPECT_EQ(0xcb007105u, ntohl(nat->sets[0].getIPAddr(zl::be32_id(53)).addr));

  // An interface that has lost its address reports 0. The last known address stays in the answer,
  // so clients are not told 0.0.0.0.
  ifs->address = 0;
  upnp::updateGatewayState(*ifs);
  EXPECT_EQ("203.0.113.5", value(call(ipconn(), "GetExternalIPAddress"), "NewExternalIPAddress"));
}

TEST_F(Gateway, MappingsAreOnlyForTheRequesterItself) {
  upnp::startGateway(*ifs);
  struct Case {
    const char* what;
    std::string args;
    uint32_t client;
    const char* code;
  } cases[] = {
      {"another host", mapping("24001", "TCP", "192.168.88.21"), LAN_HOST, "606"},
      {"a host name", mapping("24001", "TCP", "printer.lan"), LAN_HOST, "402"},
      {"own address", mapping("24001", "TCP", "192.168.88.20"), LAN_HOST, "(none)"},
      {"taken by another client", mapping("24001", "TCP", "192.168.88.21"), LAN_HOST + 1, "718"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, value(call(ipconn(), "AddPortMapping", c.args, c.client), "errorCode")) << c.what;
  // An entry is named by remote host, external port and protocol; the internal client is not part
  // of the key.
  std::string key = "<NewRemoteHost></NewRemoteHost><NewExternalPort>24001</NewExternalPort><NewProtocol>TCP</NewProtocol>";
  // The stranger tries first, while the entry still exists. After the owner's delete the refusal
  // would prove nothing.
  EXPECT_EQ("606", value(call(ipconn(), "DeletePortMapping", key, LAN_HOST + 1), "errorCode"));
  EXPECT_EQ("(none)", value(call(ipconn(), "DeletePortMapping", key, LAN_HOST), "errorCode"));
  EXPECT_TRUE(nat->rules.empty());
}

TEST_F(Gateway, RulesWhoseRemovalFailsAtStopAreRetried) {
  upnp::startGateway(*ifs);
  ASSERT_EQ("(none)", value(call(ipconn(), "AddPortMapping", mapping("24010", "TCP", "192.168.88.20")), "errorCode"));
  ASSERT_EQ("(none)", value(call(ipconn(), "AddPortMapping", mapping("24011", "UDP", "192.168.88.20")), "errorCode"));
  ASSERT_EQ(2u, nat->rules.size());
  // Set only now, so that both rules are really in the table before their removals start to fail.
  nat->failRemoves = true;
  upnp::stopGateway(*ifs);
  EXPECT_EQ(2u, nat->rules.size());
  // Belongs to the context and not to the gateway, so it can still hold the two removals after the
  // gateway is gone.
  upnp::NatCleanup& cleanup = upnp::natCleanup(*ctx);
  EXPECT_EQ(2u, cleanup.pending().size());
  nat->failRemoves = false;
  // Called by hand, so the test waits for no timer. The requests are answered inline, and the
  // results can be checked right after.
  cleanup.retry();
  EXPECT_TRUE(cleanup.pending().empty());
  EXPECT_TRUE(nat->rules.empty());
}

// A subscriber of WANIPConnection gets the initial event and then one event
// per change: the new external address and the entry count of a mapping.
TEST_F(Gateway, SubscribersGetAddressAndEntryCountEvents) {
  upnp::startGateway(*ifs);
  int lis = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7f000001);
  // getsockname() reads this as the size of the buffer, so it must be set before the call. bind()
  // was given port 0, and the call fills in the port the system chose.
  socklen_t len = sizeof sa;
  ASSERT_EQ(0, bind(lis, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, listen(lis, 8));
  ASSERT_EQ(0, getsockname(lis, reinterpret_cast<sockaddr*>(&sa), &len));
  // The service runs in this same thread. An accept() that blocked would stop the loop that has to
  // make the connection.
  fcntl(lis, F_SETFL, O_NONBLOCK);
  std::string text = "SUBSCRIBE /evt HTTP/1.1\r\nHOST: 127.0.0.1:2828\r\nNT: upnp:event\r\nCALLBACK: <http://127.0.0.1:" +
                     std::to_string(ntohs(sa.sin_port)) + "/cb>\r\nTIMEOUT: Second-1800\r\n\r\n";
  HttpMessage req, resp;
  upnp::parseHttpMessage(string(text.data(), unsigned(text.size())), req);
  upnp::HttpConnection conn;
  conn.clientAddress = 0x7f000001;
  conn.interface = ifs;
  upnp::handleSubscribe(resp, ipconn(), conn, req);
  ASSERT_EQ(string("HTTP/1.1 200 OK"), resp.startLine);
  // No connection writes the answer here, so the test itself runs what the handler left to be done
  // afterwards.
  if (conn.afterResponse) conn.afterResponse(true);  // the answer is written

  // Accepts one NOTIFY, answers 200 and returns its text.
  auto nextEvent = [&]() {
    // Stays empty when 300 passes bring no connection, and then the searches in the result fail.
    std::string got;
    for (int i = 0; i < 300; ++i) {
      loop->runner().runOnce(10);
      int c = accept(lis, nullptr, nullptr);
      if (c < 0) continue;
      // Reading may block, since the notification is on its way by now; the timeout of two seconds
      // bounds each read.
      fcntl(c, F_SETFL, 0);
      timeval tv = {2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[8192];
      for (;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        size_t h = got.find("\r\n\r\n");
        size_t cl = got.find("CONTENT-LENGTH: ");
        // Complete when the body has arrived too: headers ending at 200 with a length of 300 need
        // 200 + 4 + 300 = 504 bytes. The 16 is the size of "CONTENT-LENGTH: ".
        if (h != std::string::npos && cl != std::string::npos &&
            got.size() >= h + 4 + size_t(atoi(got.c_str() + cl + 16)))
          break;
      }
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      // Without the -1 the string's closing zero byte would be sent as well.
      if (write(c, ok, sizeof ok - 1) < 0) perror("write");
      close(c);
      // Lets the service read the answer and finish this event before the test causes the next
      // one.
      for (int j = 0; j < 5; ++j) loop->runner().runOnce(5);
      return got;
    }
    return got;
  };
  std::string initial = nextEvent();
  EXPECT_NE(std::string::npos, initial.find("SEQ: 0")) << initial;
  EXPECT_NE(std::string::npos, initial.find("<ExternalIPAddress>127.0.0.1</ExternalIPAddress>")) << initial;
  EXPECT_NE(std::string::npos, initial.find("<PortMappingNumberOfEntries>1</PortMappingNumberOfEntries>")) << initial;
  EXPECT_NE(std::string::npos, initial.find("<ConnectionStatus>Connected</ConnectionStatus>")) << initial;

  ifs->address = 0xcb007105;
  upnp::updateGatewayState(*ifs);
  std::string changed = nextEvent();
  EXPECT_NE(std::string::npos, changed.find("SEQ: 1")) << changed;
  EXPECT_NE(std::string::npos, changed.find("<ExternalIPAddress>203.0.113.5</ExternalIPAddress>")) << changed;
  // An event carries only what changed, unlike the initial one, which has the full state.
  EXPECT_EQ(std::string::npos, changed.find("ConnectionStatus")) << changed;

  ASSERT_EQ("(none)", value(call(ipconn(), "AddPortMapping", mapping("24020", "UDP", "192.168.88.20")), "errorCode"));
  std::string count = nextEvent();
  EXPECT_NE(std::string::npos, count.find("<PortMappingNumberOfEntries>2</PortMappingNumberOfEntries>")) << count;
  close(lis);
}

}  // namespace
