// The SSDP announcer against real peers: the test process holds the
// interface (its own namespace, veth end 10.53.0.1/24) and serves searches
// with the program's SSDP code; the control points run in the peer
// namespace (10.53.0.2/24 and more addresses): a python client for the table
// of raw M-SEARCH cases and the adverts, and gssdp-discover.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/upnp/context.h"
#include "services/upnp/device.h"
#include "services/upnp/hooks.h"
#include "services/upnp/ssdp.h"
#include "services/upnp/tests/ssdp_peer.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

using testsupport::readText;
using testsupport::writeText;

using namespace ssdptest;

// Runs the SSDP hooks of the program on a real socket while control points in another network
// namespace talk to it. SetUp builds the link, the context with a gateway and a media server, and
// the interface record, and opens the socket last. Each test then starts a peer program and calls
// serveUntilDone, which has to keep serving searches because the peer waits for the answers. When
// the peer has ended, its output file is read and compared with the lists entriesOf takes from the
// same devices. Context, interface and socket are shared by all of these steps, and TearDown
// undoes them.
class SsdpPeer : public ::testing::Test {
 protected:
  // Without root this returns before anything is built, leaving `ifs_` null and `dir_` empty, and
  // TearDown relies on that. The namespace is entered before the peer starts and before a route is
  // added.
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    ip_ = netns::findProgram("ip");
    // More on-net senders (one per case, each with its own search budget)
    // and an off-net one whose answers could be routed back.
    for (int i = 10; i < 40; ++i)
      ASSERT_TRUE(peer_.inPeer({ip_, "addr", "add", "10.53.0." + std::to_string(i) + "/24", "dev", "dnsv1"}));
    ASSERT_TRUE(peer_.inPeer({ip_, "addr", "add", "10.99.0.2/24", "dev", "dnsv1"}));
    // With this route an answer to the off-net sender could be delivered, so silence in that case
    // means the search was refused and not that the answer got lost.
    ASSERT_TRUE(netns::runWait({ip_, "route", "add", "10.99.0.0/24", "via", "10.53.0.2"}));
    // The process id keeps test programs running at the same time out of each other's files.
    dir_ = "/tmp/upnp_ssdp_peer." + std::to_string(getpid());
    ASSERT_TRUE(netns::runWait({"/bin/mkdir", "-p", dir_}));
    tests_support_write(dir_ + "/client.py", kClient);

