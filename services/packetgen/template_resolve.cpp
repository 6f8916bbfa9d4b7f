// The automatic values of a structured template: the outgoing interface
// from the routes (or the user's interface), the addresses of that
// interface, the header fields that follow from the stack, the router's own
// addresses for source and local destination, and the outgoing port.
#include <arpa/inet.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/devmirror.h"
#include "platform/qmsg/kernel_if.h"
#include "platform/qmsg/kernel_mac.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/packet_template.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {

const uint32_t NONE = 0xffffffffu;
const uint64_t MAC_ALL = 0xffffffffffffull;

// Fields of the address mirrors [20,1] and [20,37].
const zl::be32_id A4_ADDR(1);
const zl::be32_id A4_MASK(3);
const zl::u32_id A4_IFACE(5);
const zl::addr6_id A6_ADDR(1);
const zl::u32_id A6_PREFIX(2);
const zl::u32_id A6_FLAGS(5);
const zl::u32_id A6_IFACE(7);

uint64_t macOf(const MacAddr& m) { return m.v64(); }

// The MAC of an interface (by its [20,0] record's kernel name), 0 if none.
uint64_t ifaceMac(unsigned devid) {
  const zl::message* dev = service().interfaces().devid2msg(devid);
  if (!dev) return 0;
  string kname = dev->get(IF_KNAME, string());
  if (kname.empty()) return 0;
  return macOf(zl::kernelGetMacAddr(kname.c_str()));
}

// The type word for the header after a MAC or VLAN header.
bool typeBefore(uint32_t next, uint64_t& type) {
  switch (next) {
    case K_IP: type = 0x0800; return true;
    case K_IPV6: type = 0x86dd; return true;
    case K_VLAN: type = 0x8100; return true;
  }
  return false;
}

uint64_t protoBefore(uint32_t next) { return next == K_UDP ? 17 : next == K_TCP ? 6 : 47; }

// The kind after each occurrence of `kind` (K_NO at the end of the stack).
vector<uint32_t> followers(const PacketTemplate& t, unsigned kind) {
  vector<uint32_t> out;
  for (size_t i = 0; i < t.stack.size(); ++i)
    if (t.stack[i] == kind) out.push_back(i + 1 < t.stack.size() ? t.stack[i + 1] : K_NO);
  return out;
}

void resize(vector<uint64_t>& v, size_t n, uint64_t fill) {
  while (v.size() > n) v.pop_back();
  while (v.size() < n) v.push_back(fill);
}

void setAll(vector<uint64_t>& v, size_t n, uint64_t value) {
  v.clear();
  resize(v, n, value);
}

bool route4(uint32_t dst, morvane_route_parameters& r) {
  memset(&r, 0, sizeof r);
  r.dst = htonl(dst);
  return service().engine().route(r);
}

bool route6(const IPAddr6& dst, morvane_route6_parameters& r) {
  memset(&r, 0, sizeof r);
  memcpy(r.dst, dst.b, 16);
  return service().engine().route6(r);
}

// An address row of the router with exactly this address, else one whose
// network holds it; its interface, or NONE.
unsigned ownIface4(uint32_t addr) {
  const vector<zl::message>& rows = service().addr4().rows();
  for (const zl::message& m : rows)
    if (ntohl(m.get(A4_ADDR, 0u)) == addr) return m.get(A4_IFACE, NONE);
  for (const zl::message& m : rows) {
    uint32_t mask = ntohl(m.get(A4_MASK, 0u));
    if (mask && (ntohl(m.get(A4_ADDR, 0u)) & mask) == (addr & mask)) return m.get(A4_IFACE, NONE);
  }
  return NONE;
}

unsigned ownIface6(const IPAddr6& addr) {
  const vector<zl::message>& rows = service().addr6().rows();
  for (const zl::message& m : rows)
    if (m.get(A6_ADDR, IPAddr6()) == addr) return m.get(A6_IFACE, NONE);
  for (const zl::message& m : rows) {
    unsigned len = m.get(A6_PREFIX, 128u);
    if (!len) continue;
    IPAddr6 a = m.get(A6_ADDR, IPAddr6()), b = addr;
    a.mask(len);
    b.mask(len);
    if (a == b) return m.get(A6_IFACE, NONE);
  }
  return NONE;
}

// The first IPv6 address of the interface whose field 5 is 0, else the
// first on it at all; :: when none.
IPAddr6 ifaceAddr6(unsigned devid) {
  IPAddr6 any = {};
  bool haveAny = false;
  for (const zl::message& m : service().addr6().rows()) {
    if (m.get(A6_IFACE, NONE) != devid) continue;
    if (!m.get(A6_FLAGS, 0u)) return m.get(A6_ADDR, IPAddr6());
    if (!haveAny) {
      any = m.get(A6_ADDR, IPAddr6());
      haveAny = true;
    }
  }
  return any;
}

}  // namespace

