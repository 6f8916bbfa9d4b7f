// The hotspot handler, the per-request hotspot decision and the client
// re-evaluation.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>

#include "core/iostream.h"
#include "platform/kstub/hotspot_client.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/velcache/cache.h"
#include "services/velcache/hotspot.h"

namespace {

// Decides for each hotspot request whether it goes to the login servlet, to a redirect address or
// onward, and drops connections when a client's standing changes. Settings arrive in cmdSet, which
// moves the two listeners and passes on the servlet number. hotspotRequest weighs the kernel's
// client record and the walled garden, then leaves target, prefix and flags in the connection. It
// also files the connection in hotspotClients under the client's IPv4 address; hotspotForget takes
// it out again, and commands 1 and 2 walk that list through hotspotReevaluate.
const zl::u32_id HS_HTTP_PORT(1);
const zl::u32_id HS_SERVLET(2);
const zl::u32_id HS_HTTPS_PORT(3);
const zl::u32_id HS_CLIENT(11);
const zl::u32_id HS_CLIENT2(12);
const zl::u32_id HS_SERVER(13);

const unsigned HOTSPOT_SERVICE = 63;

const uint32_t FB_SERVLET = 0x08;
const uint32_t FB_FILTER = 0x01;
const uint32_t FB_NO_FILTER = 0x100;
const uint32_t FB_FILTER_ANY = 0xc0;
const uint32_t FB_ABSOLUTE = 0x10;
const uint32_t FB_CONNECT = 0x20;

string ipv4Text(uint32_t be) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a;
  a.s_addr = be;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return string(buf);
}

uint32_t clientIPv4(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr;
  const sockaddr_in6& a = reinterpret_cast<const sockaddr_in6&>(ss);
  uint32_t v = 0;
  if (ss.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) memcpy(&v, a.sin6_addr.s6_addr + 12, 4);
  return v;
}

// Page filtering lets a request through to the servlet only for pages:
// no extension, or one of the page kinds.
bool isPagePath(const string& path) {
  // The query is cut off first, so "/login?next=a.png" is judged as "/login", which has no dot and
  // counts as a page.
  int q = path.find('?');
  string p = q < 0 ? path : path.substr(0, unsigned(q));
  if (p.find("/counter.") >= 0) return false;
  int dot = p.rfind('.');
  if (dot < 0) return true;
  string ext = p.substr(unsigned(dot) + 1);
  // The first four match anywhere in the extension, so "xhtml", "php5" and "aspx" are pages too;
  // "jsp" and "pl" must match whole. The test is case-sensitive.
  return ext.find("htm") >= 0 || ext.find("php") >= 0 || ext.find("asp") >= 0 || ext.find("cfm") >= 0 ||
         ext == "jsp" || ext == "pl";
}

// Each address takes 28 bytes whatever its family, the size of a sockaddr_in6. An IPv4 address
// fills the first 16 and zeros pad the rest, which keeps the offsets in the servlet's block fixed.
void put28(string& out, const sockaddr_storage& ss) {
  char block[28];
  memset(block, 0, sizeof block);
  memcpy(block, &ss, ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof block);
  out.append(block, sizeof block);
}

}  // namespace

HotspotHandler::HotspotHandler(Proxy& proxy) : proxy_(proxy) {
  // Who may move the proxy's hotspot ports and close clients' connections.
  set_policy(CMD_SET, 0x80);
  // Commands 1 and 2 are the client changes that cmdUnknown handles.
  set_policy(1, 0x80);
  set_policy(2, 0x80);
}

void HotspotHandler::askForSettings() {
  zl::message m;
  vector<unsigned> to;
  to.push_back(1);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, 2u);
  vector<uint32_t> which;
  which.push_back(HOTSPOT_SERVICE);
  m.set(zl::u32_array_id(3), which);
  postMessage(std::move(m), Proxy::BUS_TIMEOUT_MS, [this](const zl::message& reply) {
    // A reply without this field reads as false, and then no notify goes out.
    if (!reply.get(zl::bool_id(6), false)) return;
    zl::message n;
    vector<unsigned> hs;
    hs.push_back(HOTSPOT_SERVICE);
    n.set(SYS_TO, hs);
    sendCmd(std::move(n), CMD_NOTIFY);
  });
}

