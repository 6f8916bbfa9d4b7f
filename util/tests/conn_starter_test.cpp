// Connection wishes, listeners, TCP MD5, TTLs and packet info over a small
// network: this test process is host A, joined by a veth pair to router R,
// which forwards to host B over a second pair.
//
//   A a0 10.35.1.1 (.9) fd35:1::1 (::9) --- r0 R r1 --- b0 10.35.2.1 fd35:2::1
//
// Peers in R and B are sockets this process makes inside their namespaces,
// and nc; tshark captures on a0.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/qmsg/runner.h"
#include "tests/support/netns.h"
#include "util/conn_starter.h"
#include "util/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

Prfx pfx(const char* text, unsigned len) {
  if (strchr(text, ':')) {
    IPAddr6 a;
    inet_pton(AF_INET6, text, a.b);
    return Prfx::ip6(a, len);
  }
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return Prfx::ip4(a.s_addr, len);
}

// Runs the loop until cond holds or ms pass.
bool loopUntil(const std::function<bool()>& cond, int ms = 20000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > end) return false;
    zl::getRunner()->runOnce(20);
  }
  return true;
}

// Runs the loop for ms (for checks that something does not happen).
void loopFor(int ms) { loopUntil([] { return false; }, ms); }

std::string key80() {
  std::string k;
  for (int i = 0; i < 80; i++) k += char('A' + i % 26);
  return k;
}

sockaddr_storage sockAddr(const char* addr, unsigned port, socklen_t* len) {
  sockaddr_storage ss{};
  if (strchr(addr, ':')) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    *len = sizeof *a;
  } else {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr, &a->sin_addr);
    *len = sizeof *a;
  }
  return ss;
}

// A plain kernel socket as a peer program would set it up.
bool peerKey(int fd, const char* addr, unsigned len, const std::string& key) {
  tcp_md5sig sig{};
  socklen_t alen;
  sockaddr_storage ss = sockAddr(addr, 0, &alen);
  memcpy(&sig.tcpm_addr, &ss, alen);
  sig.tcpm_flags = TCP_MD5SIG_FLAG_PREFIX;
  sig.tcpm_prefixlen = (unsigned char)len;
  sig.tcpm_keylen = (unsigned short)key.size();
  memcpy(sig.tcpm_key, key.data(), key.size());
  return setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG_EXT, &sig, sizeof sig) == 0;
}

int setTtl(int fd, bool v6, int ttl) {
  return v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
            : setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
}

// Waits (without running the loop) for a non-blocking connect: 1 connected,
// 0 still pending, -1 failed.
int connectResult(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, ms) <= 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err ? -1 : 1;
}

