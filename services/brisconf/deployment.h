// Deployment data of quick setup: the board lists and product markers it
// compares against (services/brisconf/README.md lists them).
#pragma once

namespace brisconf {

// A market name containing this is an LTE kit.
inline constexpr const char* kLteKitMarker = "LTE kit";

}  // namespace brisconf

namespace brisconf {

// Board names (environment variable "board") that pick the active mode when
// the router offers mode 2: a board starting with kMeshBoardPrefix starts in
// mode 13; one of kApBoards, or one starting with a kApPrefixes entry or
// kApLongPrefix, in mode 7 (else 4) when offered.
inline constexpr const char* kMeshBoardPrefix = "msh";
inline constexpr const char* kApBoards[4] = {"ap-one", "ap-two", "ap-duo", "ap-lite"};
inline constexpr const char* kApPrefixes[4] = {"wap", "cap", "wal", "cei"};
inline constexpr const char* kApLongPrefix = "home";

}  // namespace brisconf

namespace brisconf {

// The router's own name in the DNS service's static entries: the entry of
// this name follows the router's LAN address.
inline constexpr const char* kLocalHostName = "router.lan";

}  // namespace brisconf

namespace brisconf {

// The router's name for VPN clients: its serial number in lower case
// followed by this DNS domain suffix.
inline constexpr const char* kVpnDomainSuffix = ".sn.ombrelix.net";

}  // namespace brisconf

namespace brisconf {

// Boards with an external LTE antenna switch.
inline constexpr const char* kAntennaSwitchBoards[4] = {"lte-out", "lte-mast", "lte-pole", "lte-roof"};

}  // namespace brisconf
