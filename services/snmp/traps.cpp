/*
 * Turns events into SNMP traps and sends them over UDP to port 162 of each configured target. A
 * trigger message reaches TrapSender::send, which offers it to the generators in order until one
 * fills a TrapDescriptor; sendTo then encodes that descriptor as v1, v2c or v3 for one target.
 * Link traps depend on linkState_, which subscribeInterfaces fills before it subscribes, so that
 * later notices can be compared with a known state. An empty trigger stands for the start of the
 * agent and is accepted only by a generator that start adds for that one call.
 */
#include "services/snmp/traps.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"
#include "services/snmp/ber.h"
#include "services/snmp/communities.h"
#include "services/snmp/usm.h"
#include "services/snmp/v3_seal.h"

namespace {

// A target carries its address in one of these two fields; sendTo looks at the IPv4 one first.
const zl::be32_id F_TARGET4(16);
const zl::addr6_id F_TARGET6(14);
const zl::string_id F_TRAP_OID(1001);
const zl::u32_id F_TRAP_TYPE(1002);
const zl::string_id F_TRAP_VALUE(1003);
const unsigned kSystemService = 24;
const vector<uint32_t> kInterfaces{20, 0};
// Used both as the key to subscribe with and as the command that linkTrap expects in a notice.
const uint32_t kLinkNotice = 0x10004;
const zl::u32_id F_IF_FLAGS(0x10002);
const zl::u32_id F_IF_STATUS(0x10003);
// The status bits compared between notices: link up (0x100) and 0x400.
const uint32_t kLinkBits = 0x500;

// Clearing the top bit keeps the value within 0 to 2147483647, the range of a v3 message ID;
// 0xffffffff becomes 0x7fffffff.
uint32_t randomWord() {
  uint32_t v = 0;
  qcrypt::getDefaultRng().fill(&v, sizeof v);
  return v & 0x7fffffffu;  // a positive INTEGER
}

// A trap asked for on the bus: command 1 with the variable in 1001-1003.
bool busTrap(SnmpLooper* agent, const zl::message& m, TrapDescriptor& d) {
  // A message without a command reads as 0, so the empty start trigger is turned down here as
  // well.
  if (m.get(SYS_CMD, 0u) != 1) return false;
  const vector<uint32_t>* from = m.find(SYS_FROM);
  // Only messages whose sender path begins with 24 depend on this setting; other senders, or none
  // given, go on.
  if (from && !from->empty() && (*from)[0] == kSystemService && !agent->hasGenerator(TrapSender::kSystemTraps))
    return false;
  d.oid = Oid("1.3.6.1.4.1.50613.1.1.9");
  // Generic 6 means enterprise specific. In v2c and v3 the OID then gets ".0." and the specific
  // number appended, here giving 1.3.6.1.4.1.50613.1.1.9.0.1.
  d.generic = 6;
  d.specific = 1;
  if (m.has(F_TRAP_OID) && m.has(F_TRAP_TYPE)) {
    TrapDescriptor::Var v;
    v.oid = Oid(m.get(F_TRAP_OID, string()).c_str());
    v.type = m.get(F_TRAP_TYPE, 0u);
    // A variable without a value is kept only if its type is NUL. Otherwise it is left out and the
    // trap goes without it.
    if (const string* t = m.find(F_TRAP_VALUE)) {
      v.value = *t;
      d.vars.push_back(v);
    } else if (v.type == ber::NUL) {
      d.vars.push_back(v);
    }
  }
  return true;
}

// One descriptor variable; false when its type or text makes no value.
bool writeVar(OutStream& o, const TrapDescriptor::Var& v) {
  // BER packs the first two arcs of an OID together, so a shorter one has no encoding.
  if (v.oid.size() < 2) return false;
  // Remembers where the variable starts, so that a failure can cut the output back to here and
  // leave the varbind list well formed.
  unsigned mark = o.size();
  o.enterSeq();
  if (!o.writeOid(v.oid)) {
    o.exitSeq();
    o.truncate(mark);
    return false;
  }
  bool ok = true;
  switch (v.type) {
    case ber::INTEGER:
      // Text that is not a number gives 0, and "-5" is passed on as the bits 0xfffffffb.
      o.writeInt(uint32_t(strtol(v.value.c_str(), nullptr, 10)), ber::INTEGER);
      break;
    case ber::COUNTER32:
    case ber::GAUGE32:
    case ber::TIMETICKS:
    case 71:
      o.writeInt(uint32_t(strtoul(v.value.c_str(), nullptr, 10)), (unsigned char)v.type);
      break;
    case ber::OCTETS:
      o.writeString(v.value);
      break;
    case ber::NUL:
      o.writeEmpty(ber::NUL);
      break;
    case ber::OBJECT_ID:
      ok = o.writeOid(Oid(v.value.c_str()));
      break;
    case ber::IPADDRESS: {
      IPAddr a{0};
      ok = a.fromStr(v.value.c_str(), v.value.size());
      if (ok) o.writeBytes(&a.addr, 4, ber::IPADDRESS);
      break;
    }
    default:
      ok = false;  // no value the manager could read
  }
  if (!ok) {
    // Close the sequence entered above, then drop it.
    o.exitSeq();
    o.truncate(mark);
    return false;
  }
  o.exitSeq();
  return true;
}

}  // namespace