class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ip_ = netns::findProgram("ip");
    ASSERT_FALSE(ip_.empty());
    ownNs_ = open("/proc/self/ns/net", O_RDONLY);
    ASSERT_GE(ownNs_, 0);
    ASSERT_EQ(0, unshare(CLONE_NEWNET));
    ASSERT_TRUE(netns::runWait({ip_, "link", "set", "lo", "up"}));
    ASSERT_TRUE(r_.start() && b_.start());
    std::string r = std::to_string(r_.holder()), b = std::to_string(b_.holder());
    auto inR = [&](std::vector<std::string> a) { return r_.in(a); };
    auto inB = [&](std::vector<std::string> a) { return b_.in(a); };
    bool ok = netns::runWait({ip_, "link", "add", "a0", "type", "veth", "peer", "name", "r0", "netns", r}) &&
              netns::runWait({ip_, "addr", "add", "10.35.1.1/24", "dev", "a0"}) &&
              netns::runWait({ip_, "addr", "add", "10.35.1.9/24", "dev", "a0"}) &&
              netns::runWait({ip_, "addr", "add", "fd35:1::1/64", "dev", "a0", "nodad"}) &&
              netns::runWait({ip_, "addr", "add", "fd35:1::9/64", "dev", "a0", "nodad"}) &&
              netns::runWait({ip_, "link", "set", "a0", "up"}) &&
              netns::runWait({ip_, "route", "add", "default", "via", "10.35.1.2"}) &&
              netns::runWait({ip_, "-6", "route", "add", "default", "via", "fd35:1::2"}) &&
              inR({ip_, "link", "add", "r1", "type", "veth", "peer", "name", "b0", "netns", b}) &&
              inR({ip_, "addr", "add", "10.35.1.2/24", "dev", "r0"}) &&
              inR({ip_, "addr", "add", "fd35:1::2/64", "dev", "r0", "nodad"}) &&
              inR({ip_, "addr", "add", "10.35.2.2/24", "dev", "r1"}) &&
              inR({ip_, "addr", "add", "fd35:2::2/64", "dev", "r1", "nodad"}) &&
              inR({ip_, "link", "set", "r0", "up"}) && inR({ip_, "link", "set", "r1", "up"}) &&
              inR({"/bin/sh", "-c",
                   "echo 1 > /proc/sys/net/ipv4/ip_forward && echo 1 > /proc/sys/net/ipv6/conf/all/forwarding"}) &&
              inB({ip_, "addr", "add", "10.35.2.1/24", "dev", "b0"}) &&
              inB({ip_, "addr", "add", "fd35:2::1/64", "dev", "b0", "nodad"}) &&
              inB({ip_, "link", "set", "b0", "up"}) &&
              inB({ip_, "route", "add", "default", "via", "10.35.2.2"}) &&
              inB({ip_, "-6", "route", "add", "default", "via", "fd35:2::2"});
    ASSERT_TRUE(ok) << "could not build the network";
  }

  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (ownNs_ >= 0) {
      setns(ownNs_, CLONE_NEWNET);
      close(ownNs_);
    }
  }

  // A socket made inside the namespace of `holder` (kept by this process).
  int sockIn(pid_t holder, int family, int type) {
    int here = open("/proc/self/ns/net", O_RDONLY);
    int there = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY);
    int fd = -1;
    if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
      fd = socket(family, type, 0);
      setns(here, CLONE_NEWNET);
    }
    if (here >= 0) close(here);
    if (there >= 0) close(there);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // A listening TCP socket in a namespace, non-blocking.
  int listenIn(pid_t holder, const char* addr, unsigned port, const std::string& key = "",
               const char* keyPeer = nullptr, unsigned keyLen = 0) {
    int fd = sockIn(holder, strchr(addr, ':') ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!key.empty()) {
      EXPECT_TRUE(peerKey(fd, keyPeer, keyLen, key));
    }
    socklen_t len;
    sockaddr_storage ss = sockAddr(addr, port, &len);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&ss), len));
    EXPECT_EQ(0, listen(fd, 8));
    return fd;
  }
  // A non-blocking connect from a namespace.
  int connectFrom(pid_t holder, const char* addr, unsigned port, int ttl = 0, const std::string& key = "",
                  const char* keyPeer = nullptr, unsigned keyLen = 0) {
    bool v6 = strchr(addr, ':');
    int fd = sockIn(holder, v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    if (ttl) setTtl(fd, v6, ttl);
    if (!key.empty()) {
      EXPECT_TRUE(peerKey(fd, keyPeer, keyLen, key));
    }
    socklen_t len;
    sockaddr_storage ss = sockAddr(addr, port, &len);
    connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    return fd;
  }
  // A free port on A (nothing listens on these addresses yet).
  unsigned freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

  std::string ip_;
  int ownNs_ = -1;
  netns::Namespace r_, b_;
  std::vector<int> fds_;
};

// Delivered connections, kept open.
struct Sink {
  std::vector<std::unique_ptr<Connection>> conns;
  // Each connection is read (and dropped) until its peer closes it.
  function<void(Connection)> cb() {
    return [this](Connection c) {
      conns.push_back(std::unique_ptr<Connection>(new Connection(static_cast<Connection&&>(c))));
      Connection* kept = conns.back().get();
      kept->sk.init(Socket::READ, [kept](int fd, unsigned) {
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) kept->sk.clear();
      });
    };
  }
  unsigned incoming() const {
    unsigned n = 0;
    for (auto& c : conns)
      if (c->incoming && c->sk.fd() >= 0) n++;
    return n;
  }
  unsigned outgoing() const {
    unsigned n = 0;
    for (auto& c : conns)
      if (!c->incoming && c->sk.fd() >= 0) n++;
    return n;
  }
};

