// BandConfigMod: the three band configurations of the "wireless"
// package's service 88 ([88,152]; class A: 2.4 GHz bands 0, 1, 2, 6, 7,
// 10; class B: 8, 9, 11; class C: the rest), their shared security object
// ([88,150]) and one provisioning entry per class ([88,154]).
//
// Record: 604 name and 601 band of class A, 645 name and 641 band of class
// B, 607 the value 0x1012, 611 the key (secret), 622 a key is set. Without
// configurations the fields come from the radios (group 1 for A, group 2
// for B) and the key from the first radio's security profile ([88,14]).
// A set creates what is missing (with defaults, once) and updates the
// rest; an empty key removes the security object and clears the
// configurations' reference to it.
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class BandConfigMod : public Mod {
 public:
  enum Class { A = 0, B = 1, C = 2 };

  BandConfigMod(SetupMode* owner, ObjMap* configs, ObjMap* security, ObjMap* provisioning, ObjMap* ifaces,
                ObjMap* profiles);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void addSecrets(vector<uint32_t>& tagged) const override;

  uint32_t config(Class c) const { return config_[c]; }
  uint32_t securityId() const { return security_; }
  bool disagree() const { return disagree_; }

 private:
  void readRadios(zl::message& record);

  ObjMap* configs_;
  ObjMap* securityTable_;
  ObjMap* provisioning_;
  ObjMap* ifaces_;
  ObjMap* profiles_;
  uint32_t config_[3] = {0xffffffffu, 0xffffffffu, 0xffffffffu};
  uint32_t entry_[3] = {0xffffffffu, 0xffffffffu, 0xffffffffu};
  uint32_t security_ = 0xffffffffu;
  bool disagree_ = false;
};

// The class of a configuration's band (field 0x6002).
BandConfigMod::Class bandClass(uint32_t band);

}  // namespace brisconf
