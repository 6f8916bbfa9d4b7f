// GENA against the running program: SUBSCRIBE, renewal and UNSUBSCRIBE
// with curl from the LAN host, NOTIFYs taken by a small HTTP server there,
// callbacks that name other hosts or names (resolved by the real DNS
// service), a name look-up that hangs while the program goes on serving,
// and gupnp-event-dumper as a real subscriber.
#include <signal.h>

#include "services/upnp/tests/upnp_env.h"

namespace {

using upnptest::countOf;
using upnptest::kLanHost;
using upnptest::readText;
using upnptest::waitFor;
using upnptest::writeText;

// Takes NOTIFY requests on port 47000 ("ready" once it listens) and appends each (headers and body)
// to the file named by its argument; answers 200.
const char* const kListener = R"PY(
import sys, http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_NOTIFY(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(sys.argv[1], "a") as f:
            f.write("NOTIFY %s SID=%s SEQ=%s\n%s\n--\n" % (self.path, self.headers.get("SID"),
                                                         self.headers.get("SEQ"), body))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("10.77.0.2", 47000), H)
print("ready", flush=True)
s.serve_forever()
)PY";

std::string serviceUrl(const std::string& description, const std::string& type, const char* tag) {
  size_t at = description.find(type + "</serviceType>");
  if (at == std::string::npos) return "";
  std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
  size_t from = description.find(open, at);
  size_t to = description.find(close, from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return description.substr(from + open.size(), to - from - open.size());
}

std::string header(const std::string& answer, const std::string& name) {
  size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  size_t from = at + name.size() + 4;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

unsigned status(const std::string& answer) { return answer.size() > 12 ? unsigned(atoi(answer.c_str() + 9)) : 0; }

class GenaE2e : public upnptest::UpnpEnv {
 protected:
  void SetUp() override {
    UpnpEnv::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // the DNS service, started here so a test can hold it
    resolver_ = router_.spawn({upnptest::bin("resolver")}, dir_ + "/resolver.log", nullptr);
    ASSERT_TRUE(waitFor([&] { return readText(dir_ + "/resolver.log").find("run\n") != std::string::npos; }, 10000));
    for (auto e : std::vector<std::pair<const char*, const char*>>{{"lanhost.test", kLanHost},
                                                                   {"elsewhere.test", "10.77.0.9"}}) {
      ASSERT_TRUE(router_.zconOk({"14,3", "add", std::string("str:1=") + e.first, std::string("ip:5=") + e.second}));
    }
    startStandard();
    if (HasFatalFailure()) return;
    // The gateway device is there once the external side has started.
    ASSERT_TRUE(router_.waitLog("start ext: ether1")) << router_.log();
    std::string d = curl({url("/gateway_description.xml")});
    events_ = serviceUrl(d, "OSInfo:1", "eventSubURL");
    ASSERT_FALSE(events_.empty()) << d;
    notifyLog_ = dir_ + "/notify.log";
    writeText(dir_ + "/listener.py", kListener);
    listener_ = lan_.run({"/usr/bin/python3", dir_ + "/listener.py", notifyLog_}, dir_ + "/listener.log");
    ASSERT_TRUE(waitFor([&] { return readText(dir_ + "/listener.log").find("ready") != std::string::npos; }, 10000))
        << readText(dir_ + "/listener.log");
  }
  void TearDown() override {
    if (resolver_.pid() > 0) kill(resolver_.pid(), SIGCONT);
    listener_.stop();
    resolver_.stop();
    UpnpEnv::TearDown();
  }
  std::string request(const char* method, const std::vector<std::string>& headers) {
    std::vector<std::string> args = {"-i", "-X", method};
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(url(events_));
    return curl(args);
  }
  std::string subscribe(const std::string& callback, const char* timeout = "Second-300") {
    return request("SUBSCRIBE", {"NT: upnp:event", "CALLBACK: " + callback, std::string("TIMEOUT: ") + timeout});
  }

  netns::Process resolver_, listener_;
  std::string events_, notifyLog_;
};

TEST_F(GenaE2e, SubscribeRenewUnsubscribeWithCurl) {
  std::string a = subscribe("<http://10.77.0.2:47000/evt>");
  ASSERT_EQ(status(a), 200u) << a << router_.log();
  std::string sid = header(a, "SID");
  EXPECT_EQ(header(a, "TIMEOUT"), "Second-1800");
  ASSERT_TRUE(waitFor([&] { return readText(notifyLog_).find("--\n") != std::string::npos; }, 10000))
      << router_.log();
  std::string first = readText(notifyLog_);
  EXPECT_NE(first.find("NOTIFY /evt SID=" + sid + " SEQ=0"), std::string::npos) << first;
  for (const char* v : {"<OSMajorVersion>2</OSMajorVersion>", "<OSMinorVersion>9</OSMinorVersion>", "<OSBuildNumber>",
                        "<OSMachineName>"}) {
    EXPECT_NE(first.find(v), std::string::npos) << v << "\n" << first;
  }
  // one subscription per host and service
  EXPECT_EQ(status(subscribe("<http://10.77.0.2:47001/other>")), 412u);
  // a renewal: same sid, the longest time, no event
  a = request("SUBSCRIBE", {"SID: " + sid, "TIMEOUT: Second-infinite"});
  EXPECT_EQ(status(a), 200u) << a;
  EXPECT_EQ(header(a, "SID"), sid);
  EXPECT_EQ(header(a, "TIMEOUT"), "Second-86400");
  EXPECT_EQ(status(request("SUBSCRIBE", {"SID: uuid:00000000-0000-4000-8000-000000000000"})), 412u);
  EXPECT_EQ(status(request("UNSUBSCRIBE", {"SID: " + sid})), 200u);
  EXPECT_EQ(status(request("UNSUBSCRIBE", {"SID: " + sid})), 412u);
  // the host may subscribe again, now by its name
  a = subscribe("<http://lanhost.test:47000/byname>");
  EXPECT_EQ(status(a), 200u) << a << router_.log();
  EXPECT_TRUE(waitFor([&] { return readText(notifyLog_).find("NOTIFY /byname") != std::string::npos; }, 10000));
  EXPECT_EQ(countOf(readText(notifyLog_), "SEQ=0"), 2u) << readText(notifyLog_);
}

TEST_F(GenaE2e, CallbacksToOtherPlacesAre412) {
  const char* callbacks[] = {
      "<http://10.77.0.9:47000/evt>",           // another LAN host
      "<http://10.77.0.1:2828/evt>",            // the router itself
      "<http://10.78.0.2:80/evt>",              // a WAN host
      "<http://127.0.0.1:47000/evt>",
      "<http://elsewhere.test:47000/evt>",      // a name of another host
      "<http://nosuchname.test:47000/evt>",     // a name nobody knows
      "<https://10.77.0.2:47000/evt>",
      "http://10.77.0.2:47000/evt",
      "<http://10.77.0.2:47000>",
      "<http://10.77.0.2:0/evt>",
  };
  for (const char* cb : callbacks) {
    std::string a = subscribe(cb);
    EXPECT_EQ(status(a), 412u) << cb << "\n" << a;
  }
  EXPECT_EQ(readText(notifyLog_), "") << "nothing may be sent";
  EXPECT_EQ(status(request("SUBSCRIBE", {"NT: upnp:propchange", "CALLBACK: <http://10.77.0.2:47000/evt>"})), 412u);
  EXPECT_EQ(status(subscribe("<http://10.77.0.2:47000/evt>")), 200u) << router_.log();
}

TEST_F(GenaE2e, AHangingLookupDoesNotHoldTheProgram) {
  // the DNS service stops answering: the SUBSCRIBE waits for its name
  // (at most 5 s, then 412) while other requests are served at once
  ASSERT_EQ(kill(resolver_.pid(), SIGSTOP), 0);
  std::string out = dir_ + "/slow.out";
  netns::Process slow = lan_.run({netns::findProgram("curl"), "-s", "-i", "--max-time", "20", "-X", "SUBSCRIBE", "-H",
                                  "NT: upnp:event", "-H", "CALLBACK: <http://lanhost.test:47000/slow>", url(events_)},
                                 out);
  ASSERT_TRUE(router_.waitLog("SUBSCRIBE request")) << router_.log();
  auto start = std::chrono::steady_clock::now();
  std::string d = curl({"-i", url("/gateway_description.xml")});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status(d), 200u);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(readText(out), "") << "the SUBSCRIBE is still waiting";
  ASSERT_TRUE(waitFor([&] { return !readText(out).empty(); }, 10000));
  EXPECT_EQ(status(readText(out)), 412u) << readText(out);
  kill(resolver_.pid(), SIGCONT);
  slow.stop();
}

// A subscriber on a raw socket that watches the order of things. It
// listens for NOTIFYs on 47002, sends a SUBSCRIBE with that callback and
// then, in mode "order", reports the order of the router's FIN on the
// SUBSCRIBE connection and its SYN to 47002 on the link ("wire=fin,syn"),
// what its SUBSCRIBE connection had got when the NOTIFY connection came in ("eof-at-accept=1": the whole answer
// and its end), the sid of the answer and of the NOTIFY. In mode "reset"
// it prints "sent", waits for the file named by its fourth argument, resets
// the SUBSCRIBE connection without reading anything ("reset"), then reports
// any NOTIFY that comes within 3 s ("notify=none" otherwise).
const char* const kRawSubscriber = R"PY(
import os, select, socket, struct, sys, time
mode, callback_host, path = sys.argv[1], sys.argv[2], sys.argv[3]
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("10.77.0.2", 47002))
ls.listen(4)
# every frame on the LAN host's link, to see the order on the wire
sniff = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
sniff.bind(("ulan1", 0))
sniff.setblocking(False)
s = socket.create_connection(("10.77.0.1", 2828))
s.sendall(("SUBSCRIBE %s HTTP/1.1\r\nHOST: 10.77.0.1:2828\r\nNT: upnp:event\r\n"
           "CALLBACK: <http://%s:47002/raw>\r\nTIMEOUT: Second-300\r\n\r\n" % (path, callback_host)).encode())
