// The slide table of the informative slideshow (handler 2,
// "/zelu/store/glintpad-slide6"): six slides that users can rename, time,
// enable and disable, but not add or remove.
#pragma once

#include <stdint.h>

#include "platform/qbox/amap.h"

namespace lcd {

class Slide : public Object {
 public:
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  string label;
  bool disabled = false;
  uint32_t time = 10;
};

class SlideTable : public AMap {
 public:
  SlideTable();

  Object* createObject() override;
  zl::message checkRestore(Object*) override { return zl::message(); }
  zl::message checkAdd(Object*) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object*) override;
  void copyObject(Object* dst, const Object* src) override;

  // Makes sure the table holds the six slides 1 to 6 and no others.
  void ensureDefaults();
  unsigned enabledCount() const;
};

}  // namespace lcd