ConnStarter::Params params(int rt, unsigned a = 1, const std::string& key = "", unsigned ttl = 0, unsigned minTtl = 0) {
  ConnStarter::Params p;
  p.rt = rt;
  p.a = a;
  p.ttl = (uint8_t)ttl;
  p.minTtl = (uint8_t)minTtl;
  p.kl = (uint8_t)key.size();
  memcpy(p.key, key.data(), key.size() < 80 ? key.size() : 80);
  return p;
}

// A tshark capture on a0 into a file, read back field by field.
class Capture {
 public:
  bool start(const std::string& filter) {
    file_ = "/tmp/qutil-cap-" + std::to_string(getpid()) + ".pcap";
    log_ = file_ + ".log";
    proc_ = netns::spawnIn(0, {netns::findProgram("tshark"), "-i", "a0", "-f", filter, "-w", file_}, log_);
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      FILE* f = fopen(log_.c_str(), "r");
      std::string text;
      if (f) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
      }
      // The interface is open once the file is named.
      if (text.find("File:") != std::string::npos) return true;
      usleep(20000);
    }
    return false;
  }
  // Stops the capture and gives the fields of every packet, one line each.
  std::string fields(const std::vector<std::string>& names, const std::string& mustSee, unsigned count) {
    // The capture writes as packets come: wait until what the test expects
    // shows in the file, then stop it.
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      std::string seen = netns::outputIn(0, {netns::findProgram("tshark"), "-r", file_, "-T", "fields", "-e", "ip.src", "-e", "ipv6.src"});
      unsigned n = 0;
      for (size_t at = seen.find(mustSee); at != std::string::npos; at = seen.find(mustSee, at + 1)) n++;
      if (n >= count) break;
      usleep(100000);
    }
    kill(proc_.pid(), SIGINT);
    for (int i = 0; i < 1000 && proc_.running(); i++) usleep(10000);
    proc_.stop();
    std::vector<std::string> argv = {netns::findProgram("tshark"), "-r", file_, "-T", "fields"};
    for (const std::string& n : names) {
      argv.push_back("-e");
      argv.push_back(n);
    }
    std::string out = netns::outputIn(0, argv);
    return out;
  }
  ~Capture() {
    proc_.stop();
    unlink(file_.c_str());
    unlink(log_.c_str());
  }

 private:
  netns::Process proc_;
  std::string file_, log_;
};

// An 80-byte key signs (TCP option 19) and the connection stands against a
// peer that holds the same key; its segments carry DSCP CS6 and TTL 255.
TEST_F(Net, EightyByteKeySignsWithCs6AndTtl255) {
  struct Row {
    const char *lcl, *rmt, *peerOfB;
    unsigned peerLen;
    const char *ttlField, *dscpField;
  } rows[] = {
      {"10.35.1.1", "10.35.2.1", "10.35.1.0", 24, "ip.ttl", "ip.dsfield.dscp"},
      {"fd35:1::1", "fd35:2::1", "fd35:1::", 64, "ipv6.hlim", "ipv6.tclass.dscp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rmt);
    unsigned port = freePort();
    int l = listenIn(b_.holder(), row.rmt, port, key80(), row.peerOfB, row.peerLen);
    Capture cap;
    ASSERT_TRUE(cap.start("tcp port " + std::to_string(port)));
    Sink sink;
    ConnStarter cs;
    cs.set(ConnId(pfx(row.lcl, strchr(row.lcl, ':') ? 128 : 32), pfx(row.rmt, strchr(row.rmt, ':') ? 128 : 32), 0, uint16_t(port)),
           sink.cb(), params(50, 1, key80(), 255));
    ASSERT_TRUE(loopUntil([&] { return sink.outgoing() == 1; }));
    int peer = -1;
    ASSERT_TRUE(loopUntil([&] { return (peer = accept(l, nullptr, nullptr)) >= 0; }));
    fds_.push_back(peer);
    ASSERT_EQ(5, send(sink.conns[0]->sk.fd(), "ping\n", 5, 0));
    char buf[8];
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 20000));
    ASSERT_EQ(5, read(peer, buf, sizeof buf));
    std::string out = cap.fields({"ip.src", "ipv6.src", row.ttlField, row.dscpField, "tcp.option_kind", "tcp.flags.syn"}, row.lcl, 3);
    // Every segment A sent: hop limit 255, CS6 (48), signed.
    unsigned fromA = 0;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      if (line.find(row.lcl) != 0 && line.find(std::string("\t") + row.lcl) == std::string::npos) continue;
      fromA++;
      EXPECT_NE(std::string::npos, line.find("\t255\t48\t")) << line;
      size_t opts = line.find("\t255\t48\t");
      std::string kinds = opts == std::string::npos ? "" : "," + line.substr(opts + 8, line.rfind('\t') - opts - 8) + ",";
      EXPECT_NE(std::string::npos, kinds.find(",19,")) << line;
    }
    EXPECT_GE(fromA, 3u) << out;
    cs.clear();
  }
}

