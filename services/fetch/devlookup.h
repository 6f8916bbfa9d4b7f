// The kernel device index of a link-local interface, asked from the network
// service's interface table.
#pragma once

#include "core/function.h"
#include "core/string.h"

namespace zl {
class Handler;
}

namespace fetch {

// Posts the look-up of interface `id`; the callback gets the device index,
// or an error text ("" on success). Returns the post id.
unsigned lookupDevice(zl::Handler* owner, unsigned id, function<void(unsigned dev, const string& error)> cb);

}  // namespace fetch
