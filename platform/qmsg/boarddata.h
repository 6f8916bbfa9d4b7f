// Board data: what the device's hardware is and how it was configured in
// the factory. Every value comes from a data file under rootPath("/zelu/etc"),
// read at each call; a missing file gives the empty value.
//
//   board     the device's board name: the first line ("" when absent)
//   bootenv   the boot environment: NAME=VALUE lines
//   defconf   the factory default-configuration parameters: KEY=VALUE lines
//   hwoptions the hardware option bits: one number, decimal or 0x hex (0)
//
// In NAME=VALUE files the name runs to the first '='; blank lines and lines
// starting with '#' are skipped; the first line of a name counts.
#pragma once

#include <stdint.h>

#include "core/string.h"

// The board name of the device.
string getBoardName();
// The board name from the boot environment (its variable "board_name").
string getEnvBoardName();
// A factory default-configuration parameter; "" when absent.
string getDefconfParam(const char* key);
string getDefconfParam(const string& key);
// The hardware option bits.
uint64_t getHwOptions();

namespace zl {

// A variable of the boot environment; *present (when not null) tells
// whether it is set.
string getBootEnv(const char* name, bool* present = nullptr);
// The value of NAME in a NAME=VALUE text (see above).
string lookupKeyValue(const char* text, unsigned len, const char* name, bool* present);
// CPUID leaf 1 ECX bit 31: the processor runs under a hypervisor. Tests set
// ZL_CPUID_HYPERVISOR to 0 or 1 to stand for the probe's answer.
bool cpuHypervisor();

}  // namespace zl
