// Configuration data of the build: the board-name lists that decide device
// features and the host names known to serve malicious configuration
// (documented in tools/README.md).
#pragma once

namespace sg {

struct NameList {
  const char* const* names;
  unsigned count;
  bool contains(const char* name) const;
};

// Board lists A to M (F, H, I, L and M are single names).
extern const NameList kBoardA, kBoardB, kBoardC, kBoardD, kBoardE, kBoardG, kBoardJ, kBoardK;
// Boards that offer feature 45; none in this build.
extern const NameList kBoard45;
extern const char kBoardF[], kBoardH[], kBoardI[], kBoardL[], kBoardM[];
// Remote host names of interfaces that the sweep disables.
extern const NameList kMaliciousHosts;

}  // namespace sg
