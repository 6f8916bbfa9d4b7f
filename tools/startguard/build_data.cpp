/*
 * Holds constant name tables and a lookup that scans one from the front by exact, case-sensitive
 * comparison. Each list pairs a pointer to static strings with a hand-written count, and the
 * lookup relies on that count alone. Array and count must therefore change together: too low hides
 * the last names, too high reads past the array.
 */
#include "tools/startguard/build_data.h"

#include <string.h>

namespace sg {

namespace {

const char* const kA[] = {"vx-a100", "vx-a200"};
const char* const kB[] = {"tern-4", "tern-8", "tern-12", "tern-16"};
const char* const kC[] = {"kite-1", "kite-2", "kite-3", "kite-4", "kite-5", "kite-6", "kite-7"};
const char* const kD[] = {"lark-ant-1", "lark-ant-2", "lark-ant-3", "lark-ant-4"};
const char* const kE[] = {"wren-5g-1", "wren-5g-2", "wren-5g-3"};
const char* const kG[] = {"heron-l", "heron-m"};
const char* const kJ[] = {"swift-1", "swift-2", "swift-3", "swift-4", "swift-5", "swift-6"};
const char* const kK[] = {"rook-1", "rook-2"};
const char* const kHosts[] = {"upd.weathered-cache.example", "sync.tar-bell.example", "mirror.grey-gull.example"};

}  // namespace

// A count of 0 skips the loop, so names may then be null, as in kBoard45. With a non-empty list
// name must not be null, because strcmp reads it.
bool NameList::contains(const char* name) const {
  for (unsigned i = 0; i < count; ++i)
    if (strcmp(names[i], name) == 0) return true;
  return false;
}

// These constants are visible to other sources only because the included header declares them
// extern; a namespace-scope const is otherwise local to its file.
const NameList kBoardA = {kA, 2};
const NameList kBoardB = {kB, 4};
const NameList kBoardC = {kC, 7};
const NameList kBoardD = {kD, 4};
const NameList kBoardE = {kE, 3};
const NameList kBoardG = {kG, 2};
const NameList kBoardJ = {kJ, 6};
const NameList kBoardK = {kK, 2};
const NameList kBoard45 = {nullptr, 0};
const char kBoardF[] = "osprey";
const char kBoardH[] = "heron-x86";
const char kBoardI[] = "ibis";
const char kBoardL[] = "loon";
const char kBoardM[] = "merlin";
const NameList kMaliciousHosts = {kHosts, 3};

}  // namespace sg
