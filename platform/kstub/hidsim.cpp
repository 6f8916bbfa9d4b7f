// hidsim: the hiddev stand-in for USB HID power devices.
//
//   hidsim --model FILE --dev /dev/usb/hiddevN [--control FIFO] [--log FILE]
//
// Serves the device path through the device seam (device.h) with the
// model's reports (hid_model.h), answering the hiddev requests as the
// kernel's driver does. Openings that set HIDDEV_FLAG_UREF read 24-byte
// usage references, the others 8-byte events. Control lines on the FIFO:
//   event CODE VALUE       the device reports a new value of a usage: it is
//                          set and sent to every opening
//   raw T ID F U CODE V    sends that usage reference as it is
//   set CODE VALUE         changes a value without an event
//   unplug                 the device goes away (openings fail with EIO)
//   plug N                 it comes back as /dev/usb/hiddevN
// The log records opens, closes, flags and every write to the device
// (SUSAGE, SREPORT, INITREPORT), one line each, flushed at once.
#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/hiddev.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/kstub/device_standin.h"
#include "platform/kstub/hid_model.h"

namespace {

class HidSim : public kstub::DeviceStandIn {
 public:
  HidSim(kstub::HidModel& m, FILE* log) : model_(m), log_(log) {}
  using DeviceStandIn::watch;

  void control(const char* line) {
    note("ctl %s", line);
    char word[16] = {0};
    long long a[6] = {0};
    int n = sscanf(line, "%15s %lli %lli %lli %lli %lli %lli", word, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
    if (n < 1) return;
    if (!strcmp(word, "event") && n == 3) {
      size_t r, f, u;
      if (!model_.findUsage(uint32_t(a[0]), 0, r, f, u)) return;
      kstub::HidReport& rep = model_.reports[r];
      rep.fields[f].values[u] = int32_t(a[1]);
      uint32_t ref[6] = {rep.type, rep.id, uint32_t(f), uint32_t(u), uint32_t(a[0]), uint32_t(int32_t(a[1]))};
      send(ref);
    } else if (!strcmp(word, "raw") && n == 7) {
      uint32_t ref[6];
      for (int i = 0; i < 6; ++i) ref[i] = uint32_t(a[i]);
      send(ref);
    } else if (!strcmp(word, "set") && n == 3) {
      size_t r, f, u;
      if (model_.findUsage(uint32_t(a[0]), 0, r, f, u)) model_.reports[r].fields[f].values[u] = int32_t(a[1]);
    } else if (!strcmp(word, "unplug")) {
      unlisten();
      states_.clear();
    } else if (!strcmp(word, "plug") && n == 2) {
      char path[64];
      snprintf(path, sizeof path, "/dev/usb/hiddev%lld", a[0]);
      unlisten();
      if (!listen(path)) note("cannot listen for %s: %s", path, strerror(errno));
      else note("serving %s", path);
    }
  }

  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!log_) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_, fmt, ap);
    va_end(ap);
    fputc('\n', log_);
    fflush(log_);
  }

 protected:
  int openDevice(Opening& o) override {
    states_.push_back({o.id, 0});
    note("open %u", o.id);
    return 0;
  }
  void closeDevice(Opening& o) override {
    note("close %u", o.id);
    for (size_t i = 0; i < states_.size(); ++i)
      if (states_[i].id == o.id) {
        states_.erase(states_.begin() + i);
        break;
      }
  }
  int ioctlDevice(Opening& o, unsigned long request, unsigned long value, bool buffer,
                  vector<unsigned char>& bytes) override {
    uint32_t& flags = state(o.id);
    struct hiddev_usage_ref ref;
    bool isSet = request == HIDIOCSUSAGE && bytes.size() >= sizeof ref;
    if (isSet) memcpy(&ref, bytes.data(), sizeof ref);
    struct hiddev_report_info ri;
    bool isReport = request == HIDIOCSREPORT && bytes.size() >= sizeof ri;
    if (isReport) memcpy(&ri, bytes.data(), sizeof ri);
    int r = model_.ioctl(request, value, buffer, bytes, flags);
    if (isSet)
      note("SUSAGE %u %u %u %u 0x%x %d -> %d", ref.report_type, ref.report_id, ref.field_index, ref.usage_index,
           ref.usage_code, ref.value, r);
    else if (isReport)
      note("SREPORT %u %u -> %d", ri.report_type, ri.report_id, r);
    else if (request == HIDIOCINITREPORT)
      note("INITREPORT");
    else if (request == HIDIOCSFLAG)
      note("SFLAG %u -> %d", flags, r);
    return r;
  }
  ssize_t writeDevice(Opening& o, const unsigned char* data, size_t len) override { return -EINVAL; }

 private:
  struct State {
    unsigned id;
    uint32_t flags;
  };
  uint32_t& state(unsigned id) {
    for (State& s : states_)
      if (s.id == id) return s.flags;
    states_.push_back({id, 0});
    return states_.back().flags;
  }
  void send(const uint32_t ref[6]) {
    for (Opening* o : openings()) {
      if (!o->opened) continue;
      if (state(o->id) & HIDDEV_FLAG_UREF) {
        push(*o, ref, 24);
      } else {
        struct hiddev_event ev = {ref[4], int32_t(ref[5])};
        push(*o, &ev, sizeof ev);
      }
    }
  }

  kstub::HidModel& model_;
  FILE* log_;
  vector<State> states_;
};

}  // namespace

