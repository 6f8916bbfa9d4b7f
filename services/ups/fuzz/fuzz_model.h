// Fuzz helpers: a HID device model built from fuzz bytes (reports, fields
// and usages drawn mostly from the power-device usages the HID table knows,
// so bindings happen), and the hiddev requests answered from it in-process.
#pragma once

#include <stdint.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include "platform/kstub/hid_model.h"
#include "services/ups/hid.h"

namespace upsfuzz {

// A cursor over fuzz input that it does not own. Reads past the end give 0, so the code drawing
// from it needs no length checks.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  // Big-endian: 01 02 03 04 gives 0x01020304. An input ending after AB gives 0xAB000000.
  uint32_t word() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
    return v;
  }
  size_t left() const { return n_ - i_; }
  const uint8_t* here() const { return d_ + i_; }
  // Compares with what is left rather than adding first, so a huge k cannot wrap the position.
  void skip(size_t k) { i_ = k > left() ? n_ : i_ + k; }

 private:
  const uint8_t* d_;
  size_t n_, i_ = 0;
};

// The runtime root for the power-state file, removed at exit.
inline char* tempRoot() {
  // Static and writable because mkdtemp replaces the X characters in place; later calls then
  // return the real directory name.
  static char tmpl[] = "/tmp/ups-fuzz-XXXXXX";
  return tmpl;
}
inline void removeTempRoot() {
  // rmdir takes only empty directories, so the files go first, then "/ram", then the root.
  string root = tempRoot();
  for (const char* f : {"/ram/POWER", "/ram/POWER.tmp"}) unlink((root + f).c_str());
  rmdir((root + "/ram").c_str());
  rmdir(root.c_str());
}
inline void useTempRoot() {
  static bool done = false;
  if (done) return;
  // Set before the attempt, so the directory is made at most once per process and all later inputs
  // share it.
  done = true;
  if (mkdtemp(tempRoot())) {
    setenv("OMBRELIX_ROOT", tempRoot(), 1);
    mkdir((string(tempRoot()) + "/ram").c_str(), 0700);
    atexit(removeTempRoot);
  }
}

inline void buildModel(Bytes& b, kstub::HidModel& m) {
  static const uint32_t usages[] = {0xFF860060u, 0x8400FFu, 0x8400FEu, 0x850066u, 0x840030u, 0x840035u,
                                    0x840036u,   0x840040u, 0x850085u, 0x840032u, 0x850068u, 0x840058u,
                                    0x84005Au,   0x8500D0u, 0x850042u, 0};
  static const uint32_t collections[] = {0, 0x840024u, 0x840012u, 0x84001Au, 0x84001Cu, 0xFF860001u};
  static const uint32_t units[] = {0, 0xF0D121u, 0xD121u, 0x10001u, 0x100001u};
  m.applications.push_back((b.byte() & 1) ? 0x840004u : 0x10006u);
  for (uint32_t i = 1; i <= 3; ++i) {
    size_t len = b.byte() % 40;
    string s;
    // Setting the low bit keeps every character nonzero, so no string is cut short by a NUL.
    for (size_t k = 0; k < len; ++k) s += char(b.byte() | 1);
    m.strings.push_back({i, s});
  }
  unsigned items = 0;
  // An item draws at most 14 bytes (a field with its own logical collection), so with more than 24
  // left none runs into the zero padding.
  while (b.left() > 24 && items++ < 200) {
    uint8_t op = b.byte() % 4;
    // The first item is forced to be a report, and below a report without fields gets a field
    // before any usage, so back() always has an element.
    if (op == 0 || m.reports.empty()) {
      kstub::HidReport r;
      r.type = 1 + b.byte() % 3;
      r.id = b.byte();
      m.reports.push_back(r);
    } else if (op == 1 || m.reports.back().fields.empty()) {
      kstub::HidField f;
      f.physical = collections[b.byte() % 6];
      f.logical = (b.byte() & 1) ? f.physical : collections[b.byte() % 6];
      f.unit = units[b.byte() % 5];
      f.unitExponent = int32_t(int8_t(b.byte()));
      f.lmin = int32_t(b.word());
      f.lmax = int32_t(b.word());
      m.reports.back().fields.push_back(f);
    } else {
      uint8_t k = b.byte();
      // 240 is 15 times 16, so the table entries are equally likely; the 16 values from 240 up
      // take a raw code instead.
      uint32_t code = k < 240 ? usages[k % 16] : b.word();
      kstub::HidField& f = m.reports.back().fields.back();
      // Codes and values are pushed in pairs, so one index serves both lists.
      f.usages.push_back(code);
      f.values.push_back(int32_t(b.word()));
    }
  }
}

// The returned function holds a reference to the model, which must outlive it.
inline ups::HidIoctl modelIoctl(kstub::HidModel& m) {
  return [&m](unsigned long request, void* arg, size_t len) {
    vector<unsigned char> buf(static_cast<unsigned char*>(arg), static_cast<unsigned char*>(arg) + len);
    uint32_t flags = 0;
    int r = m.ioctl(request, 0, true, buf, flags);
    if (r < 0) {
      // The model returns a negative error number; callers expect -1 with errno, as from a real
      // ioctl.
      errno = -r;
      return -1;
    }
    memcpy(arg, buf.data(), buf.size() < len ? buf.size() : len);
    return r;
  };
}

}  // namespace upsfuzz
