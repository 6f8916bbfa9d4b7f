// InterfaceInfo: the panel's table of the router's interfaces (handler 3,
// "/zelu/store/glintpad-interface"), learned from the network service's
// interfaces [20, 0].
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/amap.h"

namespace lcd {

class InterfaceEntry : public Object {
 public:
  string name() const override { return string("item"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  // True for Ethernet (1) and plain wireless (35) entries.
  bool plain() const { return type == 1 || type == 35; }
  bool wireless() const { return (type & ~0x40000000u) == 35; }

  // Stored.
  bool disabled = false;
  uint32_t slideTime = 10;
  uint64_t maxSpeed = 0;
  bool single = false;
  bool defaultWireless = false;
  uint32_t type = 0;

  // Run-time.
  string ifName;
  uint32_t flags = 0;
  int32_t index = -1;
  bool known = false;
  uint64_t derivedMax = 0;
};

class InterfaceInfo : public AMap {
 public:
  InterfaceInfo();

  Object* createObject() override;
  zl::message checkRestore(Object* obj) override;

  // Starts the two get-alls of [20, 0] (Ethernet, then wireless); each
  // object goes to getStats.
  void loadInterfaces();
  void stopLoading();
  void getStats(const zl::message& obj);
  bool loaded() const { return loaded_; }
  void clearLoaded() { loaded_ = false; }
  bool hasWirelessInterface(const InterfaceEntry* except = nullptr) const;
  InterfaceEntry* entry(uint32_t id) const { return static_cast<InterfaceEntry*>(find(id)); }

 private:
  bool loaded_ = false;
  unsigned getall_[2] = {0xffffffffu, 0xffffffffu};
  unsigned done_ = 0;
};

}  // namespace lcd
