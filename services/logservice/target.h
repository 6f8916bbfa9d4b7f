// A target: where a routed line ends up. Each rule holds the targets made
// from its action; the target kinds live in their own files (memory, disk,
// echo, remote, e-mail).
#pragma once

#include "core/string.h"
#include "core/string_view.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class Action;
class MemoryBuffer;
class DiskSet;

enum TargetType : unsigned {
  TARGET_MEMORY = 0,
  TARGET_DISK = 1,
  TARGET_ECHO = 2,
  TARGET_REMOTE = 3,
  TARGET_EMAIL = 4,
};

class Target {
 public:
  unsigned type = TARGET_MEMORY;  // the action's type; higher types deliver nothing
  string prefix;                  // the rule's prefix
  Action* action = nullptr;
  MemoryBuffer* buffer = nullptr;  // memory targets
  DiskSet* disk = nullptr;         // disk targets

  // Same type, action and prefix.
  bool sameAs(const Target& o) const { return type == o.type && action == o.action && prefix == o.prefix; }
};

// A memory target for the action's buffer with the given limits (a disk
// action's memory part passes its disk limits).
Target* getMemoryTarget(Action* a, const string& prefix, unsigned maxLines, bool stop);
// Any other kind.
Target* getTarget(unsigned type, Action* a, const string& prefix);
// Releases the target and what it holds (buffer or disk file set references).
void releaseTarget(Target* t);
// Hands one line (its prefix already applied) to the target's kind.
void deliverTo(Target* t, const TopicList& topics, string_view line);

}  // namespace logsvc
