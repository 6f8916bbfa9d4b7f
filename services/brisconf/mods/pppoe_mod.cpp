/*
 * Finds the PPPoE client bound to the WAN port, copies its settings into the record and writes
 * changed ones back. read() does the lookup and leaves the result in client_, enabled_ and
 * readWan_, which apply(), handleCommand(), wanInterface() and the polling rely on, so a read has
 * to come first. While the client is enabled, poll() requests its status, merges the answer into
 * the record and arms a timer for the next round; timer_ and post_ tell which of the two is
 * pending.
 */
#include "services/brisconf/mods/pppoe_mod.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/setup_mode.h"

namespace brisconf {

namespace {
const zl::u32_id WAN_MODE(2), IF_TYPE(0x10001);
const zl::u32_array_id C_PORTS(19);
const zl::string_id C_6(6), C_5(5), C_15(15), STATUS(0xb0004), R_22(22), R_23(23), R_24(24), R_STATUS(27);
const zl::be32_id C_ADDR1(0xb0009), C_ADDR2(0xb000a), R_25(25), R_26(26);
const zl::bool_id C_8(8), C_13(13);
const unsigned POLL_TICKS = 100;
}  // namespace

bool hasMac(const ObjMap& ifaces, uint32_t id) {
  const zl::message* o = ifaces.find(id);
  return o && o->has(zl::raw_id(1001));
}

PppoeMod::PppoeMod(SetupMode* owner, BridgeMod* bridge, ObjMap* clients)
    : Mod(owner, bridge), bridge_(bridge), clients_(clients) {
  watch(clients);
}

PppoeMod::~PppoeMod() { stopPolling(); }

void PppoeMod::addSecrets(vector<uint32_t>& tagged) const { tagged.push_back(R_23.tagged()); }

uint32_t PppoeMod::wanInterface() const { return enabled_ ? client_ : bridge_->wanPort(); }

void PppoeMod::read(zl::message& record) {
  readWan_ = bridge_->wanPort();
  enabled_ = false;
  client_ = BridgeMod::NONE;
  if (!hasMac(*bridge_->portsMod()->ifaces(), readWan_)) return;
  const zl::message* c = nullptr;
  for (const auto& e : clients_->objects()) {
    const vector<uint32_t>* ports = e.second.find(C_PORTS);
    // The binding must be exactly one port: a client on [3, 4] is passed over even when 3 is the
    // WAN port.
    if (ports && ports->size() == 1 && (*ports)[0] == readWan_) {
      c = &e.second;
      client_ = e.first;
      break;
    }
  }
  if (c) enabled_ = !c->get(STD_DISABLED, false);
  uint32_t a1 = c ? c->get(C_ADDR1, 0u) : 0, a2 = c ? c->get(C_ADDR2, 0u) : 0;
  if (enabled_) {
    // read() can run again while polling goes on, so a poll starts only when neither a timer nor a
    // request is pending. Otherwise every read would add another polling chain.
    if (!timer_ && post_ == 0xffffffffu) poll();
    record.set(WAN_MODE, 2u);
    record.set(R_22, c->get(C_6, string()));
    record.set(R_23, c->get(C_5, string()));
    record.set(R_24, c->get(C_15, string()));
  } else {
    stopPolling();
    // Only the value 2 is cleared, so any other mode already in field 2 survives.
    if (record.get(WAN_MODE, 0u) == 2) record.set(WAN_MODE, 0u);
    record.set(R_STATUS, "");
  }
  record.set(R_25, a1);
  record.set(R_26, a2);
}

void PppoeMod::poll() {
  timer_ = 0;
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>(clients_->ownerPath().begin(), clients_->ownerPath().end()));
  q.set(SYS_CMD, CMD_GETOBJ);
  q.set(STD_FLAGS, 2u);
  q.set(STD_ID, client_);
  post_ = clients_->postMessage(q, ObjMirror::TIMEOUT_MS, [this](const zl::message& r) {
    post_ = 0xffffffffu;
    if (!zl::isError(r)) {
      zl::message f;
      f.set(R_STATUS, r.get(STATUS, string()));
      owner()->statusMerge(f);
    }
    // Armed from the answer, after an error too, so the next request goes out 100 ticks after the
    // last reply and two never overlap.
    if (enabled_) timer_ = zl::getRunner()->addTimer(POLL_TICKS, [this] { poll(); });
  });
}

// The timer and the request both hold `this`, so both have to be withdrawn before the module is
// destroyed. Resetting the handles also lets a later read() start polling again.
void PppoeMod::stopPolling() {
  if (timer_)
    if (zl::ThinRunner* r = zl::getRunner()) r->removeTimer(timer_);
  timer_ = 0;
  if (post_ != 0xffffffffu) clients_->cancelPost(post_);
  post_ = 0xffffffffu;
}

void PppoeMod::stopWatching() { stopPolling(); }

bool PppoeMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  // A request without field 2 keeps the present on/off state.
  bool on = next.has(WAN_MODE) ? next.get(WAN_MODE, 0u) == 2 : enabled_;
  bool same = next.get(R_22, string()) == record.get(R_22, string()) &&
              next.get(R_23, string()) == record.get(R_23, string()) &&
              next.get(R_24, string()) == record.get(R_24, string());
  uint32_t wan = bridge_->wanPort();
  // While the client stays off, a moved WAN port alone does not count as a change.
  if (on == enabled_ && same && (!on || wan == readWan_)) return false;
  if (!hasMac(*bridge_->portsMod()->ifaces(), wan)) return false;
  zl::message f;
  f.set(STD_DISABLED, !on);
  if (on) {
    f.set(C_6, next.get(R_22, string()));
    f.set(C_5, next.get(R_23, string()));
    f.set(C_15, next.get(R_24, string()));
  }
  // Type, port binding and the two flags are sent only when read() found no client; an existing
  // one keeps its own.
  if (client_ == BridgeMod::NONE) {
    f.set(IF_TYPE, 18u);
    f.set(C_PORTS, vector<uint32_t>{wan});
    f.set(C_8, true);
    f.set(C_13, true);
  }
  writeQueued(*clients_, who, client_, f);
  return true;
}

bool PppoeMod::handleCommand(const zl::message& request, unsigned cmd) {
  if (cmd != 6) return false;
  if (client_ == BridgeMod::NONE) {
    owner()->replyMessage(request, zl::failedMsg("pppoe client is not running"));
    return true;
  }
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>(clients_->ownerPath().begin(), clients_->ownerPath().end()));
  q.set(SYS_CMD, CMD_SETOBJ);
  q.set(STD_ID, client_);
  SetupMode* mode = owner();
  zl::message req = request;
  // The handle of this request is not kept, so stopPolling() cannot cancel it. The lambda
  // therefore holds the owner and a copy of the request instead of `this`.
  clients_->postMessage(q, ObjMirror::TIMEOUT_MS, [mode, req](const zl::message& r) {
    zl::message out = r;
    zl::cleanSys(out);
    mode->replyMessage(req, out);
  });
  return true;
}

}  // namespace brisconf
