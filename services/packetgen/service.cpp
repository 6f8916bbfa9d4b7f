/*
 * Joins the generator's tables, engine handle and statistics on one loop. setUp() registers the
 * handlers, starts following interfaces and addresses, and loads the tables in the order they
 * refer to one another. Program commands then enter through command(), which checks the device
 * mode before those that start or inject traffic. Port and template changes pass through here to
 * the engine and the streams.
 */
#include "services/packetgen/service.h"

#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/devmode.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/replay.h"

namespace pgen {

namespace {
GeneratorService* gService = nullptr;
}  // namespace

// Valid only while a GeneratorService exists, from its constructor to its destructor.
GeneratorService& service() { return *gService; }

GeneratorService::GeneratorService()
    : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
      addr4_(vector<unsigned>{20, 1}),
      addr6_(vector<unsigned>{20, 37}) {
  gService = this;
  memset(&engineCfg_, 0, sizeof engineCfg_);
  engineCfg_.buckets = BUCKETS;
  for (unsigned cmd : {C_START, C_STOP, C_INJECT, C_PCAP_START, C_PCAP_STOP, C_PCAP_STATUS})
    config_.set_policy(cmd, POLICY_WRITE);
  config_.set_policy(C_ROUTE4, POLICY_READ);
  config_.set_policy(C_ROUTE6, POLICY_READ);
  // mac after no, ip, raw, ipv6; vlan after mac, vlan, raw; ip and ipv6
  // after no, mac, vlan, ip, raw, ipv6; udp and tcp after ip, raw, ipv6;
  // raw after anything.
  static const uint8_t follow[K_KINDS] = {0, 0x69, 0x26, 0x6f, 0x68, 0xff, 0x6f, 0x68};
  // Entry 2 is 0x26, bits 1, 2 and 5, so a vlan header may follow mac, vlan or raw.
  memcpy(follow_, follow, sizeof follow_);
  templates_.setFollow(follow_);
}

GeneratorService::~GeneratorService() {
  delete replay_;
  if (gService == this) gService = nullptr;
}

void GeneratorService::setUp() {
  addHandler(H_CONFIG, &config_);
  addHandler(H_PORTS, &ports_);
  addHandler(H_STREAMS, &streams_);
  addHandler(H_RAW_TEMPLATES, &rawTemplates_);
  addHandler(H_TEMPLATES, &templates_);
  addHandler(H_IFACES, &ifaces_);
  addHandler(H_ADDR4, &addr4_);
  addHandler(H_ADDR6, &addr6_);
  // Installed before subscribe() and refreshAsync(), so the first interfaces they report already
  // reach the ports and templates.
  ifaces_.setOnInterfaceChange([this](unsigned devid, unsigned ifindex, const zl::message&) {
    ports_.interfaceChanged(devid, ifindex);
    if (ifindex) templates_.interfaceAppeared();
  });
  ifaces_.subscribe();
  ifaces_.refreshAsync();
  addr4_.subscribe();
  addr4_.refreshAsync();
  addr6_.subscribe();
  addr6_.refreshAsync();
  config_.init();
  ports_.init();
  rawTemplates_.init();
  // Structured templates bring their generated raw templates before the
  // streams that name them are loaded.
  templates_.init();
  streams_.init();
  stats_.raw.init();
  stats_.streams.init();
  stats_.ports.init();
  addHandler(H_RAW_STATS, &stats_.raw);
  addHandler(H_STREAM_STATS, &stats_.streams);
  addHandler(H_PORT_STATS, &stats_.ports);
  addHandler(H_LATENCY, &stats_.latency);
}

uint64_t GeneratorService::timestampRate() {
  if (rate_) return rate_;
  EngineUse use(engine_);
  // A failure leaves rate_ at 0, so the next call tries again.
  if (use.error()) return 0;
  if (!engineCfg_.clock_rate) {
    // Asks with a copy and takes back clock_rate alone; a failed call leaves engineCfg_ as it was.
    morvane_config_parameters c = engineCfg_;
    if (engine_.config(c) == 0) engineCfg_.clock_rate = c.clock_rate;
  }
  rate_ = engineCfg_.clock_rate;
  if (rate_) cout << "cycles per sec: " << rate_ << endl;
  return rate_;
}

// An empty message lets the command run. The tainted bit is tested first, so it refuses even when
// the mode byte is set.
zl::message GeneratorService::modeGate() const {
  zl::OMXMode mode = zl::omxMode();
  if (mode[1]) return zl::taintedMsg();
  if (!mode[MODE_BYTE]) return zl::badmodeMsg();
  return zl::message();
}

zl::message GeneratorService::command(const zl::message& req, unsigned cmd, bool* known) {
  *known = true;
  // Stop and status commands skip the gate, so running traffic can be ended in whatever mode.
  if (cmd == C_START || cmd == C_INJECT || cmd == C_PCAP_START) {
    zl::message gate = modeGate();
    if (zl::isError(gate)) return gate;
  }
  switch (cmd) {
    case C_START: return start(req);
    case C_STOP: return stop();
    case C_INJECT: return inject(req);
    case C_ROUTE4: return route4(req);
    case C_ROUTE6: return route6(req);
    case C_PCAP_START: return pcapStart(req);
    case C_PCAP_STOP: return pcapStop();
    case C_PCAP_STATUS: return pcapStatus();
  }
  *known = false;
  return zl::message();
}

void GeneratorService::portChanged(GeneratorPort* p) {
  // Only a usable port of a running generator reaches the engine; the streams are told in either
  // case.
  if (p->usable() && config().running) {
    cout << "on port changed: " << p->id() << " " << p->ifindex << endl;
    morvane_iface_parameters ip = {1, p->id(), p->ifindex};
    engine_.setIface(ip);
  }
  streams_.portChanged(p->id());
}

void GeneratorService::repointStreams(RawPacketTemplate* t) { streams_.repoint(t); }

const zl::message* GeneratorService::portInterface(uint32_t portId) const {
  GeneratorPort* p = ports_.get(portId);
  return p ? ifaces_.devid2msg(p->iface) : nullptr;
}

unsigned GeneratorService::frameMtu(uint32_t portId) const {
  const zl::message* dev = portInterface(portId);
  if (!dev) return 0;
  unsigned mtu = dev->get(IF_MTU, 0u);
  // Returns early so that 14 alone is never taken for a frame size; an Ethernet MTU of 1500 gives
  // 1514.
  if (!mtu) return 0;
  return mtu + ((dev->get(IF_FLAGS, 0u) & IF_ETHERNET) ? 14 : 0);
}

}  // namespace pgen
