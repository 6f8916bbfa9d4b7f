// UPS-MIB values of the UPS service's table [54,1] and SQUID-MIB values of
// the web proxy's status record [96,1].
#pragma once

class SnmpLooper;

void registerUpsObjects(SnmpLooper& agent);
void registerProxyObjects(SnmpLooper& agent);
