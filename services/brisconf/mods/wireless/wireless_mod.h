// WirelessMod: names, channels and radio settings of the type-35 radios
// of the port provider. The primary radio (record 608, its band bits 502)
// is the first group-1 radio, or the only one, or (single) the first; when
// dual, the first group-2 radio after it is the secondary (648, bands 503)
// and 649 repeats the primary's id. A lone secondary becomes the primary.
//
// Primary fields: 604 name (2003), 605 channel (2004) or, without it, 602
// (2306), 601 (2074), 606 (2075), 607 (2221), 613 (2274 as 2, 3 or 4),
// 603 (2220), 600 (2302), 612 = not 2030, 614 (2071), 615-618 (2204, 2205,
// 2283, 2280), 619 = 2284 nonzero, 620 (2285), 650 (2222), 651 (2329).
// Secondary: string 645 name, u32 645 channel or 642, 641, 654, 607, 652,
// 653. A radio's type-61 twin gives name, 2074 and 2221 in its place.
// A set writes 2221, 2030 and 2328 to every radio (the first only when
// single) and the rest to the primary and the secondary.
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class WirelessMod : public Mod {
 public:
  // `settings24` ([88,24]) says whether type-61 twins exist.
  WirelessMod(SetupMode* owner, PortsMod* ports, ObjHolder* settings24, bool dual);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  uint32_t primary() const { return primary_; }
  uint32_t secondary() const { return secondary_; }

 private:
  void readRadio(zl::message& record, uint32_t id, bool secondary);

  PortsMod* ports_;
  ObjHolder* settings_;
  bool dual_;
  uint32_t primary_ = 0xffffffffu, secondary_ = 0xffffffffu;
};

}  // namespace brisconf