TrapSender::TrapSender(SnmpLooper* agent) : agent_(agent) {
  SnmpLooper* a = agent;
  // The order counts, as the first generator to return true wins. The second lambda holds this, so
  // the sender must stay at the same address while the list is in use.
  generators_.push_back([a](const zl::message& m, TrapDescriptor& d) { return busTrap(a, m, d); });
  // Checking linkActive_ first drops notices that still arrive after unsubscribing.
  generators_.push_back([this](const zl::message& m, TrapDescriptor& d) { return linkActive_ && linkTrap(m, d); });
}

const char* TrapSender::subscriptionName(uint32_t id) { return id == 0 ? "interfaces" : ""; }

// Drops the current subscription and builds it again from the agent's list, which also reloads the
// link states. Ids outside the subscription range and repeated ids are skipped.
void TrapSender::resubscribe() {
  if (unsubscribeInterfaces()) cerr << "unsubscribed from " << subscriptionName(0) << endl;
  bool done[kSubscriptions] = {};
  for (uint32_t id : agent_->trapGenerators()) {
    if (id >= kSubscriptions || done[id]) continue;
    done[id] = true;
    if (subscribeInterfaces()) cerr << "subscribed to " << subscriptionName(id) << endl;
  }
}

// Subscribing and unsubscribing both take the filter from here, so the two calls pass the same
// one.
zl::message TrapSender::interfaceFilter() {
  zl::message f;
  f.set(F_IF_FLAGS, 0u);
  f.set(zl::u32_id(0x10011), 128u);
  return f;
}

bool TrapSender::subscribeInterfaces() {
  linkState_.clear();
  // The interfaces' status as it is now, so that only changes send traps.
  bool first = true;
  uint32_t cookie = 0;
  // Reads the interface list page by page. The limit on pages ends the loop even if the other side
  // never stops handing out cookies.
  for (unsigned pages = 0; pages < 10000; ++pages) {
    zl::message req;
    req.set(SYS_TO, kInterfaces);
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    if (!first) req.set(STD_COOKIE, cookie);
    zl::message reply = agent_->exchangeMessage(req, 6000);
    // An error ends the reading but not the subscription. An interface missing from the map counts
    // as changed at its first notice.
    if (zl::isError(reply)) break;
    for (const zl::message& o : reply.get(STD_LIST, vector<zl::message>())) {
      if (!o.has(STD_ID) || !o.has(F_IF_FLAGS) || !o.has(F_IF_STATUS)) continue;
      if (o.get(F_IF_FLAGS, 0u) & 0x80u) continue;
      linkState_[o.get(STD_ID, 0u)] = o.get(F_IF_STATUS, 0u) & kLinkBits;
    }
    uint32_t next = reply.get(STD_COOKIE, 0xffffffffu);
    // A missing cookie reads as 0xffffffff and marks the last page. After the first page the
    // cookie must also grow: 40 followed by 40 stops here and does not fetch the same page again.
    if (next == 0xffffffffu || (!first && next <= cookie)) break;
    cookie = next;
    first = false;
  }
  linkActive_ = true;
  agent_->subscribe(kInterfaces, kLinkNotice, interfaceFilter());
  return true;
}

