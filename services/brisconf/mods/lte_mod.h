// LteMod and LteStatusMod: the LTE interface (PortsMod's type-58 one) as
// the WAN. LteMod shows and sets its name field (record 900), its
// access-point name (901, from the [20,102] profile it names) and the
// antenna setting of [20,107] (902; 904/907 say whether the board has the
// external antenna switch), and refuses set requests while no LTE interface
// exists. LteStatusMod polls the interface's status (1000-1014) and
// [20,107] field 100 (903) every second while the interface exists.
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class LteMod : public Mod {
 public:
  LteMod(SetupMode* owner, PortsMod* ports, ObjMap* profiles, ObjHolder* settings);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void addNotes(vector<string>& notes) override;
  bool isUsable() const override;

 private:
  PortsMod* ports_;
  ObjMap* profiles_;
  ObjHolder* settings_;
  uint32_t profile_ = PortsMod::NONE;
  vector<string> notes_;
};

class LteStatusMod : public Mod {
 public:
  LteStatusMod(SetupMode* owner, PortsMod* ports, ObjHolder* settings);
  ~LteStatusMod() override;

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void stopWatching() override;

 private:
  void poll();
  void stop();

  PortsMod* ports_;
  ObjHolder* settings_;
  unsigned timer_ = 0;
  unsigned statusPost_ = 0xffffffffu, settingsPost_ = 0xffffffffu;
  bool polling_ = false;
};

// The board has the external antenna switch (cached for the process).
bool hasAntennaSwitch();

}  // namespace brisconf
