// tsinject: the touch stand-in (tsinject.h).
#include "platform/kstub/tsinject.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/kstub/device_standin.h"

namespace {

// Monotonic time, so setting the wall clock does not shift when items fall due.
int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Item {
  vector<unsigned char> bytes;  // one sample, or raw bytes
  bool endOfLine = false;
};

class TsInject : public kstub::DeviceStandIn {
 public:
  explicit TsInject(int periodMs) : period_(periodMs) {
    watchLines(0, [this](const string& line) { parse(line); });
  }

 protected:
  int ioctlDevice(Opening&, unsigned long, unsigned long, bool, vector<unsigned char>&) override {
    return -ENOTTY;
  }
  ssize_t writeDevice(Opening&, const unsigned char*, size_t) override { return -EBADF; }

  // Gives -1 while the queue is empty or nobody has the device open, so queued items wait for an
  // opening. due_ starts at 0, which makes the first item due at once.
  int tickInMs() override {
    if (queue_.empty() || !anyOpen()) return -1;
    int64_t wait = due_ - nowMs();
    return wait > 0 ? int(wait) : 0;
  }

  void tick() override {
    // Tested here too, so that no item is taken off the queue with nobody to receive it.
    if (queue_.empty() || !anyOpen()) return;
    Item it = queue_[0];
    queue_.erase(queue_.begin());
    for (Opening* o : openings())
      if (o->opened) push(*o, it.bytes.data(), it.bytes.size());
    // Counted from this send, not from the previous due time, so a late tick is not followed by a
    // burst to catch up.
    due_ = nowMs() + period_;
    if (it.endOfLine) {
      ++done_;
      cout << "done " << done_ << endl;
    }
  }

 private:
  bool anyOpen() const {
    for (Opening* o : openings())
      if (o->opened) return true;
    return false;
  }

  // Each coordinate goes low byte first: x 0x0123 and y 0x0045 become 23 01 45 00.
  void sample(uint16_t x, uint16_t y, bool end = false) {
    Item it;
    unsigned char b[4] = {static_cast<unsigned char>(x), static_cast<unsigned char>(x >> 8),
                          static_cast<unsigned char>(y), static_cast<unsigned char>(y >> 8)};
    it.bytes.insert(it.bytes.end(), b, b + 4);
    it.endOfLine = end;
    queue_.push_back(it);
  }

  // Points are interpolated before tsRaw converts them, with integer division: x from 0 to 100 in
  // 4 steps gives 0, 25, 50, 75, 100, then the closing 0,0 sample. With 0 steps the loop is
  // skipped, so nothing divides by zero and only the start point precedes the closing sample.
  void drag(int x0, int y0, int x1, int y1, int steps) {
    if (steps < 0) steps = 0;
    sample(kstub::tsRaw(x0), kstub::tsRaw(y0));
    for (int i = 1; i <= steps; ++i)
      sample(kstub::tsRaw(x0 + (x1 - x0) * i / steps), kstub::tsRaw(y0 + (y1 - y0) * i / steps));
    sample(0, 0, true);
  }

  // The rawtap form must be tried before raw: a space in a scanf format also matches no space at
  // all, so raw would accept "rawtap 5 6" and read "tap" as its hex text.
  void parse(const string& line) {
    int a[5];
    char hex[4096];
    if (sscanf(line.c_str(), "tap %d %d", &a[0], &a[1]) == 2) {
      sample(kstub::tsRaw(a[0]), kstub::tsRaw(a[1]));
      sample(0, 0, true);
    } else if (sscanf(line.c_str(), "drag %d %d %d %d %d", &a[0], &a[1], &a[2], &a[3], &a[4]) == 5) {
      drag(a[0], a[1], a[2], a[3], a[4]);
    } else if (sscanf(line.c_str(), "swipe %d %d %d %d", &a[0], &a[1], &a[2], &a[3]) == 4) {
      drag(a[0], a[1], a[2], a[3], 6);
    } else if (sscanf(line.c_str(), "rawtap %d %d", &a[0], &a[1]) == 2) {
      sample(uint16_t(a[0]), uint16_t(a[1]));
      sample(0, 0, true);
    } else if (sscanf(line.c_str(), "raw %4095s", hex) == 1) {
      Item it;
      // Takes two digits at a time and leaves out an odd last one: "0a1b2" gives the bytes 0a 1b.
      for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char two[3] = {hex[i], hex[i + 1], 0};
        it.bytes.push_back(static_cast<unsigned char>(strtoul(two, nullptr, 16)));
      }
      it.endOfLine = true;
      queue_.push_back(it);
    } else {
      cerr << "tsinject: bad line: " << line << endl;
    }
  }

  int period_;
  int64_t due_ = 0;
  unsigned done_ = 0;
  vector<Item> queue_;
};

}  // namespace

int main(int argc, char** argv) {
  int period = 15;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--period") && i + 1 < argc) {
      period = atoi(argv[++i]);
    } else {
      cerr << "usage: tsinject [--period MS]" << endl;
      return 2;
    }
  }
  TsInject ts(period);
  if (!ts.listen("/dev/ts")) {
    cerr << "tsinject: cannot listen for /dev/ts: " << strerror(errno) << endl;
    return 1;
  }
  // Printed only once listen has succeeded, so whoever reads the output can wait for this line
  // before opening the device.
  cout << "tsinject: serving /dev/ts" << endl;
  return ts.run() ? 0 : 1;
}
