// Creating and removing an instance's kernel VRRP device, and its flags.
#pragma once

#include "core/string.h"
#include "platform/kstub/vrrpdev.h"

namespace vrrp {

// The record of VRRP_IOCTL_ADD: the name, the family (1 IPv4, 2 IPv6), the
// VRID and the parent's kernel index.
kstub::VrrpDevRequest addRequest(const string& name, unsigned family, unsigned vrid, int parentIndex);
// The record of VRRP_IOCTL_REMOVE: the name only.
kstub::VrrpDevRequest removeRequest(const string& name);

// Creates the device and returns its kernel index (-1 when it did not come
// about; failures are printed and the caller goes on).
int createDevice(kstub::VrrpDevice& dev, const string& name, unsigned family, unsigned vrid, int parentIndex);
void removeDevice(kstub::VrrpDevice& dev, const string& name);

}  // namespace vrrp