    ctx_.reset(new upnp::UpnpContext());
    upnp::setContext(ctx_.get());
    ctx_->settings.enabled = true;
    ctx_->serverString = "Ombrelix/test UPnP/1.0 Belvanti UPnP/1.0";
    upnp::UpnpRootDevice& gw = ctx_->gateway;
    gw.info.UDN = "11111111-2222-3333-4444-555555555555";
    gw.services.push_back(upnp::ServiceRecord{"urn:schemas-microsoft-com:service:OSInfo:1", "", "", "", ""});
    // The WAN device sits one level below the gateway, and its service appears nowhere else. The
    // service type case therefore also shows that entries of embedded devices are found.
    upnp::UpnpDevice wan;
    wan.info.deviceType = "schemas-upnp-org:device:WANDevice:1";
    wan.info.UDN = "wan-0000";
    wan.services.push_back(
        upnp::ServiceRecord{"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "", "", "", ""});
    gw.devices.push_back(wan);

    media_.reset(new upnp::UpnpRootDevice());
    media_->info.deviceType = "schemas-upnp-org:device:MediaServer:1";
    // The UDN is stored bare; searches and answers carry it with "uuid:" in front, as in
    // "uuid:media-0001".
    media_->info.UDN = "media-0001";
    // This path comes back at the end of LOCATION, which is how the tests tell the media server's
    // answers from the gateway's.
    media_->descriptionPath = "/mediaserver_description-1.xml";
    media_->services.push_back(
        upnp::ServiceRecord{"urn:schemas-upnp-org:service:ContentDirectory:1", "", "", "", ""});

    ifs_ = new upnp::InterfaceState();
    ifs_->hasConfig = true;
    ifs_->config.type = upnp::IF_INTERNAL;
    ifs_->name = "dnsv0";
    ifs_->ifindex = if_nametoindex("dnsv0");
    // Kept in host byte order; openInterface converts it with htonl before it reaches the kernel.
    ifs_->address = 0x0a350001;  // 10.53.0.1
    ifs_->deviceRef = 1;
    // Only a plain pointer is stored here; `media_` stays the owner.
    ifs_->media[1].device = media_.get();
    ctx_->interfaces[7] = ifs_;
    // Has to come last, as it reads the index and address set above. Its assertions return from
    // openInterface only, but gtest still skips the test body after a fatal failure during SetUp.
    openInterface();
  }

  // Also runs after a skipped or failed SetUp, hence the checks. The interface is cleared and its
  // socket closed before the context that lists it goes, while `media_` is still alive.
  void TearDown() override {
    if (ifs_) {
      ifs_->media.clear();
      if (ifs_->ssdpSocket >= 0) close(ifs_->ssdpSocket);
      ifs_->ssdpSocket = -1;
    }
    ctx_.reset();
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }

  static void tests_support_write(const std::string& path, const std::string& text) { writeText(path, text); }

  // The interface's socket as the runtime opens it: the device's socket on
  // port 1900, member of the group, multicast TTL 4.
  void openInterface() {
    int fd = upnp::hooks().openSsdpSocket(ifs_->ifindex, 0);
    ASSERT_GE(fd, 0);
    ip_mreqn mreq{};
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    mreq.imr_address.s_addr = htonl(ifs_->address);
    // On Linux the index decides which interface joins, even if the address is given as well.
    mreq.imr_ifindex = int(ifs_->ifindex);
    // Without the membership, searches sent to the group would not reach this socket.
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)));
    int ttl = 4;
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)));
    // Stored only once the socket is fully set up; until then the field does not refer to it.
    ifs_->ssdpSocket = fd;
  }

  // Serves searches (as the loop would) until the peer program ends.
  void serveUntilDone(netns::Process& p, int timeoutMs = 20000) {
    // A steady clock, so that a change of the system time neither shortens nor extends the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      // The wait is kept to 20 ms so that the end of the peer is noticed soon even when no
      // datagram arrives.
      pollfd pfd{ifs_->ssdpSocket, POLLIN, 0};
      if (poll(&pfd, 1, 20) > 0) upnp::hooks().handleSearch(ifs_->ssdpSocket);
      int st = 0;
      // WNOHANG returns at once while the peer is still running. When it returns the pid, the
      // child has been reaped and that number may be used again, so `p` is released right away.
      // The exit status is not looked at: callers judge by the output file.
      if (waitpid(p.pid(), &st, WNOHANG) == p.pid()) {
        p.release();
        return;
      }
    }
    // Not fatal, so the caller goes on and its later checks can print the peer's output or log.
    ADD_FAILURE() << "peer program did not finish";
  }

  // Returns the NT values of a device and everything collected below it, and adds the matching
  // USNs to `usns` in the same order. Expected values thus follow the device tree built in SetUp
  // instead of being spelled out again; a change in collectUsns changes them too.
  std::vector<std::string> entriesOf(const upnp::UpnpRootDevice& root, std::vector<std::string>* usns = nullptr) {
    upnp::UsnMap m;
    root.collectUsns(m);
    std::vector<std::string> nts;
    for (auto& e : m.entries()) {
      nts.push_back(e.nt.c_str());
      if (usns) usns->push_back(e.usn.c_str());
    }
    return nts;
  }

  std::string python() { return netns::findProgram("python3"); }

  netns::PeerNetns peer_;
  std::string ip_, dir_;
  std::unique_ptr<upnp::UpnpContext> ctx_;
  std::unique_ptr<upnp::UpnpRootDevice> media_;
  // The same object is listed in the context's interfaces. It stays null until SetUp has got that
  // far.
  upnp::InterfaceState* ifs_ = nullptr;
};

// One row is one run of the client: `count` copies of `text` sent from `src`, and the answers
// expected for them.
struct Case {
  const char* name;
  std::string text;
  int count;
  bool gatewayOn;  // the service's enabled setting
  std::string src;
  // The STs answered: "gw" and "media" expand to all of that device's
  // entries; other words are taken as they are, once per root device
  // listing them.
  std::vector<std::string> expect;
};