bool TrapSender::unsubscribeInterfaces() {
  if (!linkActive_) return false;
  linkActive_ = false;
  agent_->unsubscribe(kInterfaces, kLinkNotice, interfaceFilter());
  return true;
}

// Each false return comes before d is touched, because send hands the same descriptor to the next
// generator.
bool TrapSender::linkTrap(const zl::message& m, TrapDescriptor& d) {
  if (m.get(SYS_CMD, 0u) != kLinkNotice || !m.has(F_IF_STATUS) || !m.has(STD_ID)) return false;
  uint32_t id = m.get(STD_ID, 0u);
  if (!agent_->trapsInterface(id)) {
    cout << "trap filtred" << endl;
    return false;
  }
  uint32_t s = m.get(F_IF_STATUS, 0u) & kLinkBits;
  map<uint32_t, uint32_t>::iterator it = linkState_.find(id);
  // Only the masked bits count. Going from 0x100 to 0x500 is a change and sends another link-up
  // trap, while a notice that differs in other bits stops here.
  if (it != linkState_.end() && it->second == s) {
    cout << "same status" << endl;
    return false;
  }
  linkState_[id] = s;
  bool up = s & 0x100u;
  // These are the standard linkUp and linkDown OIDs, matching generic numbers 3 and 2 in a v1
  // trap.
  d.oid = Oid(up ? "1.3.6.1.6.3.1.1.5.4" : "1.3.6.1.6.3.1.1.5.3");
  d.generic = up ? 3 : 2;
  d.specific = 0;
  bool disabled = m.get(STD_DISABLED, false);
  bool running = m.get(zl::bool_id(0x1000E), false);
  struct {
    const char* column;
    uint32_t value;
  } vars[] = {
      {"1.3.6.1.2.1.2.2.1.1", id},
      {"1.3.6.1.2.1.2.2.1.7", disabled ? 2u : 1u},
      {"1.3.6.1.2.1.2.2.1.8", disabled || !running ? 2u : 1u},
  };
  for (const auto& v : vars) {
    TrapDescriptor::Var x;
    // The interface id is the row index: for interface 7 the last column becomes
    // 1.3.6.1.2.1.2.2.1.8.7.
    x.oid = Oid(v.column).append(id);
    x.type = ber::INTEGER;
    char num[16];
    // Values travel as text because writeVar parses them again. The largest id has 10 digits, so
    // 16 bytes are enough.
    snprintf(num, sizeof num, "%u", v.value);
    x.value = string(num);
    d.vars.push_back(x);
  }
  return true;
}

void TrapSender::start() {
  agent_->runner().addTimer(500, [this] {
    // Looked up when the timer fires, so a setting that arrives after start was called still
    // counts.
    if (!agent_->hasGenerator(kStartTrap)) return;
    TrapGenerator warm = [](const zl::message& m, TrapDescriptor& d) {
      if (!m.empty()) return false;
      d.oid = Oid("1.3.6.1.6.3.1.1.5.2");
      d.generic = 1;
      d.specific = 0;
      return true;
    };
    // The other generators reject an empty message, so this one can sit at the end of the list.
    // send runs to its end before pop_back, which therefore removes just this entry.
    generators_.push_back(warm);
    send(zl::message());
    generators_.pop_back();
  });
}

void TrapSender::send(const zl::message& trigger) {
  if (!agent_->enabled()) {
    cerr << "send_trap: snmp disabled" << endl;
    return;
  }
  // 0xffffffff stands for no community chosen.
  if (agent_->trapTargets().empty() || agent_->trapCommunity() == 0xffffffffu) {
    cerr << "send_trap: no trap sink specified" << endl;
    return;
  }
  const Community* c = static_cast<const Community*>(agent_->communities()->find(agent_->trapCommunity()));
  if (!c) {
    cerr << "createTrap: bad community" << endl;
    return;
  }
  TrapDescriptor d;
  bool made = false;
  // A generator must leave d alone when it returns false, or its leftovers would end up in the
  // next one's trap.
  for (TrapGenerator& g : generators_) {
    if (g(trigger, d)) {
      made = true;
      break;
    }
  }
  if (!made) {
    cerr << "send_trap: Could not handle trap, might be disabled" << endl;
    return;
  }
  // Every target gets the same message id, and a socket of its own (an
  // IPv6 socket connected to an IPv4 address cannot turn to IPv6 again).
  uint32_t msgId = randomWord();
  for (const zl::message& target : agent_->trapTargets()) {
    int fd = openSocket();
    // Without a socket the remaining targets are given up too, whereas a failure inside sendTo
    // costs only that one target.
    if (fd < 0) return;
    sendTo(fd, d, target, c, msgId);
    close(fd);
  }
}