// A listener with a key for B refuses nc without one; a signed peer gets in.
TEST_F(Net, KeyedListenerRefusesUnsignedPeers) {
  unsigned port = freePort();
  Sink sink;
  ConnStarter cs;
  cs.set(ConnId(pfx("10.35.1.1", 32), pfx("10.35.2.0", 24), uint16_t(port), 0), sink.cb(), params(-1, 4, key80()));
  loopUntil([&] { return cs.user()->lsk && cs.user()->lsk->sk.fd() >= 0; });
  // nc waits for the handshake while this loop keeps the listener served.
  netns::Process nc = b_.run({netns::findProgram("nc"), "-z", "-w", "3", "10.35.1.1", std::to_string(port)});
  int st = -1;
  ASSERT_TRUE(loopUntil([&] { return waitpid(nc.pid(), &st, WNOHANG) == nc.pid(); }, 30000));
  nc.release();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << "nc connected without the key";
  EXPECT_EQ(0u, sink.incoming());
  int c = connectFrom(b_.holder(), "10.35.1.1", port, 0, key80(), "10.35.1.1", 32);
  ASSERT_EQ(1, connectResult(c, 20000));
  ASSERT_EQ(5, send(c, "ping\n", 5, 0));  // the listener defers accepting until data come
  ASSERT_TRUE(loopUntil([&] { return sink.incoming() == 1; }));
  EXPECT_TRUE(sink.conns[0]->incoming);
}

// A key longer than Linux signs with fails the connection both ways: no
// unsigned session in its place.
TEST_F(Net, OverlongKeyFailsInsteadOfGoingUnsigned) {
  unsigned port = freePort();
  int l = listenIn(b_.holder(), "10.35.2.1", port);  // takes anyone, signed or not
  std::string k81 = key80() + "Z";
  ConnStarter::Params p = params(20, 1, key80());
  p.kl = (uint8_t)k81.size();
  Sink out;
  ConnStarter cs;
  cs.set(ConnId(pfx("10.35.1.1", 32), pfx("10.35.2.1", 32), 0, uint16_t(port)), out.cb(), p);
  loopFor(1500);  // several retry periods
  EXPECT_EQ(0u, out.outgoing());
  EXPECT_LT(accept(l, nullptr, nullptr), 0) << "an unsigned session reached the peer";
  // The listening side of that wish turns unsigned peers away as well.
  ASSERT_TRUE(cs.user()->lsk);
  unsigned lport = 0;
  cs.clear();
  lport = freePort();
  ConnStarter in;
  ConnStarter::Params pi = params(-1, 1, key80());
  pi.kl = (uint8_t)k81.size();
  in.set(ConnId(pfx("10.35.1.1", 32), pfx("10.35.2.0", 24), uint16_t(lport), 0), out.cb(), pi);
  loopUntil([&] { return in.user()->lsk && in.user()->lsk->sk.fd() >= 0; });
  int c = connectFrom(b_.holder(), "10.35.1.1", lport);
  ASSERT_EQ(1, connectResult(c, 20000));
  ASSERT_EQ(5, send(c, "ping\n", 5, 0));
  char buf[8];
  ASSERT_TRUE(loopUntil([&] { return read(c, buf, sizeof buf) == 0; }));  // closed on it
  EXPECT_EQ(0u, out.incoming());
}

