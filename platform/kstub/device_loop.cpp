// kstub_devloop PATH: the loopback device stand-in (device_loop.h).
#include "platform/kstub/device_loop.h"

#include <errno.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/kstub/device_standin.h"

namespace {

// Plays a device whose written bytes come back to the reads of the same opening. main() listens
// for the path it is given and hands control to run(), which calls back into the class for each
// ioctl, write and close. Plain writes and LOOP_APPEND share writeDevice(), which pushes the bytes
// into the opening's stream and adds them to a total kept per opening id.
class LoopDevice : public kstub::DeviceStandIn {
 protected:
  int ioctlDevice(Opening& o, unsigned long request, unsigned long value, bool buffer,
                  vector<unsigned char>& bytes) override {
    switch (request) {
      case kstub::LOOP_REVERSE: {
        if (!buffer) return -EFAULT;
        // j is one past the right-hand byte, so an empty buffer never enters the loop. With 5
        // bytes it swaps 0 with 4 and 1 with 3, then stops at i = 2, j = 3.
        for (size_t i = 0, j = bytes.size(); i + 1 < j; ++i, --j) {
          unsigned char t = bytes[i];
          bytes[i] = bytes[j - 1];
          bytes[j - 1] = t;
        }
        return int(bytes.size());
      }
      case kstub::LOOP_NEXT:
        return buffer ? -EINVAL : int(value + 1);
      case kstub::LOOP_COUNT: {
        if (!buffer || bytes.size() < sizeof(uint32_t)) return -EFAULT;
        uint32_t n = written(o);
        memcpy(bytes.data(), &n, sizeof(n));
        // Shrinking to 4 bytes leaves the rest of a larger caller's buffer untouched.
        bytes.resize(sizeof(n));
        return 0;
      }
      case kstub::LOOP_APPEND: {
        if (!buffer) return -EFAULT;
        ssize_t n = writeDevice(o, bytes.data(), bytes.size());
        // Emptied so that nothing is written back over the caller's buffer.
        bytes.clear();
        return n < 0 ? int(n) : int(written(o));
      }
      default:
        return -ENOTTY;
    }
  }

  ssize_t writeDevice(Opening& o, const unsigned char* data, size_t len) override {
    if (!push(o, data, len)) return -EIO;
    written(o) += uint32_t(len);
    return ssize_t(len);
  }

  void closeDevice(Opening& o) override {
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i].id == o.id) {
        counts_.erase(counts_.begin() + i);
        break;
      }
    }
  }

 private:
  struct Count {
    unsigned id;
    uint32_t bytes;
  };
  // Adds an entry at zero on first use. The reference points into counts_, so use it before
  // another entry is added or erased.
  uint32_t& written(Opening& o) {
    for (Count& c : counts_)
      if (c.id == o.id) return c.bytes;
    counts_.push_back({o.id, 0});
    return counts_.back().bytes;
  }
  vector<Count> counts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    cerr << "usage: kstub_devloop /dev/PATH" << endl;
    return 2;
  }
  LoopDevice dev;
  if (!dev.listen(argv[1])) {
    cerr << "kstub_devloop: cannot listen for " << argv[1] << ": " << strerror(errno) << endl;
    return 1;
  }
  cout << "kstub_devloop: serving " << argv[1] << endl;
  return dev.run() ? 0 : 1;
}
