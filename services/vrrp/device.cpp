/*
 * Fills the request records for the kernel's VRRP devices and passes them to the add and remove
 * ioctls.
 */
#include "services/vrrp/device.h"

#include <errno.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/kernel_if.h"

namespace vrrp {

kstub::VrrpDevRequest addRequest(const string& name, unsigned family, unsigned vrid, int parentIndex) {
  kstub::VrrpDevRequest r = removeRequest(name);
  r.mode = (unsigned char)family;
  r.vrid = (unsigned char)vrid;
  r.parentIndex = uint32_t(parentIndex);
  return r;
}

kstub::VrrpDevRequest removeRequest(const string& name) {
  kstub::VrrpDevRequest r;
  // The zeroed record and the copy limit leave the last byte 0, so a longer name is cut but still
  // terminated.
  memset(&r, 0, sizeof r);
  strncpy(r.name, name.c_str(), sizeof r.name - 1);
  return r;
}

int createDevice(kstub::VrrpDevice& dev, const string& name, unsigned family, unsigned vrid, int parentIndex) {
  if (dev.ioctl(kstub::VRRP_IOCTL_ADD, addRequest(name, family, vrid, parentIndex)) != 0)
    cout << "VRRP_IOCTL_ADD failed: " << strerror(errno) << endl;
  // Looked up even when the request failed, so a device that already has this name still yields
  // its index.
  return zl::kernelGetIfindex(name.c_str());
}

void removeDevice(kstub::VrrpDevice& dev, const string& name) {
  if (dev.ioctl(kstub::VRRP_IOCTL_REMOVE, removeRequest(name)) != 0)
    cout << "VRRP_IOCTL_REMOVE failed: " << strerror(errno) << endl;
}

}  // namespace vrrp
