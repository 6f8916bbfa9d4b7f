// Names of the system and standard keys and of the standard commands, for
// reading and printing them on the command line.
#pragma once

#include <stdint.h>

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

// The command of that name ("getall", "CMD_GETALL", ...); false when unknown.
bool commandByName(const char* name, uint32_t& out);

}  // namespace zcon