// Each row starts a fresh client, which sends the row's search and then a probe from another
// address. The probe has to be answered even where the row expects nothing, so an empty result
// shows a refusal and not a dead server.
TEST_F(SsdpPeer, SearchCasesTable) {
  const std::string offNet = "10.99.0.2";
  const std::vector<Case> cases = {
      {"ssdp:all: every entry of both root devices", search("ssdp:all"), 1, true, "10.53.0.10", {"gw", "media"}},
      {"upnp:rootdevice: one per root device", search("upnp:rootdevice"), 1, true, "10.53.0.11",
       {"upnp:rootdevice", "upnp:rootdevice"}},
      {"a service type", search("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"), 1, true, "10.53.0.12",
       {"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"}},
      {"a device UDN", search("uuid:media-0001"), 1, true, "10.53.0.13", {"uuid:media-0001"}},
      {"an unknown target", search("urn:schemas-upnp-org:device:Printer:1"), 1, true, "10.53.0.14", {}},
      {"target compared exactly", search("UPNP:ROOTDEVICE"), 1, true, "10.53.0.15", {}},
      {"MAN without quotes", search("ssdp:all", "ssdp:discover"), 1, true, "10.53.0.16", {}},
      {"no MX", search("ssdp:all", "\"ssdp:discover\"", false), 1, true, "10.53.0.17", {}},
      {"malformed datagram", "M-SEARCH * HTTP/1.1\r\nHOST 239.255.255.250:1900\r\n\x01\xff", 1, true, "10.53.0.18",
       {}},
      {"off-net sender", search("ssdp:all"), 1, true, offNet, {}},
      {"gateway disabled: media server only", search("ssdp:all"), 1, false, "10.53.0.19", {"media"}},
  };
  std::vector<std::string> gwNts = entriesOf(ctx_->gateway), mediaNts = entriesOf(*media_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, so a row with the gateway off cannot affect the next one.
    ctx_->settings.enabled = c.gatewayOn;
    std::string out = dir_ + "/out.json";
    // Removes the result of the row before; if the client fails, the file is missing instead of
    // holding old answers.
    unlink(out.c_str());
    // The probe asks for the media server's UDN because that is still answered with the gateway
    // disabled, and by exactly one entry. Its address is the same in all rows, but 11 rows with
    // one probe each stay below the burst of 20.
    std::string cfg = "{\"mode\":\"search\",\"out\":" + jsonText(out) + ",\"probe\":\"10.53.0.2\",\"probeText\":" +
                      jsonText(search("uuid:media-0001")) + ",\"cases\":[{\"src\":" + jsonText(c.src) +
                      ",\"count\":" + std::to_string(c.count) + ",\"text\":" + jsonText(c.text) + "}]}";
    writeText(dir_ + "/cfg.json", cfg);
    netns::Process p = peer_.run({python(), dir_ + "/client.py", dir_ + "/cfg.json"}, dir_ + "/client.log");
    serveUntilDone(p);
    std::string res = readText(out);
    ASSERT_FALSE(res.empty()) << readText(dir_ + "/client.log");
    // The result looks like {"cases": [["...", "..."]], "probe": 1}. With a single case, "[["
    // marks the start of its answers and the next bracket outside a string ends them; "[[]]" means
    // there were none.
    size_t pos = res.find("[[");
    ASSERT_NE(std::string::npos, pos) << res;
    pos += 2;
    std::vector<std::string> answers = jsonStrings(res, pos, ']');
    EXPECT_NE(std::string::npos, res.find("\"probe\": 1")) << "the probe search is answered once: " << res;

    // Multisets ignore the order of arrival but still count repeats: "upnp:rootdevice" is expected
    // twice, once per root device, and a single answer fails.
    std::multiset<std::string> want, got;
    for (const std::string& e : c.expect) {
      if (e == "gw") want.insert(gwNts.begin(), gwNts.end());
      else if (e == "media") want.insert(mediaNts.begin(), mediaNts.end());
      else want.insert(e);
    }
    for (const std::string& a : answers) {
      std::vector<std::string> order;
      auto h = headersOf(a, &order);
      got.insert(h["ST"]);
      EXPECT_EQ("HTTP/1.1 200 OK", h[""]);
      // Compares the complete list, so a missing, additional or moved header fails too.
      EXPECT_EQ((std::vector<std::string>{"CACHE-CONTROL", "EXT", "LOCATION", "SERVER", "ST", "USN"}), order);
      EXPECT_EQ("max-age=3600", h["CACHE-CONTROL"]);
      EXPECT_EQ("", h["EXT"]);
      // With 0 as the start position, rfind matches only at the beginning of the USN.
      bool media = h["USN"].rfind("uuid:media-0001", 0) == 0;
      EXPECT_EQ(media ? "http://10.53.0.1:2828/mediaserver_description-1.xml"
                      : "http://10.53.0.1:2828/gateway_description.xml",
                h["LOCATION"]);
      EXPECT_EQ(ctx_->serverString.c_str(), h["SERVER"]);
      if (h["ST"] == "upnp:rootdevice") {
        // Rebuilds the USN from its part before "::" and compares. One without "::" fails, since
        // the suffix is added to the whole of it.
        EXPECT_EQ(h["USN"], h["USN"].substr(0, h["USN"].find("::")) + "::upnp:rootdevice");
      }
    }
    EXPECT_EQ(want, got);
  }
}

