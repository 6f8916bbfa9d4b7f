// The report of one PoE controller, from its ioctls.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/kstub/device.h"

namespace bw {

// Port number -> interface name.
class PortNames {
 public:
  void set(unsigned port, const string& name);
  // "" for a port without a name.
  string get(unsigned port) const;

 private:
  vector<unsigned> ports_;
  vector<string> names_;
};

// The controller's lines: the summary, the power supplies, the channels and
// the calibration data.
vector<string> poeReport(kstub::Device& dev, const PortNames& names);

}  // namespace bw
