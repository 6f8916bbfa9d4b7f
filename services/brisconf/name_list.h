// Handler 104: the distinct names (string field 12) of the LTE table's
// objects ([20,102]), in byte order, numbered from 1, as one get-all page of
// at most 0x4000 flattened bytes of objects. The table is followed only
// while somebody subscribes here; each change of it is a bare CMD_NOTIFY to
// the subscribers.
#pragma once

#include "platform/qmsg/handler.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

class NameList : public zl::Handler {
 public:
  enum : unsigned { NUMBER = 104, PAGE_BYTES = 0x4000 };

  explicit NameList(ObjMap* source) : source_(source) {}
  ~NameList() override;

  zl::message cmdGetAll(const zl::message& req) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;

 private:
  static void onSource(void* self);

  ObjMap* source_;
  unsigned subscribers_ = 0;
};

}  // namespace brisconf
