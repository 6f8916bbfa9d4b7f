#include "platform/qbox/object.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

void PlainObject::save(zl::message& msg, unsigned flags) const { msg.merge(fields_); }

void PlainObject::load(const zl::message& msg, unsigned flags) {
  zl::message in(msg);
  zl::cleanSys(in);
  in.remove(STD_ID);
  // A store record is the whole object; a user set changes the fields given.
  if (flags & LOAD_STORE)
    fields_ = static_cast<zl::message&&>(in);
  else
    fields_.merge(in);
}
