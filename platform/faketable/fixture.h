// The fixture of a faketable process: its tables, their records and
// objects, and the rules it starts with (the format is described in
// platform/README.md, "Fixtures").
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/faketable/rules.h"
#include "platform/qmsg/message.h"

namespace faketable {

// A counter field that grows by `perSecond` every second from the start.
struct Growth {
  uint32_t tagged;  // a u32 or u64 field
  uint64_t perSecond;
};

struct ObjectSpec {
  enum : unsigned { NEXT_ID = 0xffffffffu };
  unsigned id = NEXT_ID;  // NEXT_ID: the lowest id above the last one given
  zl::message fields;
  vector<Growth> grow;
};

struct TableSpec {
  unsigned handler = 0;
  bool hasRecord = false;  // CMD_GET / CMD_SET answer the record
  zl::message record;
  unsigned idMin = 1, idMax = 0xfffffff6u;
  bool ordered = false;
  unsigned objectNotice = 0;   // code of the bare-object notice on add and set (0: none)
  unsigned removalNotice = 0;  // code of {STD_ID, STD_REMOVED = 1} on removal (0: none)
  vector<unsigned> getObjCommands;  // commands answered as CMD_GETOBJ (a service's own object reads)
  uint32_t growAt = 0;         // u32 request field naming the second counters are read at (growth_clock.h)
  vector<ObjectSpec> objects;
};

struct Fixture {
  enum : unsigned { NO_ROOT = 0xffffffffu };
  unsigned service = 0;        // 0: from ZL_SERVICE
  unsigned root = NO_ROOT;     // the handler that [service] requests go to
  vector<TableSpec> tables;
  vector<Rule> rules;
};

// Reads a fixture from JSON text; on failure *error names the line and
// column. A template object with "repeat": N makes N objects.
bool readFixture(const string& text, Fixture* out, string* error);
// The same from a file; the error starts with the file name.
bool readFixtureFile(const char* path, Fixture* out, string* error);

}  // namespace faketable