// Minimum TTL 255: a peer on the link gets in, one behind the router does
// not, even when it sends with TTL 255.
TEST_F(Net, MinTtlRefusesAPeerOneHopAway) {
  struct Row {
    const char *lcl, *any, *fromR, *fromB;
    unsigned anyLen;
  } rows[] = {
      {"10.35.1.1", "0.0.0.0", "10.35.1.2", "10.35.2.1", 0},
      {"fd35:1::1", "::", "fd35:1::2", "fd35:2::1", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lcl);
    bool v6 = strchr(row.lcl, ':');
    unsigned port = freePort();
    Sink sink;
    ConnStarter cs;
    cs.set(ConnId(pfx(row.lcl, v6 ? 128 : 32), pfx(row.any, row.anyLen), uint16_t(port), 0), sink.cb(),
           params(-1, 4, "", 255, 255));
    loopUntil([&] { return cs.user()->lsk && cs.user()->lsk->sk.fd() >= 0; });
    int far = connectFrom(b_.holder(), row.lcl, port, 255);
    int near = connectFrom(r_.holder(), row.lcl, port, 255);
    ASSERT_EQ(1, connectResult(near, 20000));
    ASSERT_EQ(5, send(near, "ping\n", 5, 0));
    ASSERT_TRUE(loopUntil([&] { return sink.incoming() == 1; }));
    loopFor(1500);  // SYN retransmits of the far peer come and go
    EXPECT_EQ(0, connectResult(far, 0)) << "the far peer got a handshake";
    EXPECT_EQ(1u, sink.incoming());
    cs.clear();
  }
}

// recvmsg reports the address a datagram was sent to and its interface;
// the reply leaves from that address because of the packet info added.
TEST_F(Net, MsgHdrPacketInfo) {
  struct Row {
    const char *second, *peer;
    afi_t afi;
  } rows[] = {{"10.35.1.9", "10.35.1.2", AFI_IP}, {"fd35:1::9", "fd35:1::2", AFI_IP6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.second);
    bool v6 = row.afi == AFI_IP6;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    fds_.push_back(fd);
    int one = 1;
    if (v6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    } else {
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    Socket s(fd);
    s.removeFd();  // the test keeps the descriptor
    Socket sk(dup(fd));
    ASSERT_TRUE(sk.bindPort(row.afi, 0));
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(sk.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    unsigned port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    int peer = sockIn(r_.holder(), v6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
    sockaddr_storage to = sockAddr(row.second, port, &len);
    ASSERT_EQ(2, sendto(peer, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), len));
    MsgHdr m;
    Prfx from;
    unsigned char buf[64];
    pollfd p{sk.fd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 20000));
    ASSERT_EQ(2, m.recvmsg(sk.fd(), from, buf, sizeof buf, 0));
    EXPECT_EQ(pfx(row.peer, v6 ? 128 : 32), from);
    Prfx dst;
    int ifindex = 0;
    ASSERT_TRUE(m.findPktinfo(dst, ifindex));
    EXPECT_EQ(pfx(row.second, v6 ? 128 : 32), dst);
    EXPECT_EQ(int(if_nametoindex("a0")), ifindex);
    sockaddr_storage ps;
    socklen_t plen = sizeof ps;
    getsockname(peer, reinterpret_cast<sockaddr*>(&ps), &plen);
    unsigned peerPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ps)->sin6_port : reinterpret_cast<sockaddr_in*>(&ps)->sin_port);
    MsgHdr reply;
    reply.addPktinfo(row.afi, 0, dst);
    ASSERT_EQ(5, reply.sendmsg(sk.fd(), from, peerPort, (const unsigned char*)"ab", 2, (const unsigned char*)"cde", 3));
    char got[16];
    sockaddr_storage src;
    socklen_t slen = sizeof src;
    pollfd q{peer, POLLIN, 0};
    ASSERT_EQ(1, poll(&q, 1, 20000));
    ASSERT_EQ(5, recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&src), &slen));
    EXPECT_EQ("abcde", std::string(got, 5));
    unsigned srcPort = 0;
    EXPECT_EQ(pfx(row.second, v6 ? 128 : 32), prefixSockaddr(reinterpret_cast<sockaddr*>(&src), 0, &srcPort));
  }
}

