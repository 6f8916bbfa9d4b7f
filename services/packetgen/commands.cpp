// Handler 1's generation commands: start, stop and the route lookups.
#include <string.h>

#include "core/iostream.h"
#include "core/tree.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "services/packetgen/compile.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {
const zl::u32_id kRunId(5);
const zl::u32_id kRecent(6);
const zl::bool_id kSeqCheck(9);
const zl::string_id kResult(3);
const zl::u32_id kOutIface(4);

zl::message engineError(int err) { return zl::failedMsg(zl::str("could not open morvane device: %d", err)); }
}  // namespace

// Settings the request leaves out come from the configuration. The streams are compiled before the
// engine is opened, so a refused request returns without touching it.
zl::message GeneratorService::start(const zl::message& req) {
  GeneratorConfig& cfg = config();
  if (cfg.running) return zl::failedMsg("already running");
  // Only the low 8 bits are kept: 256 becomes 0.
  engineCfg_.run_id = uint8_t(req.get(kRunId, cfg.runId));
  engineCfg_.seq_check = req.get(kSeqCheck, cfg.seqCheck) ? 1 : 0;
  recent_ = req.get(kRecent, 20u);
  zl::message err = compileStreams(req);
  if (zl::isError(err)) return err;

  cout << "enable" << endl;
  engine_.closeIdle();
  int openErr = engine_.open();
  if (openErr) return engineError(openErr);
  setupLeave(0);
  if (!rate_) {
    timestampRate();
    config_.computeShift();
  }
  stats_.reset();
  stats_.seqCheckOn = engineCfg_.seq_check != 0;
  // The engine gets a copy. Its clock_rate is taken over only when the call succeeds and the value
  // isn't zero, so a failure leaves engineCfg_ as it was.
  morvane_config_parameters c = engineCfg_;
  if (engine_.config(c) == 0 && c.clock_rate) engineCfg_.clock_rate = c.clock_rate;

  // A dynamic port joins only when a valid stream uses it, the other ports join regardless. The
  // set keeps a port shared by several streams from being set up twice.
  set<unsigned> portIds;
  for (const CompiledStream& cs : compiled_) {
    if (!cs.rec.valid) continue;
    GeneratorPort* p = ports_.get(cs.rec.port_id);
    if (p && p->dynamic) portIds.insert(p->id());
  }
  for (zl::ASecMap::Entry* e = ports_.first(); e; e = ports_.next(e))
    if (!static_cast<GeneratorPort*>(e)->dynamic) portIds.insert(e->id());
  for (unsigned id : portIds) {
    GeneratorPort* p = ports_.get(id);
    if (!p || !p->usable()) continue;
    morvane_iface_parameters ip = {1, p->id(), p->ifindex};
    engine_.setIface(ip);
    stats_.addPort(p->id());
  }
  for (CompiledStream& cs : compiled_) {
    if (!cs.rec.valid) continue;
    engine_.setStream(cs.rec);
    cout << "add stream " << cs.rec.stream << endl;
    stats_.addStream(cs.rec.stream);
  }
  // Set only after the last early return, so a start that failed can be tried again without a
  // stop.
  cfg.running = true;
  config_.changed(true);
  stats_.startPolling();
  zl::message reply;
  reply.set(STD_ID, 1u);
  return reply;
}

// Without a run this changes nothing and gives the same empty reply, so a repeated stop does no
// harm.
zl::message GeneratorService::stop() {
  GeneratorConfig& cfg = config();
  if (cfg.running) {
    cout << "disable" << endl;
    setupLeave(30000);
    stats_.stopPolling();
    cfg.running = false;
    config_.changed(true);
    for (CompiledStream& cs : compiled_) {
      if (!cs.rec.valid) continue;
      // The record is sent again with valid 0, the counterpart of the setStream call in start().
      // The list itself stays until the next compile clears it.
      cs.rec.valid = 0;
      engine_.setStream(cs.rec);
    }
    // Goes through every usable port, including dynamic ones that this run didn't use.
    for (zl::ASecMap::Entry* e = ports_.first(); e; e = ports_.next(e)) {
      GeneratorPort* p = static_cast<GeneratorPort*>(e);
      if (!p->usable()) continue;
      morvane_iface_parameters ip = {0, p->id(), p->ifindex};
      engine_.setIface(ip);
    }
    engine_.release();
  }
  return zl::message();
}

// A failed lookup is an ordinary reply with "failed" under kResult, not an error message. An
// address missing from the request is looked up as 0.
zl::message GeneratorService::route4(const zl::message& req) {
  morvane_route_parameters r;
  memset(&r, 0, sizeof r);
  r.dst = req.get(zl::be32_id(2), 0u);
  r.src = req.get(zl::be32_id(1), 0u);
  zl::message reply;
  // use must outlive the lookup, and its error is tested first so that route() isn't called after
  // a failure.
  EngineUse use(engine_);
  if (use.error() || !engine_.route(r)) {
    reply.set(kResult, "failed");
    return reply;
  }
  reply.set(kResult, "ok");
  reply.set(kOutIface, ifaces_.ifindex2devid(r.ifindex));
  reply.set(zl::be32_id(5), r.nexthop);
  return reply;
}

zl::message GeneratorService::route6(const zl::message& req) {
  morvane_route6_parameters r;
  memset(&r, 0, sizeof r);
  IPAddr6 dst = req.get(zl::addr6_id(2), IPAddr6());
  IPAddr6 src = req.get(zl::addr6_id(1), IPAddr6());
  // The record holds addresses as plain bytes, so all 16 are copied in and the gateway is copied
  // out the same way.
  memcpy(r.dst, &dst, 16);
  memcpy(r.src, &src, 16);
  zl::message reply;
  EngineUse use(engine_);
  if (use.error() || !engine_.route6(r)) {
    reply.set(kResult, "failed");
    return reply;
  }
  reply.set(kResult, "ok");
  reply.set(kOutIface, ifaces_.ifindex2devid(r.ifindex));
  IPAddr6 gw;
  memcpy(&gw, r.gateway, 16);
  reply.set(zl::addr6_id(5), gw);
  return reply;
}

}  // namespace pgen
