// PortsMod: the inventory of the router's ports and radios, read from the
// interface mirror. The port list (Ethernet ports, then the ports of list D,
// then the radios, then the type-62 interface) starts with the default WAN
// port; `ports()` is the radio list. Record 621 = the MAC of the first
// group-1 radio, or of the type-62 interface. Writes nothing.
#pragma once

#include "services/brisconf/mod.h"

namespace brisconf {

class PortsMod : public Mod {
 public:
  enum : uint32_t { NONE = 0xffffffffu };

  // `wifiRadios` is the [138,10] mirror (empty in the "wireless" variant).
  PortsMod(SetupMode* owner, ObjMap* ifaces, ObjMap* type61, ObjMap* wifiRadios);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  // The radios; the first port of the module is the first of them.
  const vector<uint32_t>& ports() const { return radios_; }
  const vector<uint32_t>& portList() const { return portList_; }
  uint32_t firstPort() const { return portList_.empty() ? NONE : portList_[0]; }
  uint32_t alternateWan() const { return alternate_; }
  uint32_t type58() const { return type58_; }
  uint32_t type62() const { return type62_; }
  ObjMap* ifaces() const { return ifaces_; }
  // The interface mirror's type-61 view and the [138,10] radio table.
  ObjMap* type61() const { return type61_; }
  ObjMap* wifiRadios() const { return wifiRadios_; }
  // A type-68 radio is capable when its [138,10] entry offers mode 129,
  // 130 or 132.
  bool capable(const zl::message& radio) const { return capable68(radio); }

 private:
  bool capable68(const zl::message& radio) const;

  ObjMap* ifaces_;
  ObjMap* type61_;
  ObjMap* wifiRadios_;
  vector<uint32_t> radios_;
  vector<uint32_t> portList_{NONE};
  uint32_t alternate_ = NONE, type58_ = NONE, type62_ = NONE;
};

// Band bits of a type-35 radio: field 2303, else derived from field 2310.
uint32_t radioBands(const zl::message& radio);

}  // namespace brisconf
