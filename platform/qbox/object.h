// Objects kept by the toolbox tables: the element base of AMap and AHolder
// (Object) and of AOmap (OObject), and PlainObject, an object that keeps all
// its fields as one message.
//
// The save and load flags (SAVE_DEFAULT, STORE_FLAGS, LOAD_STORE ...) are
// those of platform/qmsg/table_core.h.
#pragma once

#include "core/string.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/table_core.h"


class Object {
 public:
  Object() {}
  virtual ~Object() {}

  // Text naming the object in undo records ("item", "static dns entry", ...).
  virtual string name() const { return string("item"); }
  virtual bool isStored() const { return true; }
  virtual bool isUndoable() const { return true; }
  virtual bool isNotified() const { return true; }

  // Writes the object's fields for `flags`; the table adds STD_ID.
  virtual void save(zl::message& msg, unsigned flags) const = 0;
  // Reads the keys present in `msg`; absent keys keep their value.
  virtual void load(const zl::message& msg, unsigned flags) = 0;

  // Id given by the table (0 until the object is in one).
  unsigned id() const { return id_; }
  void setId(unsigned id) { id_ = id; }

 private:
  unsigned id_ = 0;
};

// Element of an ordered map.
class OObject : public Object {};

// An object whose fields are stored as given: save writes them all, load
// merges the present fields over them (system keys and STD_ID are not kept).
class PlainObject : public OObject {
 public:
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  zl::message& fields() { return fields_; }
  const zl::message& fields() const { return fields_; }

 private:
  zl::message fields_;
};
