// The store-dump mode: every entry below /var/cm, one line each, sorted:
//   <path below /var/cm/>[ -> <link target>] - <size>
// Link targets are shown for entries below /var/cm/hash_sha1; sizes follow
// links (0 when stat fails).
#pragma once

namespace vossa {

int dumpStore();

}  // namespace vossa
