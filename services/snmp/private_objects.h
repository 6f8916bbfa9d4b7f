// The rest of the router's own description: HOST-RESOURCES storage,
// ENTITY-MIB physical entities, the private health, system, script and
// status objects under 1.3.6.1.4.1.50613.1.1, and the virtual machines.
#pragma once

class SnmpLooper;

void registerPrivateObjects(SnmpLooper& agent);
