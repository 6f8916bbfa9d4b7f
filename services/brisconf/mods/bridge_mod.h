// BridgeMod and its variants: which port is the WAN port, and the bridge
// that joins the LAN ports (and, in bridged mode, the WAN port too).
//
// State: 0 no bridge in use, 1 bridged (the WAN port is an enabled member),
// 2 routed with a LAN bridge. Record 1 = 2 when bridged, else 1; 28 = every
// LAN port is an enabled member of the bridge; 21 = the first LAN port's
// MAC; the alternate-WAN variants add 36 (an alternate WAN port exists) and
// 35 (the WAN port is the alternate).
#pragma once

#include <map>

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class BridgeMod : public Mod {
 public:
  enum : uint32_t { NONE = 0xffffffffu };
  enum State : unsigned { NO_BRIDGE = 0, BRIDGED = 1, ROUTED = 2 };

  BridgeMod(SetupMode* owner, PortsMod* ports, ObjMap* bridgePorts);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  unsigned state() const { return state_; }
  bool bridged() const { return state_ == BRIDGED; }
  uint32_t bridgeId() const { return bridgeId_; }
  uint32_t wanPort() const { return wan_; }
  const vector<uint32_t>& lanPorts() const { return lans_; }
  const vector<uint32_t>& unbridgedLanPorts() const { return unbridged_; }
  // The bridge when routed with a LAN bridge, else the first LAN port.
  uint32_t lanInterface() const;
  PortsMod* portsMod() const { return ports_; }
  // Whether `port` is an enabled member; *bridge = its bridge.
  bool member(uint32_t port, uint32_t* bridge) const;

 protected:
  // The WAN port as `read` sees it and as `apply` uses it.
  virtual uint32_t readWan() const = 0;
  virtual uint32_t applyWan(const zl::message& record, const zl::message& newRecord) const;
  // The ports that are LAN ports unless they are the WAN port.
  virtual vector<uint32_t> candidates() const;
  virtual void readExtra(zl::message& record);
  bool linkUp(uint32_t port) const;

  PortsMod* ports_;

 private:
  ObjMap* bridgePorts_;
  unsigned state_ = NO_BRIDGE;
  uint32_t bridgeId_ = NONE;
  uint32_t wan_ = NONE;
  std::map<uint32_t, uint32_t> portMap_;  // interface -> its bridge-port object
  vector<uint32_t> lans_{NONE};
  vector<uint32_t> unbridged_;
};

// The WAN port is the first port or, by link and membership, the alternate
// one (record 35 asks for the alternate in a set).
class AltWanBridgeMod : public BridgeMod {
 public:
  using BridgeMod::BridgeMod;

 protected:
  uint32_t readWan() const override;
  uint32_t applyWan(const zl::message& record, const zl::message& newRecord) const override;
  void readExtra(zl::message& record) override;
};

// The WAN port is the type-58 (LTE) interface.
class LteWanBridgeMod : public BridgeMod {
 public:
  using BridgeMod::BridgeMod;

 protected:
  uint32_t readWan() const override { return ports_->type58(); }
};

// The WAN port is the type-62 interface.
class Type62WanBridgeMod : public BridgeMod {
 public:
  using BridgeMod::BridgeMod;

 protected:
  uint32_t readWan() const override { return ports_->type62(); }
};

// The WAN port is the first radio (station modes).
class RadioWanBridgeMod : public BridgeMod {
 public:
  using BridgeMod::BridgeMod;

 protected:
  uint32_t readWan() const override { return ports_->ports().empty() ? NONE : ports_->ports()[0]; }
};

}  // namespace brisconf
