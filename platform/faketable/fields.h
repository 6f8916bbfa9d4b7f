// Bus messages in the fixture's JSON form, both ways.
//
// A message is a JSON object whose member names are "TYPE:KEY":
//   TYPE  bool u32 u64 ip ip6 str raw msg, with "[]" for an array
//   KEY   the field number, decimal or 0x hexadecimal (at most 0xffffff),
//         or a system or standard key name (SYS_USER, STD_ID, ...) of that type
// Values: bool true/false; u32 and u64 a number or a "0x..." string in
// range; ip "10.0.0.1"; ip6 "fd00::1"; str a string; raw a string of hex
// digit pairs ("0a0b"); msg a JSON object (nested at most zl::MAX_NESTING
// deep); arrays a JSON array of such values.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/faketable/json.h"
#include "platform/qmsg/message.h"

namespace faketable {

// Reads "TYPE:KEY" into a tagged id; false with *error when it is not one.
bool parseFieldKey(const string& key, uint32_t* tagged, string* error);
// "u32:0x10003", "str:STD_NAME", ...
string fieldKeyText(uint32_t tagged);

// The object node `obj` of `doc` as a message. With `directives` set,
// members whose name has no ':' are left for the caller; otherwise they are
// errors. On failure *out is empty and *error names the line and column.
bool jsonToMessage(const JsonDoc& doc, int obj, zl::message* out, string* error, bool directives = false);
// One value node as the field `tagged` (replacing it) of *out.
bool jsonToField(const JsonDoc& doc, int value, uint32_t tagged, zl::message* out, string* error);
// Parses `text` (a JSON object) as a message.
bool textToMessage(const string& text, zl::message* out, string* error);

// The message as one line of JSON in the form above.
string messageToJson(const zl::message& m);

}  // namespace faketable
