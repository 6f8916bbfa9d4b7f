// The program's SSDP side end to end: the real `upnp` on the router with
// the scripted stand-ins, control points in the LAN namespace.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "services/upnp/tests/ssdp_peer.h"
#include "services/upnp/tests/upnp_env.h"

namespace {

using namespace ssdptest;
using upnptest::kLanHost;
using upnptest::kRouterLan;
using upnptest::readText;
using upnptest::waitFor;
using upnptest::writeText;

// Every USN a description announces: per device (deviceType, then its UDN,
// then its services, then its embedded devices) "uuid:U", "uuid:U::type"
// and "uuid:U::serviceType"; the root also "uuid:U::upnp:rootdevice".
std::set<std::string> usnsOfDescription(const std::string& xml) {
  std::set<std::string> usns;
  std::string pendingType, udn;
  auto next = [&](size_t from, const char* tag, std::string& value) {
    std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    size_t a = xml.find(open, from);
    if (a == std::string::npos) return std::string::npos;
    size_t b = xml.find(close, a);
    if (b == std::string::npos) return std::string::npos;
    value = xml.substr(a + open.size(), b - a - open.size());
    return a;
  };
  size_t pos = 0;
  for (;;) {
    std::string dt, u, st;
    size_t a = next(pos, "deviceType", dt), b = next(pos, "UDN", u), c = next(pos, "serviceType", st);
    size_t first = std::min(a, std::min(b, c));
    if (first == std::string::npos) break;
    if (first == a) {
      pendingType = dt;
    } else if (first == b) {
      udn = u;  // "uuid:..."
      if (usns.empty()) usns.insert(udn + "::upnp:rootdevice");
      usns.insert(udn);
      usns.insert(udn + "::urn:" + pendingType.substr(pendingType.rfind("urn:", 0) == 0 ? 4 : 0));
    } else {
      usns.insert(udn + "::" + st);
    }
    pos = first + 1;
  }
  return usns;
}

class SsdpProgram : public upnptest::UpnpEnv {
 protected:
  // A listener on the group in the LAN namespace, writing what it hears.
  netns::Process listen() {
    writeText(dir_ + "/client.py", kClient);
    std::string ready = dir_ + "/ready";
    writeText(dir_ + "/listen.json", "{\"mode\":\"listen\",\"src\":\"" + std::string(kLanHost) +
                                         "\",\"expect\":0,\"seconds\":60,\"out\":" + jsonText(heard()) +
                                         ",\"ready\":" + jsonText(ready) + "}");
    netns::Process p = lan_.run({netns::findProgram("python3"), dir_ + "/client.py", dir_ + "/listen.json"},
                                dir_ + "/listen.log");
    EXPECT_TRUE(waitFor([&] { return !readText(ready).empty(); }, 10000)) << readText(dir_ + "/listen.log");
    return p;
  }
  std::string heard() const { return dir_ + "/heard"; }
  // USN -> NTS of the NOTIFYs heard so far with that NTS.
  std::set<std::string> heardUsns(const std::string& nts) {
    std::set<std::string> out;
    for (const std::string& d : jsonLines(readText(heard()))) {
      auto h = headersOf(d);
      if (h[""] == "NOTIFY * HTTP/1.1" && h["NTS"] == nts) out.insert(h["USN"]);
    }
    return out;
  }
};

TEST_F(SsdpProgram, AnnouncesDiscoversAndSaysByebyeAtStop) {
  netns::Process listener = listen();
  startStandard();
  if (HasFatalFailure()) return;
  // The gateway device is there once the external side has started.
  ASSERT_TRUE(router_.waitLog("start ext: ether1")) << router_.log();
  std::string desc = curl({url("/gateway_description.xml")});
  std::set<std::string> usns = usnsOfDescription(desc);
  ASSERT_GE(usns.size(), 6u) << desc;

  // The alive burst at start names every device and service.
  EXPECT_TRUE(waitFor([&] { return heardUsns("ssdp:alive") == usns; }, 10000))
      << "heard: " << readText(heard());

  // gssdp-discover finds the root device, every embedded device and every
  // service, each with the gateway's description as its location.
  std::string tool = netns::findProgram("gssdp-discover");
  if (!tool.empty()) {
    std::string out = lan_.output({tool, "-i", "ulan1", "-n", "3"});
    for (const std::string& usn : usns) EXPECT_NE(std::string::npos, out.find("USN:      " + usn + "\n")) << usn << "\n" << out;
    EXPECT_EQ(usns.size(), upnptest::countOf(out, "Location: http://10.77.0.1:2828/gateway_description.xml"))
        << out;
  }

  // Switching the service off stops the LAN side: one byebye per entry.
  ASSERT_TRUE(router_.zconOk({"162,0", "set", "bool:1=false"})) << router_.log();
  EXPECT_TRUE(waitFor([&] { return heardUsns("ssdp:byebye") == usns; }, 10000))
      << "heard: " << readText(heard()) << "\nlog: " << router_.log();
}

TEST_F(SsdpProgram, BenchmarkSettingLiftsOnlyTheRateLimit) {
  // With the benchmark-only setting every one of 30 back-to-back searches
  // is answered; without it the sender's burst ends at 20 (ssdp_peer_test).
  startStandard({{"UPNP_BENCH_NO_SEARCH_LIMIT", "1"}});
  writeText(dir_ + "/client.py", kClient);
  std::string out = dir_ + "/search.json";
  writeText(dir_ + "/search.cfg", "{\"mode\":\"search\",\"out\":" + jsonText(out) + ",\"probe\":\"" +
                                      std::string(kLanHost) + "\",\"probeText\":" +
                                      jsonText(search("upnp:rootdevice")) + ",\"cases\":[{\"src\":\"" +
                                      std::string(kLanHost) + "\",\"count\":30,\"text\":" +
                                      jsonText(search("upnp:rootdevice")) + "}]}");
  int rc = -1;
  lan_.output({netns::findProgram("python3"), dir_ + "/client.py", dir_ + "/search.cfg"}, &rc);
  ASSERT_EQ(0, rc);
  std::string res = readText(out);
  size_t pos = res.find("[[");
  ASSERT_NE(std::string::npos, pos) << res;
  pos += 2;
  EXPECT_EQ(30u, jsonStrings(res, pos, ']').size()) << res;
}

}  // namespace