// Without multi: a wish holding an outgoing and an incoming connection stops
// listening and makes no new attempt while the incoming one stands, then
// listens and connects again once both are gone.
TEST_F(Net, BothDirectionsStopListeningAndAttempts) {
  unsigned myPort = freePort(), peerPort = freePort();
  int l = listenIn(b_.holder(), "10.35.2.1", peerPort);
  Sink sink;
  ConnStarter cs;
  cs.set(ConnId(pfx("10.35.1.1", 32), pfx("10.35.2.1", 32), uint16_t(myPort), uint16_t(peerPort)), sink.cb(),
         params(20, 1));
  ASSERT_TRUE(loopUntil([&] { return sink.outgoing() == 1; }));
  int first = -1;
  ASSERT_TRUE(loopUntil([&] { return (first = accept(l, nullptr, nullptr)) >= 0; }));
  fds_.push_back(first);
  // Still listening (no incoming one yet): the peer connects in as well.
  ASSERT_TRUE(loopUntil([&] { return cs.user()->lsk && cs.user()->lsk->sk.fd() >= 0; }));
  int in = connectFrom(b_.holder(), "10.35.1.1", myPort);
  ASSERT_EQ(1, connectResult(in, 20000));
  ASSERT_EQ(5, send(in, "ping\n", 5, 0));
  ASSERT_TRUE(loopUntil([&] { return sink.incoming() == 1; }));
  EXPECT_EQ(nullptr, cs.user()->lsk);
  ListenSkKey key;
  key.addr = pfx("10.35.1.1", 32);
  key.port = uint16_t(myPort);
  EXPECT_EQ(nullptr, ListenSk::find(key));
  int refused = connectFrom(b_.holder(), "10.35.1.1", myPort);
  EXPECT_EQ(-1, connectResult(refused, 20000));
  // The peer drops the outgoing connection: none is made again while the
  // incoming one stands.
  close(first);
  ASSERT_TRUE(loopUntil([&] { return cs.user()->out.empty(); }));
  loopFor(1000);  // five retry periods
  EXPECT_LT(accept(l, nullptr, nullptr), 0) << "a new attempt was made";
  EXPECT_TRUE(cs.user()->out.empty());
  EXPECT_EQ(nullptr, cs.user()->lsk);
  // Both gone: it listens and connects again.
  for (auto& c : sink.conns) c->sk.clear();
  int again = -1;
  ASSERT_TRUE(loopUntil([&] { return (again = accept(l, nullptr, nullptr)) >= 0; }));
  fds_.push_back(again);
  EXPECT_TRUE(loopUntil([&] { return cs.user()->lsk && cs.user()->lsk->sk.fd() >= 0; }));
}

