// The MIB-2 system group (1.3.6.1.2.1.1) and snmpEngineID, read from the
// system service ([24,1] the identity, [24,2] the resources) and from the
// agent's own settings.
#pragma once

class SnmpLooper;

void registerSystemObjects(SnmpLooper& agent);