void resolvePacketTemplate(PacketTemplate& t) {
  GeneratorService& svc = service();
  EngineUse use(svc.engine());
  const zl::DeviceMirror& ifaces = svc.interfaces();
  unsigned n4 = t.count(K_IP), n6 = t.count(K_IPV6);
  auto dst4 = [&](unsigned n) { return n == 0 && t.route4Set ? t.route4 : uint32_t(t.value(IP4_DST, n)); };
  auto dst6 = [&](unsigned n) { return n == 0 && t.route6Set ? t.route6 : t.value6(V6_DST, n); };

  // 1. The outgoing interface, and the next hop of the first header.
  unsigned out = t.ifaceSet ? t.iface : NONE;
  bool have4 = false, have6 = false;
  uint32_t hop4 = 0;
  IPAddr6 gw6 = {};
  if (!use.error()) {
    morvane_route_parameters r;
    if (n4 && route4(dst4(0), r)) {
      have4 = true;
      hop4 = r.nexthop;
      if (!t.ifaceSet) out = ifaces.ifindex2devid(r.ifindex);
    }
    morvane_route6_parameters r6;
    if (n6 && route6(dst6(0), r6)) {
      have6 = true;
      memcpy(gw6.b, r6.gateway, 16);
      // An on-link destination is its own next hop.
      if (gw6.empty()) gw6 = dst6(0);
      if (!t.ifaceSet) out = ifaces.ifindex2devid(r6.ifindex);
    }
  }

  // 2. MAC headers.
  {
    vector<uint32_t> next = followers(t, K_MAC);
    size_t n = next.size();
    resize(t.fields[MAC_DST].autov, n, MAC_ALL);
    resize(t.fields[MAC_SRC].autov, n, 0);
    resize(t.fields[MAC_TYPE].autov, n, 0);
    if (n && out != NONE) {
      uint64_t mac = ifaceMac(out);
      if (mac) t.fields[MAC_SRC].autov[0] = mac;
    }
    for (size_t j = 0; j < n; ++j) typeBefore(next[j], t.fields[MAC_TYPE].autov[j]);
  }
  // 3. VLAN headers.
  {
    vector<uint32_t> next = followers(t, K_VLAN);
    size_t n = next.size();
    resize(t.fields[VLAN_PRIO].autov, n, 0);
    setAll(t.fields[VLAN_ID].autov, 0, 0);
    for (size_t j = 0; j < n; ++j) t.fields[VLAN_ID].autov.push_back(j + 1);
    resize(t.fields[VLAN_TYPE].autov, n, 0);
    for (size_t j = 0; j < n; ++j) typeBefore(next[j], t.fields[VLAN_TYPE].autov[j]);
  }
  // 4. IPv4 headers.
  {
    vector<uint32_t> next = followers(t, K_IP);
    size_t n = next.size();
    resize(t.fields[IP4_TOS].autov, n, 0);
    resize(t.fields[IP4_IDENT].autov, n, 0);
    resize(t.fields[IP4_FRAG].autov, n, 0);
    setAll(t.fields[IP4_TTL].autov, n, 64);
    t.fields[IP4_PROTO].autov.clear();
    for (uint32_t k : next) t.fields[IP4_PROTO].autov.push_back(protoBefore(k));
    vector<uint64_t>& src = t.fields[IP4_SRC].autov;
    setAll(src, n, 0);
    if (n && out != NONE) {
      const zl::message* dev = ifaces.devid2msg(out);
      uint32_t a = 0;
      if (dev && dev->has(IF_ADDR)) a = dev->get(IF_ADDR, 0u);
      else if (dev) a = zl::kernelGetIPAddr(dev->get(IF_KNAME, string()).c_str());
      src[0] = ntohl(a);
    }
    for (size_t j = 0; j < n && !use.error(); ++j) {
      if (src[j]) continue;
      morvane_route_parameters r;
      if (route4(dst4(unsigned(j)), r)) src[j] = ntohl(r.src);
    }
    resize(t.fields[IP4_DST].autov, n, 0);
  }
  // 5. IPv6 headers.
  {
    vector<uint32_t> next = followers(t, K_IPV6);
    size_t n = next.size();
    resize(t.fields[V6_TC].autov, n, 0);
    resize(t.fields[V6_FLOW].autov, n, 0);
    t.fields[V6_NH].autov.clear();
    for (uint32_t k : next) t.fields[V6_NH].autov.push_back(protoBefore(k));
    setAll(t.fields[V6_HOP].autov, n, 64);
    vector<IPAddr6>& src = t.fields[V6_SRC].auto6;
    IPAddr6 zero = {};
    src.clear();
    for (size_t j = 0; j < n; ++j) src.push_back(zero);
    if (n && out != NONE) src[0] = ifaceAddr6(out);
    for (size_t j = 0; j < n && !use.error(); ++j) {
      if (!src[j].empty()) continue;
      morvane_route6_parameters r;
      if (route6(dst6(unsigned(j)), r)) memcpy(src[j].b, r.src, 16);
    }
    vector<IPAddr6>& dst = t.fields[V6_DST].auto6;
    while (dst.size() > n) dst.pop_back();
    while (dst.size() < n) dst.push_back(zero);
  }
  // 6. UDP, TCP and raw headers.
  {
    size_t n = t.count(K_UDP);
    setAll(t.fields[UDP_SRC].autov, n, 100);
    setAll(t.fields[UDP_DST].autov, n, 200);
    setAll(t.fields[UDP_CSUM].autov, n, 0);
    n = t.count(K_TCP);
    setAll(t.fields[TCP_SRC].autov, n, 100);
    setAll(t.fields[TCP_DST].autov, n, 200);
    setAll(t.fields[TCP_SEQ].autov, n, 0);
    setAll(t.fields[TCP_ACK].autov, n, 0);
    setAll(t.fields[TCP_DOFF].autov, n, 5);
    setAll(t.fields[TCP_FLAGS].autov, n, 0);
    setAll(t.fields[TCP_WIN].autov, n, 0x8000);
    setAll(t.fields[TCP_URG].autov, n, 0);
    t.fields[RAW_BYTES].autoS.clear();
    for (size_t j = t.count(K_RAW); j; --j) t.fields[RAW_BYTES].autoS.push_back(string());
  }
  // 7. The next hop to resolve once the template is accepted.
  t.hopIfindex = 0;
  if (t.count(K_MAC) && out != NONE) {
    unsigned ifindex = ifaces.devid2ifindex(out);
    if (n4 && have4 && hop4) {
      t.hopIfindex = ifindex;
      t.hopV6 = false;
      t.hop4 = hop4;
    } else if (!n4 && n6 && have6) {
      t.hopIfindex = ifindex;
      t.hopV6 = true;
      t.hopSrc6 = t.value6(V6_SRC, 0);
      t.hop6 = gw6;
    }
  }
  // 8. The source's own interface.
  bool haveMac = t.count(K_MAC) != 0;
  {
    unsigned own = NONE;
    uint32_t s4 = n4 ? uint32_t(t.value(IP4_SRC, 0)) : 0;
    if (s4) own = ownIface4(s4);
    else if (n6 && !t.value6(V6_SRC, 0).empty()) own = ownIface6(t.value6(V6_SRC, 0));
    if (own != NONE) {
      if (out == NONE) out = own;
      uint64_t mac = ifaceMac(own);
      if (haveMac && mac) t.fields[MAC_SRC].autov[0] = mac;
    }
  }
  // 9. A destination of the router's own.
  if (haveMac) {
    unsigned own = NONE;
    uint32_t d4 = n4 ? uint32_t(t.value(IP4_DST, 0)) : 0;
    if (d4) own = ownIface4(d4);
    else if (n6 && !t.value6(V6_DST, 0).empty()) own = ownIface6(t.value6(V6_DST, 0));
    if (own != NONE) {
      uint64_t mac = ifaceMac(own);
      t.fields[MAC_DST].autov[0] = mac == t.value(MAC_SRC, 0) ? MAC_ALL : mac;
    }
  }
  // 10. The port.
  t.effPort = NONE;
  t.effIface = NONE;
  if (t.portSet) {
    t.effPort = t.port;
    if (GeneratorPort* p = svc.ports().get(t.port)) t.effIface = p->iface;
  } else if (out != NONE) {
    t.effPort = svc.ports().dynamicPortFor(out);
    t.effIface = out;
    if (t.effPort != NONE && t.effPort != 0) t.dynPort = t.effPort;
    else t.effPort = NONE;
  }
}

