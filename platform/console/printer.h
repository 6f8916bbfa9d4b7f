// Printing bus messages for a person (one field per line) or as JSON.
//
// Readable:   KEY TYPE = VALUE, KEY = the key's name for the system and
// standard keys, else its number in hex; nested messages indented in braces.
//   STD_ID u32 = 5
//   0x3 str = "example.com"
// Commands, codes and bit sets are hex; an error code also has its name:
//   SYS_ERRNO u32 = 0xfe0002 ERR_NOPATH
// JSON: an object with one member per field, named "TYPE:KEY" the same
// way ("u32:STD_ID", "str:0x3"); u32/u64 are numbers, bool true/false,
// addresses and strings JSON strings, raw bytes a hex string, nested
// messages objects, arrays JSON arrays.
#pragma once

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace zcon {

void printReadable(const zl::message& m, string& out, unsigned indent = 0);
void printJson(const zl::message& m, string& out);
// `s` as a quoted JSON string.
void printJsonString(const string& s, string& out);

}  // namespace zcon
