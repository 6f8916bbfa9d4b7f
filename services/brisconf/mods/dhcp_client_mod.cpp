/*
 * Finds, moves and switches the DHCP client that belongs to the current WAN interface. read()
 * picks the client and stores its id, its interface and whether it runs; apply() compares these
 * with the interface that is right now, removes clients left on interfaces that should have none,
 * then writes the chosen one. Other modules ask isUsable(), which reflects the last read() and not
 * a write still under way.
 */
#include "services/brisconf/mods/dhcp_client_mod.h"

#include <algorithm>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/mods/pppoe_mod.h"
#include "services/brisconf/setup_mode.h"

namespace brisconf {

namespace {
const zl::u32_id WAN_MODE(2), BRIDGE_DHCP(104), C_IFACE(2);
const zl::be32_id S_102(102), S_103(103), S_104(104), R_14(14), R_15(15), R_16(16);
const zl::bool_id R_44(44);
}  // namespace

DhcpClientMod::DhcpClientMod(SetupMode* owner, BridgeMod* bridge, ObjMap* clients)
    : Mod(owner, bridge), bridge_(bridge), clients_(clients) {
  watch(clients);
}

uint32_t DhcpClientMod::wanInterface() const {
  return bridge_->bridged() ? bridge_->bridgeId() : bridge_->wanPort();
}

void DhcpClientMod::read(zl::message& record) {
  iface_ = wanInterface();
  lans_ = bridge_->lanPorts();
  enabled_ = false;
  client_ = BridgeMod::NONE;
  // Without a MAC on the interface the record is left untouched, and apply() gives up on the same
  // test.
  if (!hasMac(*bridge_->portsMod()->ifaces(), iface_)) return;
  const zl::message* c = nullptr;
  const zl::message* fallback = nullptr;
  uint32_t fallbackId = BridgeMod::NONE;
  for (const auto& e : clients_->objects()) {
    uint32_t on = e.second.get(C_IFACE, BridgeMod::NONE);
    if (on == iface_) {
      c = &e.second;
      client_ = e.first;
      break;
    }
    // In bridged mode a client still on the WAN port is kept as second choice, so that apply() can
    // move it to the bridge instead of adding another.
    if (bridge_->bridged() && on == bridge_->wanPort() && !fallback) {
      fallback = &e.second;
      fallbackId = e.first;
    }
  }
  if (!c && fallback) {
    c = fallback;
    client_ = fallbackId;
  }
  // The second choice does not count as running, because its interface is not yet the bridge.
  enabled_ = c && !c->get(STD_DISABLED, false) && c->get(C_IFACE, BridgeMod::NONE) == iface_;
  uint32_t a = enabled_ ? c->get(S_102, 0u) : 0, b = enabled_ ? c->get(S_103, 0u) : 0,
           d = enabled_ ? c->get(S_104, 0u) : 0;
  if (enabled_) {
    record.set(WAN_MODE, 1u);
    record.set(BRIDGE_DHCP, 1u);
  } else {
    // Only the value 1 is taken back; another value in these fields does not stand for this client
    // and is kept.
    if (record.get(WAN_MODE, 0u) == 1) record.set(WAN_MODE, 0u);
    if (record.get(BRIDGE_DHCP, 0u) == 1) record.set(BRIDGE_DHCP, 0u);
  }
  record.set(R_14, a);
  record.set(R_15, b);
  record.set(R_16, d);
  record.set(R_44, a != 0);
}

bool DhcpClientMod::apply(const RequestIdentity& who, const zl::message&, const zl::message& next) {
  bool bridged = bridge_->bridged();
  bool on = enabled_;
  // The field of the other mode is ignored, and without the field of the current mode the client
  // keeps its state.
  if (bridged && next.has(BRIDGE_DHCP)) on = next.get(BRIDGE_DHCP, 0u) == 1;
  if (!bridged && next.has(WAN_MODE)) on = next.get(WAN_MODE, 0u) == 1;
  uint32_t iface = wanInterface();
  if (!hasMac(*bridge_->portsMod()->ifaces(), iface)) return false;
  // Interfaces that must not carry a client: LAN ports in the bridge, and the previous WAN
  // interface if it has changed.
  vector<uint32_t> stale;
  for (uint32_t p : bridge_->lanPorts())
    if (bridge_->member(p, nullptr)) stale.push_back(p);
  if (iface_ != iface && iface_ != BridgeMod::NONE) stale.push_back(iface_);
  if (!on && !enabled_ && stale.empty()) return false;
  // Added after the test above, which would otherwise never find the list empty. It makes
  // duplicates on the target interface go too.
  stale.push_back(iface);
  vector<uint32_t> drop;
  // The ids are gathered first so that nothing is removed while the map is being walked. client_
  // is spared even on a stale interface, since the write below moves it.
  for (const auto& e : clients_->objects())
    if (e.first != client_ &&
        std::find(stale.begin(), stale.end(), e.second.get(C_IFACE, BridgeMod::NONE)) != stale.end())
      drop.push_back(e.first);
  for (uint32_t id : drop) clients_->removeObject(who, id, this);
  clients_->flushPending();
  zl::message f;
  f.set(STD_DISABLED, !on);
  f.set(C_IFACE, iface);
  if (on)
    writeQueued(*clients_, who, client_, f);
  else
    writeWaited(*clients_, who, client_, f);
  return true;
}

bool DhcpClientMod::handleCommand(const zl::message& request, unsigned cmd) {
  if (cmd != 3 && cmd != 4) return false;
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>(clients_->ownerPath().begin(), clients_->ownerPath().end()));
  q.set(SYS_CMD, cmd == 3 ? 4u : 5u);
  q.set(STD_ID, client_);
  SetupMode* mode = owner();
  // The reply arrives after this method has returned, so the callback holds its own copy of the
  // request.
  zl::message req = request;
  clients_->postMessage(q, ObjMirror::TIMEOUT_MS, [mode, req](const zl::message& r) {
    zl::message out = r;
    zl::cleanSys(out);
    mode->replyMessage(req, out);
  });
  return true;
}

}  // namespace brisconf
