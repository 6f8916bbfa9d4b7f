// netstub::Settings: the settings record [20,17], kept in
// rootPath("/zelu/store/netstub/settings") (the toolbox store: temp file,
// fsync, rename). Fields and their defaults:
//   u32 17 connection-tracking mode (1), bool 46 / bool 47 IPv4 / IPv6
//   tracking active (true, true); discovery: bool 52 invert (false), u32 53
//   interface list (0x2000000: list 0, every interface), u32 54 voice VLAN
//   (0xffffffff: none), u32 55 protocols (7), u32 56 mode (0)
// A change is announced with CMD_NOTIFY (the record) and, when 17, 46 or 47
// changed, the connection-tracking notice 0x1000f {17, 46, 47}.
#pragma once

#include "platform/qbox/aholder.h"

namespace netstub {

class Settings : public AHolder {
 public:
  Settings();
  zl::message getDefaultCfg() override;
  zl::message check(Object* before, Object* now) override;
  void afterSet(Object* obj) override;

 private:
  bool conntrackChanged_ = false;
};

}  // namespace netstub
