// HOST-RESOURCES-MIB objects read from the system service: hrSystemUptime,
// hrMemorySize, and the processors as hrDeviceTable and hrProcessorTable
// rows (the objects of [24,2]'s get-all, row index = bus id + 1).
#pragma once

class SnmpLooper;

void registerHostObjects(SnmpLooper& agent);