// Two wishes of one local endpoint share one listener, which closes with the
// last; the narrower remote prefix gets the connection; set with the same id
// and params only swaps the callback; rt -1 listens while fewer than `a`
// incoming connections stand.
TEST_F(Net, SharedListenerLongestPrefixAndLimits) {
  unsigned port = freePort();
  Sink wide, narrow, later;
  ConnStarter w, n;
  w.set(ConnId(pfx("10.35.1.1", 32), pfx("10.35.0.0", 16), uint16_t(port), 0), wide.cb(), params(-1, 1));
  n.set(ConnId(pfx("10.35.1.1", 32), pfx("10.35.2.0", 24), uint16_t(port), 0), narrow.cb(), params(-1, 2));
  ASSERT_EQ(w.user()->lsk, n.user()->lsk);
  ListenSk* shared = w.user()->lsk;
  ASSERT_TRUE(loopUntil([&] { return shared->sk.fd() >= 0; }));
  EXPECT_EQ(2u, shared->users.size());

  int c1 = connectFrom(b_.holder(), "10.35.1.1", port);  // B is in both prefixes
  ASSERT_EQ(1, connectResult(c1, 20000));
  send(c1, "x", 1, 0);
  ASSERT_TRUE(loopUntil([&] { return narrow.incoming() == 1; }));
  EXPECT_EQ(0u, wide.incoming());
  int c2 = connectFrom(r_.holder(), "10.35.1.1", port);  // R is only in the /16
  ASSERT_EQ(1, connectResult(c2, 20000));
  send(c2, "x", 1, 0);
  ASSERT_TRUE(loopUntil([&] { return wide.incoming() == 1; }));
  // The /16 wish holds its one connection and left; the /24 one holds one of two.
  EXPECT_EQ(nullptr, w.user()->lsk);
  EXPECT_EQ(shared, n.user()->lsk);

  // Same id and params: the connections stay, new ones go to the new callback.
  ConnStartUser* before = n.user();
  n.set(ConnId(pfx("10.35.1.1", 32), pfx("10.35.2.0", 24), uint16_t(port), 0), later.cb(), params(-1, 2));
  EXPECT_EQ(before, n.user());
  EXPECT_EQ(1u, n.user()->in.size());
  int c3 = connectFrom(b_.holder(), "10.35.1.1", port);
  ASSERT_EQ(1, connectResult(c3, 20000));
  send(c3, "x", 1, 0);
  ASSERT_TRUE(loopUntil([&] { return later.incoming() == 1; }));
  EXPECT_EQ(1u, narrow.incoming());
  EXPECT_EQ(nullptr, n.user()->lsk);  // two of two
  ListenSkKey key;
  key.addr = pfx("10.35.1.1", 32);
  key.port = uint16_t(port);
  EXPECT_EQ(nullptr, ListenSk::find(key));
  // One closes: it listens again.
  narrow.conns[0]->sk.clear();
  ASSERT_TRUE(loopUntil([&] { return n.user()->lsk && n.user()->lsk->sk.fd() >= 0; }));
  // The listener closes with the last wish that holds it.
  n.clear();
  EXPECT_EQ(nullptr, ListenSk::find(key));
  int c4 = connectFrom(b_.holder(), "10.35.1.1", port);
  EXPECT_EQ(-1, connectResult(c4, 20000));
}

}  // namespace

namespace {

// Two wishes for each other, started one after the other (both are this
// library, on two loopback addresses): the first retries against nothing,
// then each connects out to the other while the other's accept waits for
// data. Each ends with one connection each way, stops listening and makes no
// new attempt.
TEST_F(Net, StaggeredWishesForEachOtherSettle) {
  unsigned px = freePort(), py = freePort();
  ConnId xid(pfx("127.0.0.1", 32), pfx("127.0.0.2", 32), uint16_t(px), uint16_t(py));
  ConnId yid(pfx("127.0.0.2", 32), pfx("127.0.0.1", 32), uint16_t(py), uint16_t(px));
  Sink xs, ys;
  ConnStarter x, y;
  x.set(xid, xs.cb(), params(20, 1));
  loopFor(800);  // four retry periods against a port nobody listens on
  EXPECT_EQ(0u, xs.conns.size());
  ASSERT_TRUE(x.user()->lsk);
  y.set(yid, ys.cb(), params(20, 1));
  ASSERT_TRUE(loopUntil([&] {
    return xs.incoming() == 1 && xs.outgoing() == 1 && ys.incoming() == 1 && ys.outgoing() == 1;
  })) << xs.conns.size() << " " << ys.conns.size();
  ListenSkKey kx, ky;
  kx.addr = xid.lcl;
  kx.port = uint16_t(px);
  ky.addr = yid.lcl;
  ky.port = uint16_t(py);
  EXPECT_EQ(nullptr, x.user()->lsk);
  EXPECT_EQ(nullptr, y.user()->lsk);
  EXPECT_EQ(nullptr, ListenSk::find(kx));
  EXPECT_EQ(nullptr, ListenSk::find(ky));
  loopFor(1000);  // five retry periods
  EXPECT_EQ(2u, xs.conns.size());
  EXPECT_EQ(2u, ys.conns.size());
  EXPECT_EQ(-1, x.user()->sk.fd()) << "an attempt in progress";
  EXPECT_EQ(-1, y.user()->sk.fd()) << "an attempt in progress";
}

}  // namespace
