// Which device features this hardware and software offer.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/devmode.h"

namespace sg {

// What the feature rules look at, read once per run.
struct FeatureInputs {
  string board;         // getEnvBoardName(), "0" when empty
  string deviceBoard;   // getBoardName()
  string envBoard;      // the boot environment's "board" ("" when unset)
  uint32_t hwOptions = 0;
  bool hypervisor = false;
  unsigned cpus = 1;
  string antennaSwitch;  // factory parameter ExternalAntennaSwitch
  string simSlots;       // factory parameter ModemSIMSlots

  static FeatureInputs read();
};

// The modem SIM-slot description qualifies for feature 47.
bool simSlotsQualify(const string& text);

class FeatureRules {
 public:
  explicit FeatureRules(const FeatureInputs& in) : in_(in) {}
  // The rule of one feature id, other features evaluated by their rules.
  bool decide(unsigned id) const;

 private:
  bool packageRule(unsigned id) const;
  const FeatureInputs& in_;
};

// Passes 1 and 0 over the feature table into the value's bitmap.
void decideFeatures(const FeatureInputs& in, zl::OMXMode& value);

}  // namespace sg