zl::message HotspotHandler::cmdSet(const zl::message& req) {
  // Ports are compared as they take effect, with disabled counting as 0. Disabling a proxy on port
  // 8080 is thus a change from 8080 to 0: a stop with no start. Fields absent from the message
  // keep their old values.
  uint32_t oldHttp = disabled ? 0 : httpPort, oldHttps = disabled ? 0 : httpsPort;
  if (req.has(HS_SERVLET)) servlet = req.get(HS_SERVLET, 0u);
  if (req.has(HS_HTTP_PORT)) httpPort = req.get(HS_HTTP_PORT, 0u);
  if (req.has(HS_HTTPS_PORT)) httpsPort = req.get(HS_HTTPS_PORT, 0u);
  if (req.has(STD_DISABLED)) disabled = req.get(STD_DISABLED, true);
  proxy_.hotspotServlet = servlet;
  uint16_t newHttp = uint16_t(disabled ? 0 : httpPort), newHttps = uint16_t(disabled ? 0 : httpsPort);
  if (newHttp != uint16_t(oldHttp)) {
    cout << "change hotspot port to " << unsigned(newHttp) << endl;
    if (oldHttp) {
      cout << "stopHotspot" << endl;
      proxy_.stopListener(proxy_.hotspotHttp);
      proxy_.stopCheck();
    }
    if (newHttp) {
      cout << "startHotspot" << endl;
      proxy_.hotspotHttp.port = newHttp;
      // The cache is started only once the port listens.
      if (proxy_.startListener(proxy_.hotspotHttp)) {
        if (proxy_.cache) proxy_.cache->start();
        zl::getLooper()->setupLeave(0);
      }
    }
  }
  if (newHttps != uint16_t(oldHttps)) {
    cout << "change hotspot https port to " << unsigned(newHttps) << endl;
    if (oldHttps) {
      cout << "stopSecure" << endl;
      proxy_.stopListener(proxy_.hotspotHttps);
      proxy_.stopCheck();
    }
    if (newHttps) {
      cout << "start secure proxy" << endl;
      proxy_.hotspotHttps.port = newHttps;
      if (proxy_.startListener(proxy_.hotspotHttps)) zl::getLooper()->setupLeave(0);
    }
  }
  return zl::message();
}

// Command 1 carries two addresses and re-evaluates the second; equal ones mean no change. Command
// 2 uses only the first, and as second is then 0, a missing or zero address also ends here.
// Addresses come in host order, while the client list is keyed in network order, hence the htonl.
zl::message HotspotHandler::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != 1 && cmd != 2) return zl::Handler::cmdUnknown(req, cmd);
  uint32_t first = req.get(HS_CLIENT, 0u);
  uint32_t second = cmd == 1 ? req.get(HS_CLIENT2, 0u) : 0u;
  if (first == second) return zl::message();
  uint32_t client = cmd == 1 ? second : first;
  proxy_.hotspotReevaluate(cmd, htonl(client), req.get(HS_SERVER, 0xffffffffu));
  return zl::message();
}