def sid_of(text):
    for line in text.split("\r\n"):
        if line.upper().startswith("SID:"):
            return line[4:].strip()
    return "(none)"
def read_notify(c):
    c.settimeout(10)
    got = b""
    while b"\r\n\r\n" not in got:
        d = c.recv(4096)
        if not d:
            break
        got += d
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    return got.decode("latin-1")
if mode == "reset":
    print("sent", flush=True)
    deadline = time.time() + 20
    while not os.path.exists(sys.argv[4]) and time.time() < deadline:
        time.sleep(0.01)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    print("reset", flush=True)
    r, _, _ = select.select([ls], [], [], 3)
    if not r:
        print("notify=none", flush=True)
    else:
        c, _ = ls.accept()
        print("notify-sid=" + sid_of(read_notify(c)), flush=True)
    sys.exit(0)
ls.settimeout(10)
c, _ = ls.accept()
s.setblocking(False)
answer, eof = b"", False
try:
    while True:
        d = s.recv(4096)
        if not d:
            eof = True
            break
        answer += d
except BlockingIOError:
    pass
s.setblocking(True)
s.settimeout(10)
while not eof:
    d = s.recv(4096)
    if not d:
        break
    answer += d
answer = answer.decode("latin-1")
# the router's FIN on the SUBSCRIBE connection (its answer is complete)
# and its SYN to the callback port, in the order they crossed the link
order, mine = [], s.getsockname()[1]
try:
    while True:
        f = sniff.recv(65536)
        if len(f) < 34 or f[12:14] != b"\x08\x00" or f[23] != 6:
            continue
        t = 14 + (f[14] & 15) * 4
        sport, dport, flags = struct.unpack("!HH", f[t:t + 4]) + (f[t + 13],)
        if sport == 2828 and dport == mine and flags & 1 and "fin" not in order:
            order.append("fin")
        if dport == 47002 and flags & 2 and not flags & 16 and "syn" not in order:
            order.append("syn")
