// The modules that put the radios into the mode a set-up mode needs, each
// a condition of its modes:
//   StationModeMod: the first radio is a station (record 803 = 1 while it
//     is, and enabled). Variant 1 accepts modes 0, 6, 8, 9, 10 and sets 6
//     or 10 as they are, else 8 when bridged, else 0; variant 2 accepts
//     6, 8, 10 and sets 10.
//   ApModeMod: the first radio is enabled and an access point. Variant 1
//     accepts modes 1 and 5 and sets 1; variant 2 accepts 1, 2, 5 and sets 2.
//   ApRadiosMod (type-35 radios) and WifiApRadiosMod (type-68 radios):
//     the radios are enabled access points of plain channels, not bridged;
//     usable with one radio of each group (dual) or exactly one (single).
//     A set makes every radio of the provider such an access point.
#pragma once

#include "services/brisconf/mods/bridge_mod.h"

namespace brisconf {

class StationModeMod : public Mod {
 public:
  enum Variant { ANY_STATION = 1, CONNECTED_STATION = 2 };

  StationModeMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, Variant v);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool isUsable() const override { return usable_; }

 private:
  bool accepts(uint32_t mode) const;

  PortsMod* ports_;
  BridgeMod* bridge_;
  Variant variant_;
  bool usable_ = false;
  uint32_t radio_ = 0xffffffffu, mode_ = 0;
};

class ApModeMod : public Mod {
 public:
  enum Variant { AP = 1, AP_BRIDGE = 2 };

  ApModeMod(SetupMode* owner, PortsMod* ports, Variant v);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool isUsable() const override { return usable_; }

 private:
  PortsMod* ports_;
  Variant variant_;
  bool usable_ = false;
  uint32_t radio_ = 0xffffffffu;
};

class ApRadiosMod : public Mod {
 public:
  ApRadiosMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, bool dual);

  void adjust(const zl::message& record, zl::message& request) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool isUsable() const override;

 private:
  PortsMod* ports_;
  BridgeMod* bridge_;
  bool dual_;
  bool seen1_ = false, seen2_ = false;
};

class WifiApRadiosMod : public Mod {
 public:
  WifiApRadiosMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, bool dual);

  void adjust(const zl::message& record, zl::message& request) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool isUsable() const override;

 private:
  PortsMod* ports_;
  BridgeMod* bridge_;
  bool dual_;
  bool seenCapable_ = false, seenOther_ = false;
};

}  // namespace brisconf
