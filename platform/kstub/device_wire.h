// The frames between a device seam (device.h) and a device stand-in
// (device_standin.h), one per packet on a local sequenced-packet
// connection, in host byte order (both ends run on one machine).
//
// Every frame is a 32-byte head and the bytes after it (to the end of the
// packet; at most DEVICE_MAX_BYTES). The opener sends requests, each with a
// sequence number of its own; the stand-in answers each with a frame of the
// same type and sequence number:
//   OPEN   value = open flags, bytes = the device path; the answer has
//          result 0 and carries the opener's end of the data stream as a
//          descriptor, or result -1 and the error number.
//   IOCTL  value = the request number; flags bit 0: the argument is a buffer
//          (the bytes after the head) rather than `arg` itself. The answer's
//          result is the call's result (-1: `err` holds the error number)
//          and its bytes (at most as many as were sent) are written back over
//          the start of the caller's buffer.
//   WRITE  bytes = the data; the answer's result is the count taken or -1.
//   BATCH  value = the number of ioctls the frame carries; bytes = each
//          ioctl as a DeviceBatchCall and its argument bytes (`len`, then
//          zeros up to a multiple of 8). The stand-in makes them in order
//          and answers with result = that number and, per ioctl in the same
//          order, a DeviceBatchAnswer and the bytes written back (`len`, at
//          most as many as were sent; none when the call's flags have
//          DEV_NO_READBACK), padded the same way. One failed ioctl does not
//          stop the later ones.
// The data stream is a local stream socket pair: what the stand-in writes
// to its end is what reads of the device return, and it becomes readable
// (poll) when they have something to return.
#pragma once

#include <stdint.h>

namespace kstub {

enum DeviceFrameType : uint32_t { DEV_OPEN = 1, DEV_IOCTL = 2, DEV_WRITE = 3, DEV_BATCH = 4 };
enum : uint32_t { DEV_ARG_BUFFER = 1, DEV_NO_READBACK = 2 };

struct DeviceFrameHead {
  uint32_t type;
  uint32_t seq;
  uint64_t value;   // open flags, ioctl request
  uint64_t arg;     // an ioctl's by-value argument
  int32_t result;   // answers
  uint16_t err;     // answers: the error number when result is -1
  uint16_t flags;   // DEV_ARG_BUFFER
};
static_assert(sizeof(DeviceFrameHead) == 32, "the frame head is 32 bytes");

// One ioctl of a BATCH request, followed by its argument bytes.
struct DeviceBatchCall {
  uint64_t request;
  uint64_t arg;     // the by-value argument
  uint32_t len;     // the argument bytes that follow
  uint16_t flags;   // DEV_ARG_BUFFER, DEV_NO_READBACK
  uint16_t pad;
};
static_assert(sizeof(DeviceBatchCall) == 24, "a batch call is 24 bytes");

// One ioctl's answer in a BATCH answer, followed by the bytes written back.
struct DeviceBatchAnswer {
  int32_t result;   // -1: `err` holds the error number
  uint16_t err;
  uint16_t pad;
  uint32_t len;     // the bytes that follow
  uint32_t pad2;
};
static_assert(sizeof(DeviceBatchAnswer) == 16, "a batch answer is 16 bytes");

// Argument bytes in a batch frame are padded to this, so that every call's
// head and record lie aligned.
constexpr uint32_t DEVICE_BATCH_ALIGN = 8;
inline uint32_t deviceBatchPadded(uint32_t len) { return (len + DEVICE_BATCH_ALIGN - 1) & ~(DEVICE_BATCH_ALIGN - 1); }

// The largest byte count after a head: a whole 160 x 128 x 3 display frame
// fits, with room to spare.
constexpr uint32_t DEVICE_MAX_BYTES = 65536;
constexpr uint32_t DEVICE_MAX_FRAME = sizeof(DeviceFrameHead) + DEVICE_MAX_BYTES;

}  // namespace kstub
