// Fixture records: the [20,0] records of what the kernel cannot show
// (wireless interfaces, LTE, PPPoE, ...), merged into the interface table at
// start. The file is a JSON array of records in the fixture message form of
// faketable (platform/faketable/fields.h), for example
//   [{"u32:0x10001": 35, "str:0x10006": "wlan1", "u32:0x10003": "0x541"}]
// A record's STD_ID, when given, is at least LinkTable::FIXTURE_MIN; without
// one it gets the next free id from there.
#pragma once

#include "core/string.h"

namespace netstub {

class LinkTable;

// Adds the file's records; false with *error (line and column) when the
// file cannot be read or a record is refused (no record is added then).
bool loadFixture(const string& realPath, LinkTable& links, string* error);

}  // namespace netstub
