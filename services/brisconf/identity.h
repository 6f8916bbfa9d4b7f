// RequestIdentity: who asked for a change. Every write that quick setup makes
// on a user's behalf carries the user's policy bits, identity key and name,
// so the owning service checks and logs the change as the user's own.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace brisconf {

struct RequestIdentity {
  enum : uint32_t { NONE = 0xffffffffu };

  uint32_t policy = NONE;    // SYS_POLICY
  uint32_t identity = NONE;  // SYS_IDENTITY (0xff0010)
  string user;           // SYS_USER, empty = none

  // The identity a request was sent with (absent fields stay "none").
  static RequestIdentity from(const zl::message& request);
  // Writes every field that is not "none" into `request`.
  void writeInto(zl::message& request) const;
};

}  // namespace brisconf
