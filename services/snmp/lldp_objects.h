// LLDP-MIB local system, local port, remote and remote management address
// objects, and the private neighbour table: the neighbours come from the
// neighbour-discovery service's table [10,1], the router's capabilities from
// its main handler [10,0], the ports from the interface list [20,0].
#pragma once

#include <stdint.h>

class SnmpLooper;

void registerLldpObjects(SnmpLooper& agent);

// An LLDP capability mask (bit 0 other, 1 repeater, 2 bridge, 3 WLAN access
// point, 4 router, ...) as the one octet of an LLDP-MIB capability map,
// whose BITS count from the most significant bit.
unsigned char lldpCapabilityOctet(uint32_t mask);
