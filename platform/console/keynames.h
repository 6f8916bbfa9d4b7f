// Names of the system and standard keys, of the standard commands and of
// the error codes, for reading and printing them on the command line.
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace zcon {

struct KeyName {
  const char* name;
  uint32_t number;
  unsigned type;  // zl::TYPE_* of the key
};

// The key of that name (exact, case-sensitive, "STD_ID"), or nullptr.
const KeyName* keyByName(const char* name, unsigned len);
// The name of the key with that number and type, or nullptr.
const char* keyName(uint32_t number, unsigned type);

// The name of an error code ("ERR_NOPATH"), or nullptr for a code without one.
const char* errorName(uint32_t code);

// Every key name / command name, blank-separated.
string keyNames();
string commandNames();

// The command of that name ("getall", "CMD_GETALL", ...); false when unknown.
bool commandByName(const char* name, uint32_t& out);

}  // namespace zcon
