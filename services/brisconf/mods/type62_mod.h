// Type62Mod and Type62StatusMod: the type-62 interface (PortsMod's) as the
// WAN. Type62Mod shows and sets its four settings (records 600/601 from
// fields 2000/2002, strings 602/603 from 2001/2005) and keeps the mode
// usable while the interface exists. Type62StatusMod polls the interface's
// status every second while it exists: 700 (link address), 701, and two
// (uptime, value) histories, 800 of field 3104 and 702 of field 3102.
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class Type62Mod : public Mod {
 public:
  Type62Mod(SetupMode* owner, PortsMod* ports);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool isUsable() const override;

 private:
  PortsMod* ports_;
};

class Type62StatusMod : public Mod {
 public:
  Type62StatusMod(SetupMode* owner, PortsMod* ports);
  ~Type62StatusMod() override;

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void stopWatching() override;

 private:
  void poll();
  void stop();

  PortsMod* ports_;
  unsigned timer_ = 0;
  unsigned post_ = 0xffffffffu;
  bool polling_ = false;
  vector<uint32_t> rateHistory_, valueHistory_;
};

}  // namespace brisconf
