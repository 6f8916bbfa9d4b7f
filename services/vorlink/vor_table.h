// The forwarder's table at [168,1]: entries stored in /zelu/store/vorlink,
// each applied by the forwarding engine after an add or a set, closed on
// removal. The first entry keeps the process running; with none left it
// may leave after 10 s.
#pragma once

#include "platform/qbox/amap.h"
#include "services/vorlink/entry.h"
#include "services/vorlink/forwarder.h"

namespace vorlink {

class VorTable : public AMap {
 public:
  VorTable();
  ~VorTable() override;

  // Loads the store and opens every entry.
  void init() override;

  Object* createObject() override { return new vorlink::Entry(); }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkRemove(Object* obj) override;
  void afterAdd(Object* obj) override;
  void afterSet(Object* obj) override;
  void afterRemove(Object* obj) override;

 private:
  Forwarder fwd_;
};

}  // namespace vorlink