except BlockingIOError:
    pass
print("wire=" + ",".join(order))
print("eof-at-accept=%d" % eof)
print("answer-sid=" + sid_of(answer))
print("notify-sid=" + sid_of(read_notify(c)), flush=True)
)PY";

// The initial event is sent only after the SUBSCRIBE answer has been
// written whole: on the wire the NOTIFY connection's SYN follows the end of
// the answer, when it comes in the subscriber already holds the answer,
// and the NOTIFY carries its sid.
TEST_F(GenaE2e, InitialEventComesAfterTheSubscribeAnswer) {
  writeText(dir_ + "/raw.py", kRawSubscriber);
  for (const char* host : {"10.77.0.2", "lanhost.test"}) {  // answered at once, answered later
    SCOPED_TRACE(host);
    std::string out = dir_ + "/raw-" + host + ".out";
    netns::Process p = lan_.run({"/usr/bin/python3", dir_ + "/raw.py", "order", host, events_}, out);
    ASSERT_TRUE(waitFor([&] { return readText(out).find("notify-sid=") != std::string::npos; }, 15000))
        << readText(out) << router_.log();
    std::string r = readText(out);
    EXPECT_NE(r.find("wire=fin,syn\n"), std::string::npos) << r;
    EXPECT_NE(r.find("eof-at-accept=1\n"), std::string::npos) << r;
    size_t at = r.find("answer-sid=uuid:");
    ASSERT_NE(at, std::string::npos) << r;
    std::string sid = r.substr(at + 11, r.find('\n', at) - at - 11);
    EXPECT_NE(r.find("notify-sid=" + sid + "\n"), std::string::npos) << r;
    p.stop();
    EXPECT_EQ(status(request("UNSUBSCRIBE", {"SID: " + sid})), 200u);
  }
}

