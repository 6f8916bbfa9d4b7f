// The DNS query path run as a server in a child process, with settings wired
// by hand, and small client helpers for the tests.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/iostream.h"
#include "platform/qmsg/runner.h"
#include "services/resolver/cache.h"
#include "services/resolver/dns_message.h"
#include "services/resolver/resolver.h"
#include "tests/support/netns.h"
#include "tests/support/shell.h"

namespace qtest {

struct ServerOptions {
  unsigned maxUdp = 4096;
  unsigned maxTcpSessions = 20;
  unsigned serverTimeoutMs = 2000;
  unsigned totalTimeoutMs = 10000;
  std::vector<std::string> servers;     // IPv4 or IPv6 texts, in list order
  std::vector<DnsRecord> staticRecords;  // plain static entries in the cache
  std::string logPath;
  std::function<void(DnsResolver&, DnsCache&)> setup;  // runs in the server before it starts
};

inline DnsName name(const char* text) {
  DnsName n;
  nameFromText(string(text), n);
  return n;
}

inline DnsRecord aRecord(const char* owner, const char* addr, uint32_t ttl = 3600) {
  DnsRecord r;
  r.name = name(owner);
  IPAddr a{0};
  a.fromStr(addr, unsigned(strlen(addr)));
  r.setA(a);
  r.ttl = ttl;
  return r;
}

// Forks the server; it serves until killed.
inline netns::Process startServer(const ServerOptions& o) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return netns::Process(pid);
  if (!o.logPath.empty()) {
    FILE* f = freopen(o.logPath.c_str(), "w", stdout);
    (void)f;
  }
  zl::ThinRunner& runner = *zl::getRunner();
  DnsCache* cache = new DnsCache;
  cache->setNow(unsigned(time(nullptr)));
  DnsResolver* res = new DnsResolver(*cache, runner);
  res->config.maxUdp = o.maxUdp;
  res->config.queryServerTimeoutMs = o.serverTimeoutMs;
  res->config.queryTotalTimeoutMs = o.totalTimeoutMs;
  for (const std::string& s : o.servers) {
    UpstreamServer u;
    if (!u.v4.fromStr(s.c_str(), unsigned(s.size()))) {
      u.v4.addr = 0;
      u.v6.fromStr(s.c_str(), unsigned(s.size()));
    }
    res->servers.push_back(u);
  }
  for (const DnsRecord& r : o.staticRecords) cache->insert(r, true, false, string());
  // Answered locally, so that waitForPort never reaches (and rotates) an upstream.
  cache->insert(aRecord("probe.invalid", "127.0.0.53"), true, false, string());
  res->listener().setLeaveDelay = [](unsigned) {};
  if (o.setup) o.setup(*res, *cache);
  res->listener().setMaxTcpSessions(o.maxTcpSessions);
  res->listener().startListeners(false, true, 0, o.maxUdp);
  runner.addBeforeSleep([] { cout.flush(); });
  for (;;) {
    cache->setNow(unsigned(time(nullptr)));
    runner.runOnce(200);
  }
}

// Waits until something answers UDP on host:53.
inline bool waitForPort(const char* host, int family, int timeoutMs = 3000);

// One UDP exchange: sends `q`, returns the first datagram within timeoutMs.
inline bool udpExchange(const char* host, const std::vector<unsigned char>& q, std::vector<unsigned char>& reply,
                        int timeoutMs = 2000) {
  bool v6 = strchr(host, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    sockaddr_in6& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(53);
    inet_pton(AF_INET6, host, &sa.sin6_addr);
    len = sizeof(sa);
  } else {
    sockaddr_in& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, host, &sa.sin_addr);
    len = sizeof(sa);
  }
  // Connected, so a reply from any other source address is not accepted.
  connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  send(fd, q.data(), q.size(), 0);
  pollfd p{fd, POLLIN, 0};
  bool ok = false;
  if (poll(&p, 1, timeoutMs) == 1) {
    reply.resize(65536);
    ssize_t n = recv(fd, reply.data(), reply.size(), 0);
    if (n > 0) {
      reply.resize(size_t(n));
      ok = true;
    }
  }
  close(fd);
  return ok;
}

inline bool waitForPort(const char* host, int, int timeoutMs) {
  DnsMessage m;
  m.setId(1);
  DnsQuestion q;
  q.name = name("probe.invalid");
  m.questions.push_back(q);
  std::vector<unsigned char> buf(512), reply;
  buf.resize(composeMessage(m, buf.data(), 512));
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (udpExchange(host, buf, reply, 50)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline std::vector<unsigned char> query(const char* qname, uint16_t type, uint16_t id = 0x1234, uint16_t cls = 1) {
  DnsMessage m;
  m.setId(id);
  m.setRd(true);
  DnsQuestion q;
  q.name = name(qname);
  q.type = type;
  q.cls = cls;
  m.questions.push_back(q);
  std::vector<unsigned char> buf(512);
  buf.resize(composeMessage(m, buf.data(), 512));
  return buf;
}

inline std::string run(const std::string& cmd) { return testsupport::shellOutput(cmd); }

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qtest
