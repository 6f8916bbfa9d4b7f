// Deployment data of quick setup: the board lists and product markers it
// compares against (services/brisconf/README.md lists them).
#pragma once

namespace brisconf {

// A market name containing this is an LTE kit.
inline constexpr const char* kLteKitMarker = "LTE kit";

}  // namespace brisconf
