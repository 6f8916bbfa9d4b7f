// The platform's VRRP kernel device: /dev/vrrp creates and removes one
// network device per VRRP instance (ioctls with a 24-byte record), and a
// netlink socket of protocol 27 takes whole Ethernet frames to send on such a
// device (each message: the device's kernel index, 4 bytes in host order,
// then the frame).
//
// A stock kernel has neither. With the word "vrrp" in the stand-in
// configuration (kchan.h) the stand-in takes their place: VRRP_IOCTL_ADD
// makes a macvlan of the record's name on the parent with the virtual MAC
// 00:00:5e:00:0<mode>:<vrid>, down; VRRP_IOCTL_REMOVE deletes it; frames go
// out on a packet socket on the device their prefix names.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace kstub {

struct VrrpDevRequest {
  char name[16];  // NUL-terminated
  uint8_t mode;   // 1 IPv4, 2 IPv6
  uint8_t vrid;
  uint8_t zero[2];
  uint32_t parentIndex;  // host order
};
static_assert(sizeof(VrrpDevRequest) == 24, "the kernel's record is 24 bytes");

constexpr unsigned long VRRP_IOCTL_ADD = 0x40187801;
constexpr unsigned long VRRP_IOCTL_REMOVE = 0x40187802;
constexpr int NETLINK_VRRP = 27;

class VrrpDevice {
 public:
  VrrpDevice() = default;
  ~VrrpDevice() { close(); }
  VrrpDevice(const VrrpDevice&) = delete;
  VrrpDevice& operator=(const VrrpDevice&) = delete;

  enum Result { OK, DEVICE_FAILED, CHANNEL_FAILED };
  // The kernel's device and frame channel, else the configured stand-in.
  // On failure errno tells why (ENOENT: neither the device nor a stand-in).
  Result open();
  void close();
  bool isOpen() const { return mOpen; }
  bool standIn() const { return mStandIn; }

  // 0, or -1 with errno.
  int ioctl(unsigned long request, const VrrpDevRequest& r);
  // The bytes sent (the whole message on success), or -1 with errno.
  ssize_t send(const void* msg, size_t len);
  // Changes a VRRP device's flags (zl::kernelModFlags). The stand-in applies
  // 0x1 (up) to the macvlan and only records the others.
  bool modFlags(const char* name, unsigned clear, unsigned set);
  // The flags recorded by the stand-in for a device (0 when none).
  unsigned recordedFlags(const char* name) const;

 private:
  bool mOpen = false;
  bool mStandIn = false;
  int mDev = -1;
  int mChannel = -1;
  int mFrames = -1;  // the stand-in's packet socket for frames
  struct Recorded {
    char name[16];
    unsigned flags;
  };
  Recorded mRecorded[32] = {};
};

}  // namespace kstub
