// lcdsim: the display stand-in (lcdsim.h).
#include "platform/kstub/lcdsim.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/kstub/device_standin.h"
#include "platform/kstub/lcd_png.h"

namespace {

// Writes beside the target and renames over it, so a reader of `path` finds the old content or the
// whole new one, not a part. After a failed write the target is as it was and the .tmp file stays.
bool writeWhole(const string& path, const unsigned char* data, size_t len) {
  string tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += size_t(n);
  }
  ::close(fd);
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Appends decimal numbers until something else comes: "0,-5 3" adds 0, -5 and 3, while "4,x,6"
// adds only 4.
void parseResults(const char* text, vector<int>& out) {
  while (*text) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text) break;
    out.push_back(int(v));
    text = end;
    while (*text == ',' || *text == ' ') ++text;
  }
}

class LcdSim : public kstub::DeviceStandIn {
 public:
  LcdSim(const string& out, const string& names) : out_(out), names_(names) {
    log_ = fopen((out_ + "/calls.log").c_str(), "a");
    last_.resize(kstub::LCD_FRAME_BYTES, 0);
  }
  ~LcdSim() override {
    if (log_) fclose(log_);
  }
  vector<int>& results() { return results_; }
  void watchStdin() {
    watchLines(0, [this](const string& line) {
      // 13 is the length of "draw-results " with its blank, so a line with nothing after it is
      // ignored. New results go behind those still waiting.
      if (line.size() > 13 && !memcmp(line.data(), "draw-results ", 13)) parseResults(line.c_str() + 13, results_);
    });
  }

 protected:
  int openDevice(Opening& o) override {
    note("open %u", o.id);
    return 0;
  }
  void closeDevice(Opening& o) override { note("close %u", o.id); }

  ssize_t writeDevice(Opening&, const unsigned char*, size_t) override { return -EINVAL; }

  // Returns 0, a negative errno or a result queued for a draw. `bytes` brings the caller's buffer
  // in; emptying it means that nothing is written back.
  int ioctlDevice(Opening& o, unsigned long request, unsigned long value, bool buffer,
                  vector<unsigned char>& bytes) override {
    switch (request) {
      case kstub::LCD_DRAW: {
        if (!buffer || bytes.size() < kstub::LCD_FRAME_BYTES) {
          note("draw bad-buffer %u", unsigned(bytes.size()));
          return -EFAULT;
        }
        int r = draw(bytes.data());
        bytes.resize(0);  // nothing is written back
        return r;
      }
      case kstub::LCD_AREA: {
        if (!buffer || bytes.size() < 16) return -EFAULT;
        uint32_t a[4];
        memcpy(a, bytes.data(), 16);
        bytes.resize(0);
        note("area %u %u %u %u", a[0], a[1], a[2], a[3]);
        return 0;
      }
      case kstub::LCD_LOGO:
        note("logo");
        return 0;
      case kstub::LCD_FLIP:
        // The flag comes by value, so a request that brings a buffer is malformed.
        if (buffer) return -EFAULT;
        flipped_ = value != 0;
        note("flip %lu", value);
        show();
        return 0;
      default:
        note("unknown 0x%lx", request);
        return -ENOTTY;
    }
  }

 private:
  // Each draw uses up one queued result, and an empty queue counts as 0. With -5 and 0 queued, the
  // first draw logs "draw 1 -5" and returns -5 with no picture written; the second is shown as
  // frame 1 if it is the first one shown.
  int draw(const unsigned char* frame) {
    ++draws_;
    int result = 0;
    if (!results_.empty()) {
      result = results_[0];
      results_.erase(results_.begin());
    }
    if (result != 0) {
      note("draw %u %d", draws_, result);
      return result;
    }
    // `last_` starts as zeros, so without the test of `frames_` an all-black first frame would
    // pass for a repeat and get no picture.
    if (frames_ > 0 && memcmp(frame, last_.data(), kstub::LCD_FRAME_BYTES) == 0) {
      note("draw %u 0 same", draws_);
      return 0;
    }
    // Has to come before picture() and the raw file, which both read `last_`.
    memcpy(last_.data(), frame, kstub::LCD_FRAME_BYTES);
    ++frames_;
    char name[64];
    snprintf(name, sizeof(name), "/frame-%05u.png", frames_);
    vector<unsigned char> png = picture();
    writeWhole(out_ + name, png.data(), png.size());
    writeWhole(out_ + "/latest.png", png.data(), png.size());
    writeWhole(out_ + "/latest.raw", last_.data(), last_.size());
    string screen = screenName();
    note("draw %u 0 frame %05u %s", draws_, frames_, screen.c_str());
    return 0;
  }

