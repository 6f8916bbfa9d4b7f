// Flattening a message with some fields taken from another message: the bus
// writes a reply's routing fields straight from the fields of its request,
// without copying them into the reply first. The bytes are those of the
// message with each alias's value set under the alias's key.
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"

namespace zl {

struct field_alias {
  uint32_t key;        // field::keyOf(number, type) the value goes under
  const field* value;  // a field of the same type whose value is written
};

// As message::max_length and message::flatten, with each alias in place of
// the field of its key in m (or added where m has none). Aliases are sorted
// by key, each key once.
unsigned maxLengthWith(const message& m, const field_alias* aliases, unsigned n);
int flattenWith(const message& m, const field_alias* aliases, unsigned n, void* area, unsigned size);

}  // namespace zl
