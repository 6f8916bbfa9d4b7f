// PppoeMod: the PPPoE client on the WAN port (an interface of type 18 in
// [20,0] whose field 19 is [WAN port]). Record 2 = 2 while it is enabled;
// 22/23/24 = client fields 6/5/15 (23, the password, is a secret); 25/26
// its addresses; 27 its status text, polled every second while enabled.
// Command 6 asks the client to reconnect.
#pragma once

#include "services/brisconf/mods/bridge_mod.h"

namespace brisconf {

class PppoeMod : public Mod {
 public:
  PppoeMod(SetupMode* owner, BridgeMod* bridge, ObjMap* clients);
  ~PppoeMod() override;

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool handleCommand(const zl::message& request, unsigned cmd) override;
  bool isUsable() const override { return enabled_; }
  void stopWatching() override;
  void addSecrets(vector<uint32_t>& tagged) const override;

  // The client's interface while it is enabled, else the WAN port.
  uint32_t wanInterface() const;

 private:
  void poll();
  void stopPolling();

  BridgeMod* bridge_;
  ObjMap* clients_;
  bool enabled_ = false;
  uint32_t client_ = BridgeMod::NONE;
  uint32_t readWan_ = BridgeMod::NONE;
  unsigned timer_ = 0;
  unsigned post_ = 0xffffffffu;
};

// Whether interface `id` of `ifaces` exists and has a MAC address.
bool hasMac(const ObjMap& ifaces, uint32_t id);

}  // namespace brisconf