TEST_F(SsdpPeer, SearchesPerSenderAreLimited) {
  // 30 searches at once from one sender: the burst of 20 is answered (plus
  // at most a few refilled while they are handled), the rest is not.
  std::string out = dir_ + "/out.json";
  // This sender address is used by no row of the case table, and the probe comes from a different
  // one, so its budget is separate.
  std::string cfg = "{\"mode\":\"search\",\"out\":" + jsonText(out) + ",\"probe\":\"10.53.0.2\",\"probeText\":" +
                    jsonText(search("uuid:media-0001")) + ",\"cases\":[{\"src\":\"10.53.0.20\",\"count\":30,\"text\":" +
                    jsonText(search("upnp:rootdevice")) + "}]}";
  writeText(dir_ + "/cfg.json", cfg);
  netns::Process p = peer_.run({python(), dir_ + "/client.py", dir_ + "/cfg.json"}, dir_ + "/client.log");
  serveUntilDone(p);
  std::string res = readText(out);
  size_t pos = res.find("[[");
  ASSERT_NE(std::string::npos, pos) << res << readText(dir_ + "/client.log");
  pos += 2;
  size_t answers = jsonStrings(res, pos, ']').size();
  // Two root devices: two answers per answered search.
  EXPECT_GE(answers, 40u);
  // 20 searches with two answers each make 40. The margin of 6 allows for three refilled tokens,
  // about 300 ms at 10 a second.
  EXPECT_LE(answers, 46u);
  EXPECT_NE(std::string::npos, res.find("\"probe\": 1")) << "another sender is still answered: " << res;
}