// A subscriber that goes away while its callback name is looked up never
// learns a sid: no event is sent to it, and no subscription holds the
// host's place.
TEST_F(GenaE2e, AnUndeliveredSubscribeAnswerLeavesNoSubscription) {
  writeText(dir_ + "/raw.py", kRawSubscriber);
  ASSERT_EQ(kill(resolver_.pid(), SIGSTOP), 0);  // the name's look-up waits
  std::string out = dir_ + "/raw.out";
  std::string go = dir_ + "/go";
  netns::Process p = lan_.run({"/usr/bin/python3", dir_ + "/raw.py", "reset", "lanhost.test", events_, go}, out);
  ASSERT_TRUE(waitFor([&] { return readText(out).find("sent") != std::string::npos; }, 10000)) << readText(out);
  ASSERT_TRUE(router_.waitLog("SUBSCRIBE request")) << router_.log();
  writeText(go, "");
  ASSERT_TRUE(waitFor([&] { return readText(out).find("reset") != std::string::npos; }, 10000)) << readText(out);
  kill(resolver_.pid(), SIGCONT);
  ASSERT_TRUE(waitFor([&] { return readText(out).find("notify") != std::string::npos; }, 15000))
      << readText(out) << router_.log();
  EXPECT_NE(readText(out).find("notify=none"), std::string::npos) << readText(out) << router_.log();
  p.stop();
  std::string a = subscribe("<http://10.77.0.2:47000/evt>");
  EXPECT_EQ(status(a), 200u) << a << router_.log();
}

}  // namespace

namespace {

// gupnp-event-dumper subscribes to every service of the root devices it
// finds and prints each event it is sent as "time|udn|service|name|value".
// The gateway's OSInfo and the media server's ContentDirectory give it the
// initial events; a new file in the media folder (re-indexed) a later one.
TEST_F(GenaE2e, GupnpEventDumperGetsInitialAndLaterEvents) {
  // Runs on request only, as the dumper's own timing decides what it shows:
  // - it subscribes before it has read the service's SCPD and adds its
  //   listeners for the variables only afterwards, so an initial event that
  //   comes before that (the usual case on a fast link) is taken (200) and
  //   shown to nobody;
  // - it handles the SUBSCRIBE answer and the NOTIFY on two sockets in its
  //   own order, so even an initial event sent after the whole answer can
  //   meet a proxy that has no sid yet; the next event's SEQ then looks out
  //   of order, and the dumper unsubscribes, subscribes again and makes a
  //   second proxy of the same service, whose SUBSCRIBE from the same host
  //   is refused (412, one subscription per host and service);
  // - it makes proxies only for the services of the root devices, never for
  //   the embedded WAN devices, so ExternalIPAddress and
  //   PortMappingNumberOfEntries never reach it (those events are checked
  //   with our own subscribers in the gateway's tests).
  if (!getenv("OMB_UPNP_DUMPER")) GTEST_SKIP() << "set OMB_UPNP_DUMPER=1 to run";
  std::string dumper = netns::findProgram("gupnp-event-dumper");
  if (dumper.empty()) GTEST_SKIP() << "gupnp-event-dumper (gupnp-tools) not installed";
  std::string folder = router_.path("/flash/rw/disk/media");
  ASSERT_TRUE(netns::runWait({"/bin/mkdir", "-p", folder, router_.path("/ram/disks")}));
  writeText(folder + "/first.mp3", "id3");
  ASSERT_GE(router_.addObj({"162,1", "add", "u32:1=" + std::to_string(lanDev_), "str:4=media", "str:5=Music"}), 0)
      << router_.log();
  ASSERT_TRUE(router_.waitLog("indexing success")) << router_.log();
  ASSERT_TRUE(waitFor([&] { return countOf(router_.log(), "start int: bridge-lan") >= 2; }, 10000));

  std::string log = dir_ + "/dumper.log";
  // (with its messages on, the dumper writes each event line at once)
  netns::Process p = lan_.run({"/usr/bin/env", "G_MESSAGES_DEBUG=all", "/usr/bin/stdbuf", "-oL", dumper}, log);
  auto events = [&](const std::string& what) { return countOf(readText(log), what); };
  EXPECT_TRUE(waitFor([&] { return events("|OSMajorVersion|2\n") >= 1 && events("|OSMachineName|") >= 1; }, 20000))
      << readText(log) << router_.log();
  ASSERT_TRUE(waitFor([&] { return events("|SystemUpdateID|") >= 1; }, 20000)) << readText(log) << router_.log();
  std::string before = readText(log);
  size_t at = before.find("|SystemUpdateID|");
  std::string first = before.substr(at + 16, before.find('\n', at) - at - 16);

  writeText(folder + "/second.mp3", "id3");
  ASSERT_TRUE(waitFor([&] { return events("|SystemUpdateID|") >= 2; }, 20000)) << readText(log) << router_.log();
  std::string after = readText(log);
  at = after.rfind("|SystemUpdateID|");
  std::string later = after.substr(at + 16, after.find('\n', at) - at - 16);
  EXPECT_NE(first, later) << after;
  EXPECT_EQ(router_.log().find("bad notify reply"), std::string::npos) << router_.log();
  p.stop();
}

}  // namespace
