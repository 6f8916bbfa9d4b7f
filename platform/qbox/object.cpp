/*
 * Saves and loads an object whose whole state is one message.
 */
#include "platform/qbox/object.h"

void PlainObject::save(zl::message& msg, unsigned flags) const { msg.merge(fields_); }

void PlainObject::load(const zl::message& msg, unsigned flags) {
  zl::loadPlainFields(fields_, msg, flags);
}
