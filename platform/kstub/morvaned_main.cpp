// morvaned: the packet engine's stand-in on the device seam.
//
//   morvaned [DEVICE]      DEVICE defaults to rootPath("/dev/morvane")
//
// Listens where the seam looks for the device's stand-in (device.h) and
// serves the engine's seven ioctls until SIGTERM; the last close of the
// device drops every port and stream, as the module's last release does.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/kstub/device_standin.h"
#include "platform/kstub/morvaned_engine.h"
#include "platform/qmsg/root.h"

namespace {

class MorvaneStandIn : public kstub::DeviceStandIn {
 protected:
  int openDevice(Opening&) override {
    ++opens_;
    return 0;
  }
  int ioctlDevice(Opening&, unsigned long request, unsigned long, bool buffer,
                  vector<unsigned char>& bytes) override {
    if (!buffer) return -EINVAL;
    // A caller may send only the used start of an injected frame's record;
    // the module reads the whole record from the caller's memory, whose
    // unused frame bytes are never sent.
    size_t head = offsetof(morvane_inject, frame);
    if (request == MORVANE_IOCTL_INJECT && bytes.size() >= head && bytes.size() < sizeof(morvane_inject))
      bytes.resize(sizeof(morvane_inject), 0);
    int r = engine.ioctl(request, bytes.data(), bytes.size());
    // The module only reads an injected frame: nothing goes back, which
    // spares the caller a copy of the whole record per frame.
    if (request == MORVANE_IOCTL_INJECT) bytes.clear();
    return r;
  }
  // A batch's runs of injections go out together (MorvaneEngine::injectMany);
  // every other call is made alone, in its place.
  void ioctlBatchDevice(Opening& o, BatchCall* calls, size_t n) override {
    size_t head = offsetof(morvane_inject, frame);
    size_t i = 0;
    while (i < n) {
      recs_.clear();
      size_t start = i;
      for (; i < n && calls[i].request == MORVANE_IOCTL_INJECT && calls[i].buffer && calls[i].len >= head; ++i) {
        BatchCall& c = calls[i];
        // The record's bytes lie aligned in the request (device_wire.h);
        // one sent shorter than its frame is read as zeros past its end.
        morvane_inject* r = reinterpret_cast<morvane_inject*>(c.bytes);
        uint32_t used = r->len < MORVANE_INJECT_MAX ? r->len : MORVANE_INJECT_MAX;
        if (c.len < head + used) {
          spares_.push_back(morvane_inject());
          memset(&spares_.back(), 0, sizeof(morvane_inject));
          memcpy(&spares_.back(), c.bytes, c.len);
          r = nullptr;  // found again below, once spares_ stops growing
        }
        recs_.push_back(r);
      }
      if (i == start) {
        DeviceStandIn::ioctlBatchDevice(o, calls + i, 1);
        ++i;
        continue;
      }
      size_t spare = 0;
      for (morvane_inject*& r : recs_)
        if (!r) r = &spares_[spare++];
      results_.resize(recs_.size());
      engine.injectMany(recs_.data(), results_.data(), recs_.size());
      for (size_t k = 0; k < recs_.size(); ++k) {
        calls[start + k].result = results_[k];
        calls[start + k].len = 0;  // the module only reads an injected frame
      }
      spares_.clear();
    }
  }
  ssize_t writeDevice(Opening&, const unsigned char*, size_t) override { return -EINVAL; }
  void closeDevice(Opening& o) override {
    if (!o.opened) return;
    if (opens_ && --opens_ == 0) engine.reset();
  }

 public:
  kstub::MorvaneEngine engine;

 private:
  unsigned opens_ = 0;
  vector<morvane_inject*> recs_;
  vector<int> results_;
  vector<morvane_inject> spares_;
};

}  // namespace

int main(int argc, char** argv) {
  string path = argc > 1 ? string(argv[1]) : zl::rootPath("/dev/morvane");
  MorvaneStandIn dev;
  if (!dev.engine.start()) {
    cerr << "morvaned: cannot start its threads" << endl;
    return 1;
  }
  if (!dev.listen(path.c_str())) {
    cerr << "morvaned: cannot listen for " << path << ": " << strerror(errno) << endl;
    return 1;
  }
  cout << "morvaned: serving " << path << endl;
  return dev.run() ? 0 : 1;
}
