// Typed fields written on the command line.
//
//   TYPE:KEY=VALUE     one field; KEY is a number (decimal or 0x hex) or a
//                      key name (STD_ID, SYS_ERRSTR, ...)
//   NAME=VALUE         a named key with its own type (STD_NAME=x)
// TYPE: bool (true/false/1/0), u32, u64, ip (IPv4), ip6, str, raw (hex
// bytes, "" = empty), msg (nested: {FIELD,FIELD,...}); TYPE[] is an array:
// values separated by ',' (msg[]: {..},{..}). Inside braces and arrays a
// backslash keeps the next character (\, \} \{ \\); a top-level str value is
// taken as it is.
//   u32:0xfe0001=5  str:3=example.com  ip:1=10.0.0.1  ip6:9=::1
//   bool:12=true  raw:16=00ff10  msg:5={u32:1=2,str:2=a\,b}  u32[]:7=1,2,3
#pragma once

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace zcon {

// Adds the field `arg` to `out`; false with a reason in `error`.
bool parseField(const char* arg, zl::message& out, string& error);

// "u32" -> TYPE_U32, "str[]" -> TYPE_ARRAY | TYPE_STRING; false when unknown.
bool typeByName(const char* name, unsigned len, unsigned& type);
// The short name of a type as parseField reads it ("str", "ip6[]", ...).
string typeShortName(unsigned type);

}  // namespace zcon
