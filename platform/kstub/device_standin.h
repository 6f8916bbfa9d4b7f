// The stand-in side of the device seam (device.h, frames in device_wire.h):
// a program that plays a device listens on the device's socket and answers
// the opens, ioctls and writes of the processes that open it, and writes
// what their reads return into each opening's data stream.
//
// A subclass gives the device's behaviour; run() serves until stop() or a
// SIGTERM/SIGINT, then removes the socket.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"

namespace kstub {

class DeviceStandIn {
 public:
  // One open of the device.
  struct Opening {
    unsigned id = 0;    // 1, 2, ... in the order of the opens
    int flags = 0;      // the opener's open(2) flags
    int ctl = -1;       // the request connection
    int data = -1;      // the stand-in's end of the data stream
    bool opened = false;
  };

  DeviceStandIn() = default;
  virtual ~DeviceStandIn();
  DeviceStandIn(const DeviceStandIn&) = delete;
  DeviceStandIn& operator=(const DeviceStandIn&) = delete;

  // Listens on deviceSocketPath(path) (mode 0600, directories 0700 made as
  // needed, a stale socket replaced). False with errno on failure.
  bool listen(const char* path);
  // Serves until stop() or SIGTERM/SIGINT. False when the wait fails.
  bool run();
  void stop() { stopping_ = true; }
  // The device goes away: the socket is removed and every opening ends (its
  // calls fail with EIO). listen() again brings it back, under any path.
  void unlisten();

  // Writes bytes for the opening's reads. False when the opener is gone or
  // its stream is full.
  bool push(Opening& o, const void* data, size_t len);

 protected:
  // 0 to accept an open, or an error number to refuse it.
  virtual int openDevice(Opening& o) { return 0; }
  // An ioctl. `buffer`: the argument is `bytes` (the caller's buffer, whose
  // start is written back with what `bytes` holds on return, at most its
  // original size); else it is `value`. The call's result, or -errno.
  virtual int ioctlDevice(Opening& o, unsigned long request, unsigned long value, bool buffer,
                          vector<unsigned char>& bytes) = 0;
  // One ioctl of a batch (device_wire.h, BATCH): its argument is `bytes`
  // (`len` of them, in the request's frame) when `buffer`, else `value`.
  struct BatchCall {
    unsigned long request = 0;
    unsigned long value = 0;
    bool buffer = false;
    bool readBack = true;  // false: the caller wants no bytes back
    unsigned char* bytes = nullptr;
    size_t len = 0;  // on return: how many of `bytes` go back (at most len)
    int result = 0;  // on return: the call's result, or -errno
  };
  // The ioctls of one batch frame, to be made in order. By default each
  // goes to ioctlDevice in turn; a device may make a run of them at once,
  // as long as each gets its own result as if made alone in that order.
  virtual void ioctlBatchDevice(Opening& o, BatchCall* calls, size_t n);
  // A write: the count taken, or -errno.
  virtual ssize_t writeDevice(Opening& o, const unsigned char* data, size_t len) = 0;
  // The opener closed the device or ended.
  virtual void closeDevice(Opening& o) {}

  // Another descriptor that run() waits on (a control input of the
  // stand-in): when it has something, onReadable runs when given, else
  // readable(fd). They run after the openings are served, so they may end
  // every opening or listen elsewhere.
  void watch(int fd, function<void()> onReadable = function<void()>());
  void unwatch(int fd);
  virtual void readable(int fd) {}
  // Watches a control input that gives commands one per line: each
  // complete line (without its newline) goes to onLine; at the end of the
  // input (or a read error) the descriptor is no longer watched and a last
  // unterminated line is dropped.
  void watchLines(int fd, function<void(const string&)> onLine);
  // Milliseconds until tick() is wanted (-1: no tick); asked before each wait.
  virtual int tickInMs() { return -1; }
  virtual void tick() {}
  // The openings in the order of their opens.
  const vector<Opening*>& openings() const { return openings_; }

 private:
  void accept();
  // Reads and answers one request; false when the opening ends.
  bool serve(Opening& o);
  bool answer(Opening& o, const void* head, const void* bytes, size_t len, int passFd);
  // Makes the ioctls of a batch frame and answers them; false when the
  // frame breaks the rules or the answer cannot be sent.
  bool serveBatch(Opening& o, const void* head, unsigned char* bytes, size_t len);
  void drop(size_t index);

  int listen_ = -1;
  string socketPath_;
  unsigned nextId_ = 1;
  bool stopping_ = false;
  vector<Opening*> openings_;
  struct Watched {
    int fd;
    function<void()> onReadable;
  };
  vector<Watched> watched_;
  struct LineInput {
    int fd;
    string pending;
    function<void(const string&)> onLine;
  };
  vector<LineInput> lineInputs_;
  void readLines(int fd);
  vector<unsigned char> frame_;
  vector<BatchCall> batchCalls_;
  vector<unsigned char> batchAnswer_;
};

}  // namespace kstub
