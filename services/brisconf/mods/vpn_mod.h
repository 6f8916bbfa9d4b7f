// VpnMod: a remote-access VPN with the one user "vpn": an L2TP server
// ([27,31]) with the fixed PPP profile -2 ([27,102]), the user's secret
// ([27,101]), the address pool "vpn" ([84,2], 192.168.89.2-254 with the
// router at .1), a masquerade rule for 192.168.89.0-255 ([20,5]) and, while
// the firewall is on, accept rules for L2TP, IKE and IPsec NAT traversal
// ([20,3]). Record 40 = VPN on, 45 = the [153,2] object on, 41 = the
// router's address for clients (serial-number DNS name, else the static WAN
// address), 42 = "vpn", 43 = the password (a secret; at least 8 characters
// to switch the VPN on).
#pragma once

#include "services/brisconf/mods/firewall_mod.h"
#include "services/brisconf/mods/wan_address_mod.h"

namespace brisconf {

class VpnMod : public Mod {
 public:
  enum : uint32_t { PROFILE = 0xfffffffeu, MIN_PASSWORD = 8 };

  VpnMod(SetupMode* owner, WanAddressMod* wan, FirewallMod* firewall, ObjHolder* l2tp, ObjMap* secrets,
         ObjMap* pools, ObjMap* profiles, ObjHolder* s123, ObjMap* nat, ObjMap* s153);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void addSecrets(vector<uint32_t>& tagged) const override;

 private:
  WanAddressMod* wan_;
  FirewallMod* firewall_;
  ObjHolder* l2tp_;
  ObjMap* secrets_;
  ObjMap* pools_;
  ObjMap* profiles_;
  ObjMap* nat_;
  ObjMap* s153_;
  uint32_t secret_ = BridgeMod::NONE, pool_ = BridgeMod::NONE, masq_ = BridgeMod::NONE, object_ = BridgeMod::NONE;
  uint32_t accept_[3] = {BridgeMod::NONE, BridgeMod::NONE, BridgeMod::NONE};
  bool firewallOn_ = false;
};

// The serial number of "/dev/flash" (ioctl 0x80104608), empty when it
// cannot be read.
string flashSerial();

}  // namespace brisconf
