// The UPS table [54,1]: the UPS objects on "/zelu/store/ups2", the checks
// that start and stop them as they are added, restored, set and removed,
// and the three test commands.
#pragma once

#include "platform/qbox/amap.h"
#include "services/ups/ups.h"

namespace ups {

class UpsTable : public AMap {
 public:
  UpsTable();

  Object* createObject() override;
  zl::message checkRestore(Object* obj) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  zl::message nameCheck(Ups* u, bool isSet);
  void publish(Ups* u, bool store);
};

}  // namespace ups
