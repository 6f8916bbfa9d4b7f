// The forwarder under test: the real portman with pty ports (portman_env.h)
// and the real vorlink on the same runtime root; entries added with zcon.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "services/portman/tests/portman_env.h"

namespace vltest {

using pmtest::field;
using pmtest::readText;
using pmtest::waitFor;

// A TCP port nobody listens on now (the forwarder binds it right after;
// tests add the entry again on another port when it is taken meanwhile).
inline unsigned freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

inline int connectTo(unsigned port, uint32_t addr = htonl(INADDR_LOOPBACK)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads until `n` bytes came or `ms` passed; what came.
inline std::string readSome(int fd, size_t n, int ms = 5000) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0 && errno == EAGAIN) continue;
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

// True when the peer closed the connection within ms.
inline bool closedByPeer(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 0 || (p.revents & (POLLHUP | POLLERR));
}

inline bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

using testsupport::toHex;

class Env : public pmtest::Env {
 public:
  pid_t vorlink = -1;
  std::vector<std::string> vorEnv;

  ~Env() { pmtest::kill9(vorlink); }

  std::string vlog() const { return readText(root + "/vorlink.log"); }

  bool start(const std::vector<std::string>& ports = {"ttyS0"}) {
    if (!setUp(ports)) return false;
    std::string list;
    for (const std::string& p : ports) list += dev(p) + " ";
    extraEnv.push_back("OMB_KSTUB_TTY=" + list);
    if (!startPortman()) return false;
    std::vector<std::string> e = env();
    e.insert(e.end(), vorEnv.begin(), vorEnv.end());
    vorlink = pmtest::spawn({pmtest::bin("vorlink")}, e, root + "/vorlink.log");
    if (!waitFor([&] { return field(zcon({"168,1", "getcount"}), "STD_COUNT u32") != ""; }, 20000))
      return fail("vorlink does not answer: " + vlog());
    return true;
  }

  // Adds an entry on a free TCP port (another one when that was taken
  // before the forwarder bound it); its id and port.
  bool addEntry(std::vector<std::string> fields, unsigned* id, unsigned* port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      unsigned p = freePort();
      std::vector<std::string> args = {"168,1", "add", "u32:5=" + std::to_string(p)};
      args.insert(args.end(), fields.begin(), fields.end());
      std::string out = zcon(args);
      std::string sid = field(out, "STD_ID u32");
      if (sid.empty()) return fail("add failed: " + out);
      unsigned got = unsigned(std::stoul(sid));
      std::string listening = "listening on 0.0.0.0:" + std::to_string(p);
      if (waitFor([&] { return vlog().find(listening) != std::string::npos; }, 5000)) {
        *id = got;
        *port = p;
        return true;
      }
      zcon({"168,1", "remove", "u32:STD_ID=" + std::to_string(got)});
    }
    return fail("no entry could listen: " + vlog());
  }

  std::string stateFile(const std::string& name) const { return root + "/ram/kstub/tty" + dev(name); }
};

}  // namespace vltest
