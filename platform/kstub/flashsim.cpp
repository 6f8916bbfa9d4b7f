// flashsim: the flash stand-in (flashsim.h).
#include "platform/kstub/flashsim.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/iostream.h"
#include "core/string.h"
#include "platform/kstub/device_standin.h"

namespace {

enum class Mode { None, Fail, Values };

// The mode, the six values and the serial are fixed at construction, so repeated requests get the
// same answers for the life of the process.
class FlashSim : public kstub::DeviceStandIn {
 public:
  FlashSim(Mode mode, const int32_t* values, const string& serial) : mode_(mode), serial_(serial) {
    // The size comes from the member, so the caller's array must hold at least six int32_t, 24
    // bytes.
    memcpy(values_, values, sizeof(values_));
  }

 protected:
  ssize_t writeDevice(Opening&, const unsigned char*, size_t) override { return -EINVAL; }

  int ioctlDevice(Opening&, unsigned long request, unsigned long, bool buffer,
                  vector<unsigned char>& bytes) override {
    if (!buffer) return -EFAULT;
    if (request == kstub::FLASH_FACTORY_RECORD) {
      // 28 is the 4-byte request word plus the 24 bytes of record that follow it.
      if (bytes.size() < 28) return -EFAULT;
      uint32_t word;
      memcpy(&word, bytes.data(), 4);
      if (word != kstub::FLASH_CALIBRATION_WORD) return -EINVAL;
      if (mode_ == Mode::Fail) return -EIO;
      // With Mode::None the bytes stay as they came in and the request still succeeds, so a caller
      // tells a missing calibration by the content and not by the result.
      if (mode_ == Mode::Values) memcpy(bytes.data() + 4, values_, 24);
      return 0;
    }
    if (request == kstub::FLASH_SERIAL) {
      size_t n = bytes.size();
      if (n == 0) return -EFAULT;
      memset(bytes.data(), 0, n);
      // At most n - 1 characters are copied, so the last zero from the memset stays as terminator:
      // a 16-byte buffer takes 15 characters of a longer serial.
      memcpy(bytes.data(), serial_.data(), serial_.size() < n - 1 ? serial_.size() : n - 1);
      return 0;
    }
    return -ENOTTY;
  }

 private:
  Mode mode_;
  int32_t values_[6] = {};
  string serial_;
};

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::None;
  int32_t values[6] = {};
  string serial = "HB0000000000";
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value fails the i + 1 test and ends in the usage message.
    if (!strcmp(argv[i], "--calibration") && i + 1 < argc) {
      const char* v = argv[++i];
      if (!strcmp(v, "none")) {
        mode = Mode::None;
      } else if (!strcmp(v, "fail")) {
        mode = Mode::Fail;
      } else if (sscanf(v, "%d,%d,%d,%d,%d,%d", &values[0], &values[1], &values[2], &values[3], &values[4],
                        &values[5]) == 6) {
        mode = Mode::Values;
      } else {
        cerr << "flashsim: bad calibration: " << v << endl;
        return 2;
      }
    } else if (!strcmp(argv[i], "--serial") && i + 1 < argc) {
      serial = argv[++i];
    } else {
      cerr << "usage: flashsim [--calibration none|fail|A,B,C,D,E,F] [--serial TEXT]" << endl;
      return 2;
    }
  }
  FlashSim sim(mode, values, serial);
  if (!sim.listen("/dev/flash")) {
    cerr << "flashsim: cannot listen for /dev/flash: " << strerror(errno) << endl;
    return 1;
  }
  cout << "flashsim: serving /dev/flash" << endl;
  return sim.run() ? 0 : 1;
}