// False means the connection cannot be served, and interceptStart closes it. True with no target
// set lets the request go to its own destination.
bool Proxy::hotspotRequest(ClientConn* c, bool* servlet) {
  *servlet = false;
  sockaddr_storage orig;
  socklen_t ol = sizeof orig;
  memset(&orig, 0, sizeof orig);
  bool haveOrig = getsockopt(c->fd, SOL_IP, SO_ORIGINAL_DST, &orig, &ol) == 0;
  // Kept now because later calls may overwrite errno before it is logged. A missing original
  // destination only matters once the servlet is chosen.
  int origErr = errno;
  uint32_t origDst = haveOrig && orig.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(orig).sin_addr.s_addr
                                                         : clientIPv4(c->dest);
  string client = sockaddrText(c->remote);
  kstub::HotspotClient rec;
  if (kstub::hotspotClient(c->fd, origDst, &rec) != 0) {
    cout << "hs request: client " << client << " not found!" << endl;
    return false;
  }
  uint32_t fb = rec.flags;
  bool intercepted = c->listener == &hotspotHttps;
  const ProxyRequest& r = c->req;
  // A chunked body counts even though its length is not known yet; a declared length of 0 does
  // not.
  bool body = (r.bodyMode == BODY_LENGTH && r.meta.contentLength > 0) || r.bodyMode == BODY_CHUNKED;
  bool toServlet = false;
  if (fb & FB_SERVLET) {
    toServlet = true;
  } else {
    // Says whether the walled garden is asked at all; if not, the request passes. With flags 0x41,
    // "GET /index.html" is asked about but "GET /a.png" is not; with 0x01 alone nothing is, as no
    // bit of FB_FILTER_ANY is set.
    bool garden = true;
    if ((fb & FB_FILTER) && !(fb & FB_NO_FILTER))
      garden = (fb & FB_FILTER_ANY) && !body && r.method != "POST" && isPagePath(c->path);
    if (garden && walledGarden) {
      AclInput in = aclInput(c);
      in.server = rec.serverId;
      // Only a result of 1 sends the request to the servlet; any other result lets it on.
      toServlet = walledGarden->match(in) == 1;
      // Intercepted TLS outside the garden cannot be shown a login page.
      if (toServlet && intercepted) return false;
    }
  }
  string dest = c->destLen ? sockaddrText(c->dest) : c->host;
  if (toServlet) {
    // The number names the servlet's socket, and 0 means there is none to connect to.
    unsigned number = c->port == 443 ? rec.httpsServlet : hotspotServlet;
    if (number == 0) {
      cout << "hs: " << client << " -> " << dest << ":" << unsigned(c->port) << " -> ERROR - no https servlet" << endl;
      return false;
    }
    bool connect = r.method == "CONNECT";
    if (connect || c->hostFromUrl) fb |= FB_ABSOLUTE;
    if (connect || intercepted) fb |= FB_CONNECT;
    char hex[16];
    snprintf(hex, sizeof hex, "%x", fb);
    cout << "hs: " << client << " -> " << dest << ":" << unsigned(c->port) << " -> :" << number << " proxy "
         << ((fb & (FB_SERVLET | FB_CONNECT)) ? 0 : 1) << " cfg " << hex << endl;
    sockaddr_un& u = reinterpret_cast<sockaddr_un&>(c->hsTarget);
    memset(&c->hsTarget, 0, sizeof c->hsTarget);
    u.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which makes this a Linux abstract socket name with no
    // file behind it. The length covers the whole structure, so the trailing zeros belong to the
    // name and the listener must bind with the same length.
    snprintf(u.sun_path + 1, sizeof u.sun_path - 1, "www-unix%u", number);
    c->hsTargetLen = sizeof(sockaddr_un);
    c->flags |= CF_HOTSPOT;
    if (!(fb & (FB_SERVLET | FB_CONNECT))) c->flags |= CF_HS_ABSOLUTE;
    if (!haveOrig) {
      cout << "hsrq: origdst failed: " << strerror(origErr) << endl;
      return false;
    }
    sockaddr_storage local;
    socklen_t ll = sizeof local;
    memset(&local, 0, sizeof local);
    if (getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) {
      cout << "hsrq: getsockname failed: " << strerror(errno) << endl;
      return false;
    }
    // Client, local and original address at 28 bytes each plus 4 flag bytes make 88, the value of
    // HOTSPOT_PREFIX. The flags go in host byte order, with the bits added above.
    c->hsPrefix.clear();
    put28(c->hsPrefix, c->remote);
    put28(c->hsPrefix, local);
    put28(c->hsPrefix, orig);
    c->hsPrefix.append(reinterpret_cast<const char*>(&fb), 4);
    *servlet = true;
  } else if (rec.redirectAddr && rec.redirectPort && !intercepted) {
    // The record's address is already in network order, but its port is in host order.
    sockaddr_in& a = reinterpret_cast<sockaddr_in&>(c->hsTarget);
    memset(&c->hsTarget, 0, sizeof c->hsTarget);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = rec.redirectAddr;
    a.sin_port = htons(rec.redirectPort);
    c->hsTargetLen = sizeof a;
    c->flags |= CF_HOTSPOT | CF_HS_ABSOLUTE;
  }
  // Every request that was not refused gets here, including one simply let through, so a later
  // change of the client can reach it. The scan keeps a connection with several requests from
  // being listed twice.
  uint32_t key = clientIPv4(c->remote);
  for (HotspotClientConns& e : hotspotClients)
    if (e.client == key) {
      for (ClientConn* x : e.conns)
        if (x == c) return true;
      e.conns.push_back(c);
      return true;
    }
  HotspotClientConns e;
  e.client = key;
  e.conns.push_back(c);
  hotspotClients.push_back(std::move(e));
  return true;
}

// The list holds plain pointers, so a connection has to be taken out before it is freed.
void Proxy::hotspotForget(ClientConn* c) {
  uint32_t key = clientIPv4(c->remote);
  for (unsigned i = 0; i < hotspotClients.size(); ++i) {
    HotspotClientConns& e = hotspotClients[i];
    if (e.client != key) continue;
    for (unsigned k = 0; k < e.conns.size(); ++k)
      if (e.conns[k] == c) e.conns.erase(e.conns.begin() + k);
    // This ends the life of e, so the loop must not go on with it; an address has one entry at
    // most.
    if (e.conns.empty()) hotspotClients.erase(hotspotClients.begin() + i);
    return;
  }
}

void Proxy::hotspotReevaluate(unsigned cmd, uint32_t client, uint32_t serverId) {
  // A copy, because closing a connection may lead to hotspotForget, which changes the list.
  vector<ClientConn*> conns;
  for (const HotspotClientConns& e : hotspotClients)
    if (e.client == client) conns = e.conns;
  cout << "hotspot client " << ipv4Text(client) << " changed: " << conns.size() << " connections" << endl;
  for (ClientConn* c : conns) {
    if (c->dead) continue;
    // A redirect sets CF_HOTSPOT too, but with an AF_INET target; only the servlet's is AF_UNIX.
    bool toServlet = (c->flags & CF_HOTSPOT) && c->hsTarget.ss_family == AF_UNIX;
    bool keep = false;
    // A connection still waiting for a header has no request to finish and is closed. Others are
    // kept until their current work ends if the command is 1, they talk to the servlet, or the
    // garden still admits them.
    if (c->state != READ_HEADER) {
      if (cmd == 1 || toServlet) {
        keep = true;
      } else if (walledGarden) {
        AclInput in = aclInput(c);
        in.server = serverId;
        keep = walledGarden->match(in) != 1;
      }
    }
    if (keep)
      c->flags |= CF_CLOSE_AFTER;
    else
      closeConnection(c);
  }
}
