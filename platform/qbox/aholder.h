// AHolder: one settings record kept as store record 0.
//
// CMD_GET answers the record saved with STD_FLAGS (default 5); CMD_SET
// backs the record up, loads the request over it and runs check(old, now):
// accepted -> stored, announced ({CMD_NOTIFY, STD_LIST = [record]}, without
// STD_ID) and recorded for undo; refused -> rolled back from the backup and
// the error is the reply. init() loads record 0 (or getDefaultCfg() when the
// store holds none) and runs check(nullptr, now); when the loaded record is
// refused the defaults are loaded instead. getObject(0xffffffff) is the record.
#pragma once

#include "platform/qbox/table.h"

class AHolder : public TableBase {
 public:
  static const unsigned RECORD = 0;

  explicit AHolder(const char* storePath = nullptr);
  ~AHolder() override;

  virtual void init();

  // The settings object (made at init; null before).
  Object* object() const { return obj_; }
  // Announces a change (and stores the record when `store`).
  void changed(bool store = true);
  // Announces the record, whatever the id (the holder has one record).
  void notifyChange(unsigned id = 0xffffffffu, bool removed = false) override;

  // --- call-backs into the service ---
  virtual Object* createObject();
  virtual void copyObject(Object* dst, const Object* src);
  // The record used when the store holds none.
  virtual zl::message getDefaultCfg();
  // before = previous values (null at init), now = the object with the new
  // values. An error refuses the change.
  virtual zl::message check(Object* before, Object* now);
  virtual void afterSet(Object* obj);

  // --- bus ---
  zl::message cmdGet(const zl::message& req) override;
  zl::message cmdSet(const zl::message& req) override;
  zl::message getObject(unsigned id) override;

 private:
  void writeRecord();

  Object* obj_ = nullptr;
};
