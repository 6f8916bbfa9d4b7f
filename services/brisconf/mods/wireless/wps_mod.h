// The WPS push button of the set-up page (command 9) on the access-point
// radios: each radio in turn is asked to start push-button pairing, waiting
// up to 6 s for each; the first refusal is the reply (with its error code
// and text), else an empty reply.
//
// WpsMod ("wireless" package): the eligible radios are the port provider's
// radios that exist, are enabled, are in the access-point group and have no
// type-61 twin; command 4 to [88,0]. Record 805 (bool) = there is one.
// WifiWpsMod ("wifi" package): every radio of the provider; command 1 to
// [138,1]. No record field.
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class WpsMod : public Mod {
 public:
  enum : uint32_t { CMD_PUSH = 9 };

  // `settings88` is the wireless settings object [88,24] (radios' twins).
  WpsMod(SetupMode* owner, PortsMod* ports, ObjMap* type61, ObjHolder* settings88);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool handleCommand(const zl::message& request, unsigned cmd) override;

  const vector<uint32_t>& eligible() const { return eligible_; }

 protected:
  WpsMod(SetupMode* owner, PortsMod* ports, vector<unsigned> target, uint32_t command);
  // The radios a push goes to.
  virtual vector<uint32_t> pushRadios() const { return eligible_; }
  PortsMod* ports_;

 private:
  void pushNext(const zl::message& request, vector<uint32_t> radios, size_t next);

  ObjMap* type61_ = nullptr;
  ObjHolder* settings88_ = nullptr;
  vector<unsigned> target_;
  uint32_t command_;
  vector<uint32_t> eligible_;
};

class WifiWpsMod : public WpsMod {
 public:
  WifiWpsMod(SetupMode* owner, PortsMod* ports);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 protected:
  vector<uint32_t> pushRadios() const override { return ports_->ports(); }
};

}  // namespace brisconf
