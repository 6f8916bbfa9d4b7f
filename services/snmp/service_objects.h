// The private wireless, queue, connection and neighbouring-radio tables and
// the CISCO-AAA-SESSION-MIB active sessions, from the services that own
// them (20, 27, 63, 85, 88).
#pragma once

#include <stdint.h>

#include "core/string.h"

class SnmpLooper;

void registerServiceObjects(SnmpLooper& agent);

// A rate text such as "54Mbps", "6.5Mbps", "130Mbps*2" or "54Mbps/2" as
// bit/s; 0 without an M.
uint32_t rateFromText(const string& text);