TEST_F(SsdpPeer, AliveAndByebyeAdverts) {
  std::vector<std::string> gwUsns, mediaUsns;
  std::vector<std::string> gwNts = entriesOf(ctx_->gateway, &gwUsns), mediaNts = entriesOf(*media_, &mediaUsns);
  // The listener ends by itself after this many datagrams. If fewer come, it stops at its default
  // deadline of 8 seconds, well within the 20 seconds of serveUntilDone, and the comparison below
  // shows what is missing.
  size_t total = gwNts.size() + mediaNts.size();
  for (bool byebye : {false, true}) {
    SCOPED_TRACE(byebye ? "byebye" : "alive");
    std::string out = dir_ + "/adv.json", ready = dir_ + "/ready";
    unlink(out.c_str());
    // A marker left from the alive round would let the byebye adverts go out before the new
    // listener has joined the group.
    unlink(ready.c_str());
    writeText(dir_ + "/cfg.json", "{\"mode\":\"listen\",\"src\":\"10.53.0.2\",\"expect\":" + std::to_string(total) +
                                      ",\"out\":" + jsonText(out) + ",\"ready\":" + jsonText(ready) + "}");
    netns::Process p = peer_.run({python(), dir_ + "/client.py", dir_ + "/cfg.json"}, dir_ + "/client.log");
    // Waits up to 10 seconds for the listener to join. Multicast datagrams are not kept for late
    // members, so adverts sent earlier would be lost.
    for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(10000);
    ASSERT_EQ(0, access(ready.c_str(), F_OK)) << readText(dir_ + "/client.log");
    upnp::hooks().sendAdverts(*ifs_, byebye);
    // No searches are expected here; the call serves to wait for the listener to end.
    serveUntilDone(p);
    std::string res = readText(out);
    std::vector<std::string> seen = jsonLines(res);
    std::multiset<std::string> want, got;
    want.insert(gwUsns.begin(), gwUsns.end());
    want.insert(mediaUsns.begin(), mediaUsns.end());
    for (const std::string& s : seen) {
      std::vector<std::string> order;
      auto h = headersOf(s, &order);
      EXPECT_EQ("NOTIFY * HTTP/1.1", h[""]);
      EXPECT_EQ("239.255.255.250:1900", h["HOST"]);
      got.insert(h["USN"]);
      if (byebye) {
        EXPECT_EQ((std::vector<std::string>{"HOST", "NT", "NTS", "USN"}), order);
        EXPECT_EQ("ssdp:byebye", h["NTS"]);
      } else {
        EXPECT_EQ((std::vector<std::string>{"HOST", "CACHE-CONTROL", "LOCATION", "NT", "NTS", "SERVER", "USN"}),
                  order);
        EXPECT_EQ("ssdp:alive", h["NTS"]);
        EXPECT_EQ("max-age=3600", h["CACHE-CONTROL"]);
      }
      // NT has to be the part of the USN after "::", or the whole USN if there is none:
      // "uuid:media-0001::upnp:rootdevice" gives "upnp:rootdevice", and "uuid:media-0001" gives
      // itself.
      EXPECT_EQ(h["USN"].substr(h["USN"].find("::") == std::string::npos ? 0 : h["USN"].find("::") + 2),
                h["NT"]);
    }
    EXPECT_EQ(want, got);
  }
}

TEST_F(SsdpPeer, GssdpDiscoverFindsEveryRootDeviceAndService) {
  std::string tool = netns::findProgram("gssdp-discover");
  if (tool.empty()) GTEST_SKIP() << "gssdp-discover (gupnp-tools) not installed";
  std::string log = dir_ + "/discover.log";
  // The tool is told to stop after 3 seconds, and its end is what lets serveUntilDone return.
  netns::Process p = peer_.run({tool, "-i", "dnsv1", "-n", "3"}, log);
  serveUntilDone(p);
  std::string text = readText(log);
  std::vector<std::string> gwUsns, mediaUsns;
  entriesOf(ctx_->gateway, &gwUsns);
  entriesOf(*media_, &mediaUsns);
  // The search text includes the tool's own label and padding, so this check depends on its output
  // format.
  for (auto* list : {&gwUsns, &mediaUsns})
    for (const std::string& usn : *list) EXPECT_NE(std::string::npos, text.find("USN:      " + usn)) << usn << "\n" << text;
  EXPECT_NE(std::string::npos, text.find("http://10.53.0.1:2828/gateway_description.xml")) << text;
  EXPECT_NE(std::string::npos, text.find("http://10.53.0.1:2828/mediaserver_description-1.xml")) << text;
}

TEST(SsdpUnknownSocket, SearchIsReadAndIgnored) {
  // A search arriving on a socket no interface owns is dropped: the
  // process goes on and the datagram does not stay to wake the loop again.
  upnp::UpnpContext ctx;
  upnp::setContext(&ctx);
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  socklen_t len = sizeof(sa);
  // The bind above left the port at 0 for the kernel to choose; this reads the chosen one back for
  // the sender.
  getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string text = search("ssdp:all");
  ASSERT_EQ(ssize_t(text.size()), sendto(tx, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), len));
  pollfd pfd{rx, POLLIN, 0};
  // Makes sure the datagram has arrived before the hook is called, so that the empty queue
  // afterwards is the hook's doing.
  ASSERT_EQ(1, poll(&pfd, 1, 2000));
  upnp::hooks().handleSearch(rx);
  char buf[16];
  // MSG_DONTWAIT makes recv fail at once on an empty queue, where a datagram still waiting would
  // give a length of 0 or more.
  EXPECT_LT(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 0) << "the datagram was consumed";
  close(rx);
  close(tx);
  // The context lives on this function's stack, so the global pointer is cleared before it goes
  // out of scope.
  upnp::setContext(nullptr);
}

}  // namespace
