// The gateway with real control points: miniupnpc's upnpc and its Python
// module in the LAN namespace against the program, the network service
// netstub serving the router namespace's interfaces and addresses and
// putting each NAT rule [20,5] into its own nft table there, so mappings
// made with upnpc carry TCP and UDP from the WAN namespace to the LAN host,
// and stop doing so once they are deleted or the WAN side stops; upnpc -s
// reports the address of the WAN interface as netstub lists it.
#include "services/upnp/tests/upnp_env.h"

namespace {

using upnptest::countOf;
using upnptest::kLanHost;
using upnptest::kRouterWan;
using upnptest::waitFor;
using upnptest::writeText;

// The scripts run under this interpreter, so the miniupnpc module has to be installed for it.
const char* const kPython = "/usr/bin/python3";

class PortmapPeer : public upnptest::UpnpEnv {
 protected:
  void SetUp() override {
    UpnpEnv::SetUp();
    // A fatal failure or a skip inside the base SetUp returns from that function alone, so it has
    // to be checked here before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    if (netns::findProgram("upnpc").empty()) GTEST_SKIP() << "upnpc (miniupnpc) not installed";
  }
  // Starts the standard set-up and waits for the WAN side.
  void startGateway() {
    startStandard();
    if (HasFatalFailure()) return;
    // Mappings need the WAN side, so no call is made before the log shows that it has started.
    ASSERT_TRUE(router_.waitLog("start ext: ether1")) << router_.log();
  }
  // The -u option hands upnpc the description URL, so it does not depend on SSDP discovery. The
  // exit code is stored if rc is given.
  std::string upnpc(const std::vector<std::string>& args, int* rc = nullptr) {
    std::vector<std::string> argv = {netns::findProgram("upnpc"), "-u", url("/gateway_description.xml")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lan_.output(argv, rc);
  }
  // Runs a Python script in the LAN namespace with the description URL as
  // its argument; its output.
  std::string python(const std::string& ns, const std::string& script, upnptest::Netns& where) {
    // ns merely names the script file; the namespace it runs in is the one passed as where.
    std::string path = dir_ + "/" + ns + ".py";
    writeText(path, script);
    return where.output({kPython, path, url("/gateway_description.xml")});
  }
  // The rules as the [20,5] service lists them, which is a separate view from the nft table read
  // in the traffic test.
  std::string natRules() { return router_.zcon({"20,5", "getall"}); }
};

// Each step prints "name: result" where result is the answer or the error
// text miniupnpc reports for the UPnP error code.
const char* const kScript = R"PY(
import sys, miniupnpc
u = miniupnpc.UPnP()
u.selectigd(sys.argv[1])
def step(name, f):
    try:
        r = f()
        print("%s: %r" % (name, r))
    except Exception as e:
        print("%s: error %s" % (name, e))
lan = "10.77.0.2"
def count():
    n = 0
    while u.getgenericportmapping(n) is not None:
        n += 1
    return n
step("count0", count)
step("dummy", lambda: u.getgenericportmapping(0))
step("past", lambda: u.getgenericportmapping(1))
step("lease", lambda: u.addportmapping(5000, "TCP", lan, 80, "x", "", 3600))
step("other", lambda: u.addportmapping(5001, "TCP", "10.77.0.9", 80, "x", ""))
step("add", lambda: u.addportmapping(5002, "UDP", lan, 81, "first", ""))
step("add2", lambda: u.addportmapping(5003, "TCP", lan, 82, "cam", "10.78.0.2"))
step("count2", count)
step("first", lambda: u.getgenericportmapping(1))
step("second", lambda: u.getgenericportmapping(2))
step("end", lambda: u.getgenericportmapping(3))
step("specific", lambda: u.getspecificportmapping(5003, "TCP", "10.78.0.2"))
step("specificAny", lambda: u.getspecificportmapping(5003, "TCP"))
step("delNone", lambda: u.deleteportmapping(5999, "TCP"))
step("busy", lambda: u.addportmapping(2828, "TCP", lan, 80, "x", ""))
step("del", lambda: u.deleteportmapping(5002, "UDP"))
step("count1", count)
)PY";

TEST_F(PortmapPeer, MiniupnpcSeesTheCodesThePlaceholderAndTheCounts) {
  startGateway();
  // An ASSERT in startGateway() leaves that helper but not the test, so each caller checks for
  // itself.
  if (HasFatalFailure()) return;
  std::string out = python("codes", kScript, lan_);
  // Returns the text behind "name: " on its own line. The newline in front and the colon behind
  // make the match exact, so "del" does not find "delNone"; the very first line has no newline
  // before it and is matched at position 0.
  auto line = [&](const std::string& name) {
    size_t at = out.find("\n" + name + ": ");
    if (at == std::string::npos && out.compare(0, name.size() + 2, name + ": ") == 0) at = 0;
    else if (at != std::string::npos) at += 1;
    if (at == std::string::npos) return std::string("(missing)");
    at += name.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
  };
  // A table without mappings still lists one entry, the placeholder at index 0, so real mappings
  // start at index 1.
  EXPECT_EQ("1", line("count0")) << out;
  EXPECT_NE(std::string::npos, line("dummy").find("Dummy inactive rule for windows to work")) << out;
  EXPECT_EQ("None", line("past")) << out;  // 713 reads as the end of the list
  EXPECT_EQ("error OnlyPermanentLeasesSupported", line("lease")) << out;
  EXPECT_NE(std::string::npos, line("other").find("error")) << out;  // 606
  EXPECT_EQ("True", line("add")) << out;
  EXPECT_EQ("True", line("add2")) << out;
  // The placeholder and the two accepted mappings; the refused "lease" and "other" left nothing
  // behind.
  EXPECT_EQ("3", line("count2")) << out;
  EXPECT_NE(std::string::npos, line("first").find("(5002, 'UDP', ('10.77.0.2', 81), 'first'")) << out;
  EXPECT_NE(std::string::npos, line("second").find("(5003, 'TCP', ('10.77.0.2', 82), 'cam', '1', '10.78.0.2', 0)"))
      << out;
  EXPECT_EQ("None", line("end")) << out;
  EXPECT_NE(std::string::npos, line("specific").find("('10.77.0.2', 82, 'cam', True, 0)")) << out;
  EXPECT_EQ("None", line("specificAny")) << out;  // 714
  EXPECT_EQ("error NoSuchEntryInArray", line("delNone")) << out;
  // 2828 is the port the gateway's own HTTP server uses, so it cannot be mapped.
  EXPECT_EQ(0u, line("busy").find("error")) << out;  // 729, which miniupnpc has no text for
  EXPECT_EQ("True", line("del")) << out;
  // Placeholder and "cam" remain after one deletion.
  EXPECT_EQ("2", line("count1")) << out;
  // The rule's comment carries the client address and the description given with the mapping.
  EXPECT_NE(std::string::npos, natRules().find("upnp 10.77.0.2: cam")) << natRules();
}

// Raw SOAP from two LAN addresses for what miniupnpc does not show: the
// exact codes 716, 606, 402, 718 and 729, the entry count variable, and a
// description holding markup, which comes back escaped in a well-formed answer.
TEST_F(PortmapPeer, RawCallsAnswerTheirUpnpErrors) {
  // A second address on the LAN interface lets curl act as another client, since the gateway ties
  // a mapping to the address that asks.
  ASSERT_TRUE(lan_.in({netns::findProgram("ip"), "addr", "add", "10.77.0.3/24", "dev", "ulan1"}));
  startGateway();
  if (HasFatalFailure()) return;
  std::string desc = curl({url("/gateway_description.xml")});
  // Each service has its own controlURL, so the search starts at the wanted serviceType and takes
  // the next one. The URL is read from the description because it may hold a random segment. 12 is
  // the length of "<controlURL>".
  size_t at = desc.find("<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>");
  ASSERT_NE(std::string::npos, at) << desc;
  size_t c = desc.find("<controlURL>", at) + 12;
  std::string control = desc.substr(c, desc.find("</controlURL>", c) - c);
  const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  // Sends one action from the given source address. The SOAPAction header is made from the service
  // type and action unless the caller passes another, as QueryStateVariable needs with its own
  // namespace.
  auto soap = [&](const std::string& from, const std::string& action, const std::string& args,
                  const std::string& soapAction = "") {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action + " xmlns:u=\"" + type +
        "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
    return curl({"--interface", from, "-H", "Content-Type: text/xml", "-H",
                 "SOAPAction: \"" + (soapAction.empty() ? type + "#" + action : soapAction) + "\"", "--data-binary",
                 body, url(control)});
  };
  // Takes the three digits behind the 11 characters of "<errorCode>"; an answer without that tag
  // counts as "ok".
  auto code = [](const std::string& out) {
    size_t e = out.find("<errorCode>");
    return e == std::string::npos ? std::string("ok") : out.substr(e + 11, 3);
  };
  // Fills in the arguments that stay the same, with an empty remote host and lease 0; the
  // description is put in as it is, so markup has to be escaped by the caller.
  auto mapping = [](const std::string& ext, const std::string& client, const std::string& description = "d") {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + ext +
           "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>80</NewInternalPort><NewInternalClient>" +
           client + "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + description +
           "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
  };
  const std::string key6000 =
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>6000</NewExternalPort><NewProtocol>TCP</NewProtocol>";
  struct Case {
    const char *from, *action;
    std::string args;
    const char* code;
  } cases[] = {
      {"10.77.0.2", "AddPortMapping", mapping("", "10.77.0.2"), "716"},
      {"10.77.0.2", "AddPortMapping", mapping("6000", "10.77.0.9"), "606"},
      {"10.77.0.2", "AddPortMapping", mapping("6000", "lanhost"), "402"},
      {"10.77.0.2", "AddPortMapping", mapping("6000", "0.0.0.0"), "606"},
      {"10.77.0.2", "AddPortMapping", mapping("70000", "10.77.0.2"), "402"},
      {"10.77.0.2", "AddPortMapping", mapping("6000", "10.77.0.2", "&lt;/NewPortMappingDescription&gt;&lt;x&gt;&amp;"),
       "ok"},
      {"10.77.0.3", "AddPortMapping", mapping("6000", "10.77.0.3"), "718"},
      {"10.77.0.3", "DeletePortMapping", key6000, "606"},
      {"10.77.0.2", "AddPortMapping", mapping("2828", "10.77.0.2"), "729"},
      {"10.77.0.2", "GetGenericPortMappingEntry", "<NewPortMappingIndex>2</NewPortMappingIndex>", "713"},
      {"10.77.0.2", "GetGenericPortMappingEntry", "<NewPortMappingIndex>-1</NewPortMappingIndex>", "402"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.code, code(soap(k.from, k.action, k.args))) << k.from << " " << k.action << " " << k.args;

  // The description was sent escaped once, so its value is real markup; the answer has to escape
  // it again.
  std::string entry = soap("10.77.0.2", "GetGenericPortMappingEntry", "<NewPortMappingIndex>1</NewPortMappingIndex>");
  EXPECT_NE(std::string::npos,
            entry.find("<NewPortMappingDescription>&lt;/NewPortMappingDescription&gt;&lt;x&gt;&amp;</NewPortMappingDescription>"))
      << entry;
  upnptest::writeText(dir_ + "/entry.xml", entry);
  // xmllint parses the answer without printing it and fails if the description broke the XML.
  EXPECT_TRUE(netns::runWait({netns::findProgram("xmllint"), "--noout", dir_ + "/entry.xml"})) << entry;
  std::string count = soap("10.77.0.2", "QueryStateVariable", "<varName>PortMappingNumberOfEntries</varName>",
                           "urn:schemas-upnp-org:control-1-0#QueryStateVariable");
  // The variable counts the placeholder as well as the one mapping.
  EXPECT_NE(std::string::npos, count.find("<return>2</return>")) << count;
  // The owner can delete what the other address could not.
  EXPECT_EQ("ok", code(soap("10.77.0.2", "DeletePortMapping", key6000)));
}

TEST_F(PortmapPeer, MappingsForwardRealTrafficUntilDeletedOrTheWanSideStops) {
  // Without forwarding the kernel would drop the translated packets instead of passing them from
  // the WAN to the LAN.
  ASSERT_TRUE(netns::runWait({"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
  // The LAN host has to send its replies back through the router, where the address translation is
  // undone; without a route to the WAN they would not leave.
  ASSERT_TRUE(lan_.in({netns::findProgram("ip"), "route", "add", "default", "via", upnptest::kRouterLan}));
  startGateway();
  if (HasFatalFailure()) return;

  // The LAN host answers on TCP 8080 and UDP 9090.
  const char* server = R"PY(
import socket, threading
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("0.0.0.0", 8080)); t.listen(8)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", 9090))
def udp():
    while True:
        d, a = u.recvfrom(100); u.sendto(b"udp:" + d, a)
threading.Thread(target=udp, daemon=True).start()
while True:
    c, a = t.accept(); c.sendall(b"tcp:" + c.recv(100)); c.close()
)PY";
  writeText(dir_ + "/server.py", server);
  // Runs in the background for the rest of the test. Its "tcp:" and "udp:" prefixes show that the
  // answer came from the LAN host.
  netns::Process srv = lan_.run({kPython, dir_ + "/server.py"}, dir_ + "/server.log");
  // Connects to the router's WAN address and prints either the answer or "failed", so a closed
  // port shows as different text within about a second.
  const char* client = R"PY(
import socket, sys
proto, port = sys.argv[1], int(sys.argv[2])
try:
    if proto == "tcp":
        s = socket.create_connection(("10.78.0.1", port), timeout=1); s.sendall(b"hi"); print(s.recv(100).decode())
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1)
        s.sendto(b"hi", ("10.78.0.1", port)); print(s.recvfrom(100)[0].decode())
except Exception as e:
    print("failed", e)
)PY";
  writeText(dir_ + "/client.py", client);
  auto reach = [&](const char* proto, const char* port) {
    return wan_.output({kPython, dir_ + "/client.py", proto, port});
  };

  // Starts at -1 so that a value never filled in cannot pass for success.
  int rc = -1;
  // The internal port comes first and the external one second: 18080 outside leads to 8080 on the
  // LAN host. The two differ, so traffic that arrives must have been translated.
  std::string out = upnpc({"-a", kLanHost, "8080", "18080", "TCP"}, &rc);
  ASSERT_EQ(0, rc) << out << router_.log();
  out = upnpc({"-a", kLanHost, "9090", "19090", "UDP"}, &rc);
  ASSERT_EQ(0, rc) << out << router_.log();
  // Polled, because both the rule and the LAN server may need a moment before the first connection
  // succeeds.
  EXPECT_TRUE(waitFor([&] { return reach("tcp", "18080") == "tcp:hi\n"; }, 10000)) << reach("tcp", "18080");
  EXPECT_TRUE(waitFor([&] { return reach("udp", "19090") == "udp:hi\n"; }, 10000)) << reach("udp", "19090");

  std::string list = upnpc({"-l"});
  EXPECT_NE(std::string::npos, list.find("18080->10.77.0.2:8080")) << list;
  EXPECT_NE(std::string::npos, list.find("19090->10.77.0.2:9090")) << list;
  std::string status = upnpc({"-s"});
  EXPECT_NE(std::string::npos, status.find(std::string("ExternalIPAddress = ") + kRouterWan)) << status;
  EXPECT_NE(std::string::npos, status.find("Connected")) << status;

  // Deleted: the rule goes from the firewall and the port stops forwarding.
  out = upnpc({"-d", "18080", "TCP"}, &rc);
  ASSERT_EQ(0, rc) << out;
  std::string nft = netns::findProgram("nft");
  // Lists the chain through a shell so that its output, error text included, lands in a file that
  // can be read back and shown on failure.
  auto nftRules = [&] {
    std::string r = dir_ + "/nft.out";
    netns::runWait({"/bin/sh", "-c", nft + " -a list chain ip " + upnptest::kNatTable + " dstnat > " + r + " 2>&1"});
    return upnptest::readText(r);
  };
  // Two rules stood here, one per mapping; exactly one may be left.
  EXPECT_EQ(1u, countOf(nftRules(), "dnat to")) << nftRules();
  EXPECT_NE("tcp:hi\n", reach("tcp", "18080"));
  // The other mapping must go on working, so the deletion took out its own rule alone.
  EXPECT_EQ("udp:hi\n", reach("udp", "19090"));

  // The WAN side stops (its interface config is removed): no rule is left.
  ASSERT_TRUE(router_.zconOk({"162,0", "remove", "STD_ID=" + std::to_string(wanCfg_)})) << router_.log();
  ASSERT_TRUE(router_.waitLog("stop ext: ether1")) << router_.log();
  // Polled after the log line, since the table may be emptied a little later.
  EXPECT_TRUE(waitFor([&] { return countOf(nftRules(), "dnat to") == 0; })) << nftRules();
  // The service's own list must be empty too, so no rule is left on record after it has left the
  // firewall.
  EXPECT_EQ(std::string::npos, natRules().find("STD_ID")) << natRules();
  EXPECT_NE("udp:hi\n", reach("udp", "19090"));
}

}  // namespace
