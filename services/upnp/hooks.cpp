#include "services/upnp/hooks.h"

namespace upnp {

namespace {
// Constant-initialised (all entries empty) before any part registers.
UpnpHooks g_hooks = {};
}  // namespace

UpnpHooks& hooks() { return g_hooks; }

}  // namespace upnp
