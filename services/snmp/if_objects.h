// IF-MIB ifNumber, ifTable and ifXTable, and the private interface
// statistics and per-kind interface tables, from the network configuration
// service's interface list [20,0].
#pragma once

#include <stdint.h>

class SnmpLooper;

void registerInterfaceObjects(SnmpLooper& agent);

// The rate of a rate code of the interface list (1 to 10: 10 Mbit/s to
// 100 Gbit/s), bit/s; 0 for any other code.
uint64_t interfaceRate(uint32_t code);