// Returns a socket that the caller must close, or -1. An IPv4 source needs an IPv4 socket; with no
// source IPv6 is tried first and IPv4 is the fallback. A configured IPv6 source has no fallback.
int TrapSender::openSocket() {
  const IPAddr6& src = agent_->source();
  int family = src.empty() || !src.isIPv4() ? AF_INET6 : AF_INET;
  int fd = vrf::socket(int(agent_->vrf()), family, SOCK_DGRAM, 0);
  if (fd < 0 && src.empty()) {
    family = AF_INET;
    fd = vrf::socket(int(agent_->vrf()), family, SOCK_DGRAM, 0);
  }
  if (fd < 0) {
    cerr << "send_trap: failed to open UDP socket: " << strerror(errno) << endl;
    return -1;
  }
  if (!src.empty()) {
    sockaddr_in6 sa;
    // Port 0 lets the kernel choose the source port.
    src.initSockaddr(&sa, 0);
    socklen_t len = src.isIPv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      cerr << "send_trap: failed to bind socket: " << strerror(errno) << endl;
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool TrapSender::sendTo(int fd, const TrapDescriptor& d, const zl::message& target, const Community* c,
                        uint32_t msgId) {
  int family = 0;
  socklen_t fl = sizeof family;
  // The family is asked from the socket itself, because openSocket may have fallen back to IPv4.
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &fl);
  IPAddr6 dest{};
  if (target.has(F_TARGET4))
    dest.setIPv4(target.get(F_TARGET4, 0u));
  else if (target.has(F_TARGET6))
    dest = target.get(F_TARGET6, IPAddr6{});
  else
    return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(162);
    // On an IPv6 socket all 16 bytes are used, so an IPv4 target goes out in its mapped form.
    memcpy(&s6->sin6_addr, dest.b, 16);
    len = sizeof *s6;
  } else {
    // An IPv4 socket cannot reach an IPv6 target, so that target is skipped.
    if (!dest.isIPv4()) return false;
    sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(162);
    memcpy(&s4->sin_addr, dest.b + 12, 4);
    len = sizeof *s4;
  }
  // Connecting a UDP socket sends nothing, but it makes the kernel pick the local address, which
  // getsockname then reads for the trap's sender field.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    cerr << "send_trap: failed to connect: " << strerror(errno) << endl;
    return false;
  }
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) {
    cerr << "send_trap: failed to getsockname: " << strerror(errno) << endl;
    return false;
  }
  IPAddr6 me{};
  me = *reinterpret_cast<const sockaddr*>(&local);
  bool local4 = me.isIPv4();
  uint32_t ticks = zl::getJiffies() - agent_->startJiffies();

  unsigned version = agent_->trapVersion();
  // Security values above 2 count as 2, authentication with privacy. Versions other than 3 have no
  // level.
  unsigned level = version == 3 ? (c->security > 2 ? 2 : c->security) : 0;
  string salt;
  if (level == 2) {
    // Made before the message because the header carries the salt and sealV3Message needs the same
    // one.
    salt = usm::makeSalt(c->privProto, agent_->engineBoots());
    if (salt.empty()) return false;
  }
  OutStream o;
  o.enterSeq();
  // The number on the wire is 0 for v1, 1 for v2c and 3 for v3; larger settings are sent as v2c.
  o.writeInt(version > 3 ? 1 : version);
  if (version == 3) {
    V3Params p;
    p.msgID = msgId;
    p.msgMaxSize = 65507;
    // Bit 1 is authentication and bit 2 privacy, so level 2 gives 3. The reportable bit 4 stays
    // clear, as a trap expects no answer.
    unsigned char flags = (unsigned char)((level >= 1 ? 1 : 0) | (level == 2 ? 2 : 0));
    p.msgFlags.assign(reinterpret_cast<const char*>(&flags), 1);
    // For a trap the sender is the authoritative engine, so the agent's own ID, boots and time go
    // in.
    p.engineID = agent_->engineId();
    p.engineBoots = agent_->engineBoots();
    p.engineTime = agent_->engineTime();
    p.userName = c->name;
    // Zeros hold the place of the digest, which is computed over the message with this field
    // zeroed.
    if (level >= 1) p.authParams.assign(usm::kAuthParamsLen, '\0');
    if (level == 2) p.privParams = salt;
    p.contextEngineID = agent_->engineId();
    o.writeV3Header(p);
  } else {
    o.writeString(c->name);
  }
  if (version == 0) {
    o.enterSeq(ber::PDU_TRAP1);
    o.writeOid(d.oid);
    // The v1 agent address has room for IPv4 only, so an IPv6 sender appears as 0.0.0.0.
    uint32_t addr = 0;
    if (local4) memcpy(&addr, me.b + 12, 4);
    o.writeBytes(&addr, 4, ber::IPADDRESS);
    o.writeInt(d.generic);
    o.writeInt(d.specific);
    o.writeInt(ticks, ber::TIMETICKS);
    // Both branches leave the varbind list open for the loop that adds the descriptor's variables.
    o.enterSeq();
  } else {
    o.enterSeq(ber::PDU_TRAP2);
    o.writeInt(randomWord());
    o.writeInt(0);
    o.writeInt(0);
    o.enterSeq();
    // A v2 notification must begin with sysUpTime.0 and then snmpTrapOID.0, so nothing may be
    // written ahead of these two.
    o.enterSeq();
    o.writeOid(Oid("1.3.6.1.2.1.1.3.0"));
    o.writeInt(ticks, ber::TIMETICKS);
    o.exitSeq();
    Oid trapOid = d.oid;
    // Standard traps already hold their full notification OID; only enterprise ones are put
    // together from OID, 0 and specific number.
    if (d.generic == 6) trapOid.append(0).append(d.specific);
    o.enterSeq();
    o.writeOid(Oid("1.3.6.1.6.3.1.1.4.1.0"));
    o.writeOid(trapOid);
    o.exitSeq();
    if (local4) {
      // snmpTrapAddress.0 is an IpAddress: only an IPv4 sender has one.
      o.enterSeq();
      o.writeOid(Oid("1.3.6.1.6.3.18.1.3.0"));
      o.writeBytes(me.b + 12, 4, ber::IPADDRESS);
      o.exitSeq();
    }
  }
  // The result is ignored on purpose: a variable that cannot be encoded is removed by writeVar and
  // the trap still goes out.
  for (const TrapDescriptor::Var& v : d.vars) writeVar(o, v);
  if (version == 3) {
    // Only the two levels opened for the PDU are closed here; the outer ones stay open for
    // sealV3Message.
    o.exitSeq();  // varbinds
    o.exitSeq();  // PDU
    if (!sealV3Message(o, level, c, agent_->engineBoots(), agent_->engineTime(), salt)) {
      cerr << "send_trap: the v3 user's keys cannot seal the trap" << endl;
      return false;
    }
  } else {
    while (o.depth() > 0) o.exitSeq();
  }
  // Success means that the kernel took the datagram. Traps are not acknowledged, so a lost one
  // goes unnoticed.
  if (::send(fd, o.bytes.data(), o.bytes.size(), 0) < 0) {
    cerr << "send_trap: failed to send trap packet: " << strerror(errno) << endl;
    return false;
  }
  return true;
}

zl::message TrapGeneratorList::cmdGetAll(const zl::message&) {
  zl::message reply;
  // This is a reference into reply, so the entries pushed below land in the answer directly.
  vector<zl::message>& list = reply.ref(STD_LIST);
  zl::message a;
  a.set(STD_ID, uint32_t(TrapSender::kStartTrap));
  a.set(STD_NAME, "start-trap");
  list.push_back(a);
  zl::message b;
  b.set(STD_ID, uint32_t(TrapSender::kSystemTraps));
  b.set(STD_NAME, "temp-exception");
  list.push_back(b);
  // Subscriptions use their index as id, the same ids that resubscribe reads back from
  // trapGenerators.
  for (uint32_t i = 0; i < TrapSender::kSubscriptions; ++i) {
    zl::message g;
    g.set(STD_ID, i);
    g.set(STD_NAME, TrapSender::subscriptionName(i));
    list.push_back(g);
  }
  return reply;
}