int main(int argc, char** argv) {
  const char *model = nullptr, *dev = nullptr, *ctl = nullptr, *logPath = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--model")) model = argv[i + 1];
    else if (!strcmp(argv[i], "--dev")) dev = argv[i + 1];
    else if (!strcmp(argv[i], "--control")) ctl = argv[i + 1];
    else if (!strcmp(argv[i], "--log")) logPath = argv[i + 1];
  }
  if (!model || !dev || dev[0] != '/') {
    cerr << "usage: hidsim --model FILE --dev /dev/usb/hiddevN [--control FIFO] [--log FILE]" << endl;
    return 2;
  }
  string text;
  if (FILE* f = fopen(model, "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, unsigned(n));
    fclose(f);
  } else {
    cerr << "hidsim: cannot read " << model << ": " << strerror(errno) << endl;
    return 2;
  }
  kstub::HidModel m;
  string err;
  if (!m.parse(text, &err)) {
    cerr << "hidsim: " << model << ": " << err << endl;
    return 2;
  }
  FILE* log = logPath ? fopen(logPath, "a") : nullptr;
  HidSim sim(m, log);
  int ctlFd = -1;
  string pending;
  if (ctl) {
    if (mkfifo(ctl, 0600) < 0 && errno != EEXIST) {
      cerr << "hidsim: cannot make " << ctl << ": " << strerror(errno) << endl;
      return 1;
    }
    // Read-write, so the FIFO never reads as ended between writers.
    ctlFd = open(ctl, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    sim.watch(ctlFd, [&] {
      char buf[512];
      ssize_t n;
      while ((n = read(ctlFd, buf, sizeof buf)) > 0) pending.append(buf, unsigned(n));
      for (;;) {
        const char* nl = strchr(pending.c_str(), '\n');
        if (!nl) break;
        string line(pending.c_str(), unsigned(nl - pending.c_str()));
        pending.erase(0, unsigned(nl - pending.c_str()) + 1);
        sim.control(line.c_str());
      }
    });
  }
  if (!sim.listen(dev)) {
    cerr << "hidsim: cannot listen for " << dev << ": " << strerror(errno) << endl;
    return 1;
  }
  sim.note("serving %s", dev);
  cout << "hidsim: serving " << dev << endl;
  return sim.run() ? 0 : 1;
}
