// The box tables ConfBox (handler 12) and DataBox (handler 13).
// A ConfBox record holds STD_ID, STD_NAME, u32 1 (initially -1), u32 2 and
// u32 3 (initially 0) and u32 array 4, the ids of its DataBox records: each
// listed DataBox is made when missing (-1: under a new id). A DataBox record
// holds STD_ID, a name and four u32 arrays kept in memory only. Adding a
// ConfBox that repeats another's u32 1 and 2 fails with ERR_EXISTS (u32 2 =
// 4 and u32 1 = -1 match any value); removing one is refused.
#pragma once

#include "platform/qbox/amap.h"

namespace graphing {

class DataBoxObject : public Object {
 public:
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  string label;
  vector<uint32_t> arrays[4];
};

class DataBox : public AMap {
 public:
  DataBox();
  void init() override;
  Object* createObject() override { return new DataBoxObject(); }
};

class ConfBoxObject : public Object {
 public:
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  string label = "uncnown";
  uint32_t f1 = 0xffffffffu, f2 = 0, f3 = 0;
  vector<uint32_t> boxes;
};

class ConfBox : public AMap {
 public:
  explicit ConfBox(DataBox& data);
  void init() override;
  Object* createObject() override { return new ConfBoxObject(); }
  zl::message checkRestore(Object* obj) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkRemove(Object* obj) override;

 private:
  void ensureBoxes(ConfBoxObject* c);
  DataBox& data_;
};

}  // namespace graphing
