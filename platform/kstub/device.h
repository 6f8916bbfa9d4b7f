// The device seam: the character devices of the platform's drivers (display,
// touch panel, flash, HID power devices, PoE controllers) opened, read,
// written, asked with ioctls and polled through one object.
//
// open() makes the real call first. When it fails because the device is not
// there (ENOENT, ENXIO, ENODEV) and the path is listed in the environment
// variable OMB_KSTUB_DEV (absolute paths separated by blanks, commas or
// newlines), the device is a stand-in process instead: the seam connects to
// its socket rootPath("/ram/kstub" + path) (for "/dev/lcd":
// /ram/kstub/dev/lcd), and every later call goes to it (device_wire.h).
// Without a stand-in listening there the real open's error stands.
//
// A stand-in that ends, or that breaks the frame rules, fails the call in
// progress and every later one with EIO; a read that waits on it returns
// then too. Frames from a stand-in that are too long, too short, of another
// type or sequence number, or that write back more than the caller's buffer
// holds are dropped. A stand-in that answers nothing within the reply
// time-out (5 s unless set) fails the call with ETIMEDOUT.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/string.h"
#include "core/vector.h"

namespace kstub {

// True when `path` is listed in OMB_KSTUB_DEV.
bool deviceListed(const char* path);
// The stand-in's socket for a device path under the current runtime root.
string deviceSocketPath(const char* path);

class Device {
 public:
  Device() = default;
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // open(2) flags (O_RDONLY, O_RDWR, O_NONBLOCK, ...). 0, or -1 with errno.
  int open(const char* path, int flags);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  bool standIn() const { return ctl_ >= 0; }

  // The descriptor to wait on for reading (zl::ThinRunner::addSocket): the
  // device's own, or the stand-in's data stream. -1 when closed.
  int pollFd() const { return fd_; }
  // Turns O_NONBLOCK on or off. 0, or -1 with errno.
  int setNonBlocking(bool on);

  // As read(2) and write(2): the count, or -1 with errno.
  ssize_t read(void* buf, size_t len);
  ssize_t write(const void* buf, size_t len);

  // An ioctl whose argument points to a buffer of `len` bytes (in, out or
  // both); `len` is the buffer's real size, which may differ from the size
  // the request number encodes. The call's result, or -1 with errno.
  int ioctl(unsigned long request, void* buf, size_t len);
  // The same with the size the request number encodes.
  int ioctl(unsigned long request, void* buf);
  // An ioctl whose argument is a value, not a pointer.
  int ioctlValue(unsigned long request, unsigned long value);

  // One ioctl of a batch (ioctlBatch), its argument a buffer of `len` bytes.
  struct Call {
    unsigned long request = 0;
    void* buf = nullptr;
    size_t len = 0;
    // False: what the driver writes back is not wanted (a stand-in then
    // sends nothing back, sparing the copy).
    bool readBack = true;
    int result = 0;  // the call's result, or -1
    int err = 0;     // the error number when result is -1
  };
  // Makes the ioctls in order, each as ioctl(request, buf, len) would: a
  // failed one has result -1 and its error number and does not stop the
  // later ones. A stand-in gets as many as fit in one frame at a time and
  // answers them in one frame, so a batch costs a round trip per frame,
  // not per call. Returns how many calls were made, each with its result:
  // all of them, or fewer when the stand-in ended, broke the frame rules or
  // did not answer in time; the calls from there on have result -1 and err
  // EIO (or ETIMEDOUT), and errno says the same. -1 with errno, no call
  // made, when the device is closed (EBADF) or a call's buffer is missing
  // or larger than one frame holds (EINVAL).
  ssize_t ioctlBatch(Call* calls, size_t n);

  // Milliseconds a stand-in has to answer one call.
  void setReplyTimeout(unsigned ms) { timeoutMs_ = ms; }

 private:
  int openStandIn(const char* path, int flags);
  // Sends one request frame and waits for its answer. The answer's bytes go
  // to `out` (at most `outLen`); their count to `outGot`.
  int exchange(uint32_t type, uint64_t value, uint64_t arg, uint16_t flags, const void* data,
               size_t len, void* out, size_t outLen, size_t* outGot, int* passedFd);
  // Sends one request frame: its 32-byte head and `len` bytes. False
  // (broken) on failure.
  bool sendFrame(const void* head, const void* data, size_t len);
  // Receives frames until one is the answer to request `seq` of `type`
  // that `accept` takes (the others are dropped): its byte count in
  // frame_, head included; -1 with errno when the stand-in ends or the
  // reply time-out passes. A descriptor passed with the answer goes to
  // `passedFd` (closed when null).
  ssize_t awaitAnswer(uint32_t type, uint32_t seq, bool (*accept)(const unsigned char*, size_t, void*),
                      void* ctx, int* passedFd);
  void fail();

  int fd_ = -1;    // the device, or the stand-in's data stream
  int ctl_ = -1;   // the stand-in's request connection
  bool broken_ = false;
  uint32_t seq_ = 0;
  unsigned timeoutMs_ = 5000;
  vector<unsigned char> frame_;  // an answer being received
  vector<unsigned char> batch_;  // a batch request being put together
};

}  // namespace kstub
