// The example device stand-in `kstub_devloop PATH`: a loopback device.
// What an opening writes, its reads return (and its data stream becomes
// readable); a device opened read-only refuses writes (EBADF).
// Its ioctls, one per argument form:
//   LOOP_REVERSE  buffer in and out: the bytes reversed in place (any
//                 buffer size); the result is the buffer's size;
//   LOOP_NEXT     by value: the result is the value plus one;
//   LOOP_COUNT    buffer out (4 bytes): the bytes this opening wrote so far;
//   LOOP_APPEND   buffer in: its bytes written as a write writes them; the
//                 result is the bytes this opening wrote so far;
// any other request fails with ENOTTY, as a driver's does.
#pragma once

#include <linux/ioctl.h>
#include <stdint.h>

namespace kstub {

constexpr unsigned long LOOP_REVERSE = _IOWR('L', 1, uint8_t[16]);
constexpr unsigned long LOOP_NEXT = _IO('L', 2);
constexpr unsigned long LOOP_COUNT = _IOR('L', 3, uint32_t);
constexpr unsigned long LOOP_APPEND = _IOW('L', 4, uint8_t[16]);

}  // namespace kstub
