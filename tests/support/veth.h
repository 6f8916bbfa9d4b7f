// A veth pair between the test's namespace and a peer namespace.
#pragma once

#include <string>

#include "tests/support/netns.h"

namespace netns {

// Joins this namespace to `peer` by a veth pair: `here` with hereAddr/24,
// `there` (in the peer) with peerAddr/24, both up.
inline bool vethTo(Namespace& peer, const char* here, const char* hereAddr, const char* there, const char* peerAddr) {
  std::string ip = findProgram("ip");
  std::string pid = std::to_string(peer.holder());
  return runWait({ip, "link", "add", here, "type", "veth", "peer", "name", there, "netns", pid}) &&
         runWait({ip, "addr", "add", std::string(hereAddr) + "/24", "dev", here}) &&
         runWait({ip, "link", "set", here, "up"}) &&
         peer.in({ip, "addr", "add", std::string(peerAddr) + "/24", "dev", there}) &&
         peer.in({ip, "link", "set", there, "up"});
}

}  // namespace netns
