// The hotspot client record: the kernel's option 89, else the table.
#include "platform/kstub/hotspot_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "platform/qmsg/root.h"

namespace kstub {

namespace {

// The address stays in network order, as inet_pton gives it, so lookUp can compare the two without
// conversion. Peers that are neither IPv4 nor IPv4-mapped yield false.
bool peerIPv4(int fd, uint32_t* addr) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    *addr = reinterpret_cast<sockaddr_in&>(ss).sin_addr.s_addr;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6&>(ss).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    memcpy(addr, a.s6_addr + 12, 4);
    return true;
  }
  return false;
}

bool number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  // Text without digits makes strtoul return 0 with no error, so end == text has to catch it; *end
  // rejects trailing characters.
  if (errno || end == text || *end || v > max) return false;
  *out = v;
  return true;
}

// The table's line for the client, parsed; false when absent or malformed.
bool lookUp(FILE* f, uint32_t client, HotspotClient* out) {
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char* hash = strchr(line, '#');
    if (hash) *hash = 0;
    char addr[64], redirect[64], flags[32], server[32], port[32], servlet[32];
    // Each width is one less than its array, for the zero. Blank, comment and short lines give
    // fewer than six words and are skipped.
    if (sscanf(line, "%63s %31s %31s %63s %31s %31s", addr, flags, server, redirect, port, servlet) != 6) continue;
    in_addr a, r;
    if (inet_pton(AF_INET, addr, &a) != 1 || a.s_addr != client) continue;
    unsigned long fl, sv, pt, sl;
    if (strcmp(redirect, "0") == 0)
      r.s_addr = 0;
    else if (inet_pton(AF_INET, redirect, &r) != 1)
      return false;
    // All numbers are checked before the first write, so a malformed line leaves *out untouched.
    // It also ends the search: a later line for the same client is not tried.
    if (!number(flags, 0xffffffffUL, &fl) || !number(server, 0xffffffffUL, &sv) || !number(port, 0xffff, &pt) ||
        !number(servlet, 0xffff, &sl))
      return false;
    out->flags = uint32_t(fl);
    out->serverId = uint32_t(sv);
    out->redirectAddr = r.s_addr;
    out->redirectPort = uint16_t(pt);
    out->httpsServlet = uint16_t(sl);
    return true;
  }
  return false;
}

}  // namespace

int hotspotClient(int fd, uint32_t origDst, HotspotClient* out) {
  unsigned char buf[16];
  memset(buf, 0, sizeof buf);
  memcpy(buf, &origDst, 4);
  socklen_t len = sizeof buf;
  if (getsockopt(fd, IPPROTO_IP, IP_HOTSPOT_CLIENT, buf, &len) == 0 && len == sizeof buf) {
    memcpy(out, buf, sizeof buf);
    return 0;
  }
  // Only an unsupported option leads to the table; other failures return with the errno of
  // getsockopt.
  if (errno != ENOPROTOOPT) return -1;
  FILE* f = fopen(zl::rootPath("/ram/kstub/hotspot-clients").c_str(), "re");
  if (!f) {
    // This replaces the errno of fopen, whose ENOENT for a missing table would read as an unknown
    // client.
    errno = ENOPROTOOPT;
    return -1;
  }
  uint32_t client;
  bool found = peerIPv4(fd, &client) && lookUp(f, client, out);
  fclose(f);
  if (!found) {
    // Set after fclose, which may itself change errno.
    errno = ENOENT;
    return -1;
  }
  return 0;
}

}  // namespace kstub