void startNextHopResolver(PacketTemplate& t) {
  delete t.resolver;
  t.resolver = nullptr;
  if (!t.hopIfindex) return;
  PacketTemplate* tp = &t;
  bool v6 = t.hopV6;
  string addr = v6 ? t.hop6.str(false) : IPAddr{t.hop4}.str();
  auto onAnswer = [tp, v6, addr](const MacAddr& answer) {
    MacAddr mac = answer;
    if (mac.empty()) return;
    cout << (v6 ? "on nd resolved " : "on arp resolved ") << addr << " -> " << mac.str() << endl;
    delete tp->resolver;  // the callback's own resolver: nothing of it is used after this
    tp->resolver = nullptr;
    if (tp->fields[MAC_DST].autov.empty() || !tp->gen) return;
    tp->fields[MAC_DST].autov[0] = mac.v64();
    buildPacketTemplate(*tp);
    GeneratorService& svc = service();
    svc.rawTemplates().checkRawTemplate(*tp->gen);
    svc.packetTemplates().changed(tp, false);
    svc.rawTemplates().changed(tp->gen, false);
  };
  if (v6) t.resolver = zl::createNdResolver(t.hopIfindex, t.hopSrc6, t.hop6, onAnswer);
  else t.resolver = zl::createArpResolver(t.hopIfindex, t.hop4, onAnswer);
}

}  // namespace pgen
