// Link speeds of the interfaces the panel shows, in bit/s: the current
// Ethernet link rate, the Ethernet port's speed class and the wireless
// estimate from the radio's mode, width and chains. They scale the graphs.
#pragma once

#include <stdint.h>

namespace lcd {

// The Ethernet link rate code of the network service (key 1102): 1 10M,
// 2 100M, 3 1G, 4 2.5G, 5 5G, 6 10G; any other code is 0.
uint64_t ethernetLinkSpeed(uint32_t code);
// The Ethernet port's speed class (key 1051): 0 10M, 1 100M, 2 1G, 3 10G;
// any other class is 0.
uint64_t ethernetClassSpeed(uint32_t cls);
// The highest rate of a wireless interface from its mode (key 2074), its
// channel width (key 2075) and its receive and transmit chain masks (keys
// 2260 and 2261). The products are 32-bit, as the radio reports them.
uint32_t wirelessMaxSpeed(uint32_t mode, uint32_t width, uint32_t rxChains, uint32_t txChains);

}  // namespace lcd