  // The shown picture: rows top-down, turned while flipped.
  vector<unsigned char> picture() {
    vector<unsigned char> rgb;
    rgb.resize(kstub::LCD_FRAME_BYTES);
    for (unsigned y = 0; y < 128; ++y) {
      for (unsigned x = 0; x < 160; ++x) {
        // Turns the column-ordered frame into rows. Unflipped, the pixel at (1, 0) comes from byte
        // 1 * 128 * 3 = 384; flipped, (0, 0) comes from (159, 127), the last pixel of the frame.
        unsigned fx = flipped_ ? 159 - x : x, fy = flipped_ ? 127 - y : y;
        memcpy(rgb.data() + (y * 160 + x) * 3, last_.data() + (fx * 128 + fy) * 3, 3);
      }
    }
    return kstub::encodePng(rgb.data(), 160, 128);
  }

  // A flip changes the picture of the frame shown.
  void show() {
    // Before the first frame there is nothing to turn; the flag is kept and applies to the next
    // one.
    if (!frames_) return;
    vector<unsigned char> png = picture();
    writeWhole(out_ + "/latest.png", png.data(), png.size());
  }

  // Reads the names file from the start for each new frame, and the last matching line wins. If no
  // line matches, the name found earlier stays; if the file cannot be opened, the result is empty.
  string screenName() {
    if (names_.empty()) return string();
    FILE* f = fopen(names_.c_str(), "r");
    if (!f) return string();
    char line[512];
    while (fgets(line, sizeof(line), f)) {
      const char* p = strstr(line, "Controller: ");
      const char* e = p ? strstr(p, " init") : nullptr;
      if (p && e && (e[5] == '\n' || e[5] == 0)) lastName_ = string(p + 12, unsigned(e - p - 12));
    }
    fclose(f);
    return lastName_;
  }

  // The format is argument 2 because the hidden `this` is argument 1.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  string out_, names_, lastName_;
  FILE* log_ = nullptr;
  vector<int> results_;
  vector<unsigned char> last_;
  unsigned draws_ = 0, frames_ = 0;
  bool flipped_ = false;
};

void LcdSim::note(const char* fmt, ...) {
  if (!log_) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(log_, fmt, ap);
  va_end(ap);
  fputc('\n', log_);
  fflush(log_);
}

}  // namespace

// Exits with 2 on wrong arguments, with 1 when listening or the loop fails, and with 0 otherwise.
int main(int argc, char** argv) {
  string out, names;
  vector<int> results;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--out") && i + 1 < argc) {
      out = argv[++i];
    } else if (!strcmp(argv[i], "--names") && i + 1 < argc) {
      names = argv[++i];
    } else if (!strcmp(argv[i], "--draw-results") && i + 1 < argc) {
      parseResults(argv[++i], results);
    } else {
      cerr << "usage: lcdsim --out DIR [--names FILE] [--draw-results R,R,...]" << endl;
      return 2;
    }
  }
  if (out.empty()) {
    cerr << "lcdsim: --out DIR is needed" << endl;
    return 2;
  }
  LcdSim sim(out, names);
  sim.results() = results;
  sim.watchStdin();
  if (!sim.listen("/dev/lcd")) {
    cerr << "lcdsim: cannot listen for /dev/lcd: " << strerror(errno) << endl;
    return 1;
  }
  // Printed only once listen has succeeded, and endl flushes it, so whoever started the program
  // can wait for this line.
  cout << "lcdsim: serving /dev/lcd" << endl;
  return sim.run() ? 0 : 1;
}
