/*
 * Builds a HID device description from text and answers hiddev requests out of it. parse() fills
 * the public vectors line by line, each field joining the latest report and each usage the latest
 * field. ioctl() then copies the argument bytes into the matching kernel struct, looks up the
 * report, field or usage, and writes the struct back into the same buffer. An emptied buffer means
 * that nothing goes back. Values live in the model itself, so one set by HIDIOCSUSAGE is what
 * later HIDIOCGUSAGE calls return, whichever opening asks.
 */
#include "platform/kstub/hid_model.h"

#include <errno.h>
#include <linux/ioctl.h>
#include <linux/hiddev.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace kstub {

namespace {

// Base 0 lets the prefix choose the radix: 0x10 is 16. The sign is taken off first so that the
// digits are parsed as unsigned 64-bit, and errno is cleared because strtoull sets it only on
// overflow and leaves an old value otherwise.
bool number(const char* s, int64_t& out) {
  if (!*s) return false;
  char* end = nullptr;
  bool neg = *s == '-';
  errno = 0;
  unsigned long long v = strtoull(neg ? s + 1 : s, &end, 0);
  if (*end || errno) return false;
  out = neg ? -int64_t(v) : int64_t(v);
  return true;
}

// The words of a line (at most `max`; the last takes the rest).
vector<string> words(const char* line, unsigned max) {
  vector<string> w;
  const char* p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    // One word short of the limit, the rest of the line is taken whole with its inner spaces: with
    // max 3, "string 2 Back Unit" gives "string", "2" and "Back Unit".
    if (w.size() + 1 == max) {
      w.push_back(string(p));
      break;
    }
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    w.push_back(string(s, unsigned(p - s)));
  }
  return w;
}

// Copying avoids any alignment demand on the byte vector. A longer buffer is accepted and its tail
// ignored; a shorter one fails and leaves out untouched.
template <class T>
bool fromBuffer(const vector<unsigned char>& arg, T& out) {
  if (arg.size() < sizeof(T)) return false;
  memcpy(&out, arg.data(), sizeof(T));
  return true;
}

template <class T>
void toBuffer(vector<unsigned char>& arg, const T& v) {
  arg.resize(sizeof(T));
  memcpy(arg.data(), &v, sizeof(T));
}

}  // namespace

// Items are appended as they are read: a second call adds to the model, and a failed one leaves
// the items before the bad line in place.
bool HidModel::parse(const string& text, string* error) {
  unsigned lineNo = 0;
  const char* p = text.c_str();
  auto fail = [&](const char* what) {
    char b[160];
    snprintf(b, sizeof b, "line %u: %s", lineNo, what);
    if (error) *error = b;
    return false;
  };
  while (*p) {
    ++lineNo;
    const char* e = strchr(p, '\n');
    string line = e ? string(p, unsigned(e - p)) : string(p);
    p = e ? e + 1 : p + strlen(p);
    const char* hash = strchr(line.c_str(), '#');
    // String lines keep their '#', since it may belong to the descriptor text; on other lines it
    // cuts off the comment.
    if (hash && strncmp(line.c_str(), "string", 6) != 0) line = string(line.c_str(), unsigned(hash - line.c_str()));
    vector<string> w = words(line.c_str(), line.c_str()[0] == 's' ? 3 : 32);
    if (w.empty()) continue;
    int64_t a = 0, b = 0;
    if (w[0] == "application") {
      if (w.size() != 2 || !number(w[1].c_str(), a)) return fail("application USAGE");
      applications.push_back(uint32_t(a));
    } else if (w[0] == "string") {
      if (w.size() < 2 || !number(w[1].c_str(), a) || a <= 0) return fail("string INDEX TEXT");
      strings.push_back({uint32_t(a), w.size() > 2 ? w[2] : string()});
    } else if (w[0] == "report") {
      // The type range matches hiddev's input, output and feature numbers, and an id up to 255
      // fits the low byte that HID_REPORT_ID_MASK keeps in requests.
      if (w.size() != 3 || !number(w[1].c_str(), a) || !number(w[2].c_str(), b) || a < 1 || a > 3 || b < 0 || b > 255)
        return fail("report TYPE(1-3) ID(0-255)");
      HidReport r;
      r.type = uint32_t(a);
      r.id = uint32_t(b);
      reports.push_back(r);
    } else if (w[0] == "field") {
      if (reports.empty()) return fail("field before any report");
      HidField f;
      for (unsigned i = 1; i < w.size(); ++i) {
        const char* eq = strchr(w[i].c_str(), '=');
        if (!eq || !number(eq + 1, a)) return fail("field KEY=NUMBER ...");
        string key(w[i].c_str(), unsigned(eq - w[i].c_str()));
        if (key == "physical") f.physical = uint32_t(a);
        else if (key == "logical") f.logical = uint32_t(a);
        else if (key == "application") f.application = uint32_t(a);
        else if (key == "unit") f.unit = uint32_t(a);
        else if (key == "flags") f.flags = uint32_t(a);
        else if (key == "exp") f.unitExponent = int32_t(a);
        else if (key == "lmin") f.lmin = int32_t(a);
        else if (key == "lmax") f.lmax = int32_t(a);
        else if (key == "pmin") f.pmin = int32_t(a);
        else if (key == "pmax") f.pmax = int32_t(a);
        else return fail("unknown field key");
      }
      reports.back().fields.push_back(f);
    } else if (w[0] == "usage") {
      if (reports.empty() || reports.back().fields.empty()) return fail("usage before any field");
      if (w.size() != 3 || !number(w[1].c_str(), a) || !number(w[2].c_str(), b)) return fail("usage CODE VALUE");
      HidField& f = reports.back().fields.back();
      // Usages and values must grow together: ioctl() checks an index against usages only and then
      // uses it on values.
      f.usages.push_back(uint32_t(a));
      f.values.push_back(int32_t(b));
    } else {
      return fail("unknown item");
    }
  }
  return true;
}

// With duplicate type and id pairs the first in file order wins. The pointer leads into the
// reports vector, so adding reports can invalidate it.
HidReport* HidModel::lookupReport(uint32_t type, uint32_t id) {
  for (HidReport& r : reports)
    if (r.type == type && r.id == id) return &r;
  return nullptr;
}

bool HidModel::findUsage(uint32_t code, uint32_t type, size_t& report, size_t& field, size_t& usage) const {
  // Looping over types on the outside puts input reports first even when the file lists a feature
  // report earlier. The index returned still counts through the whole reports vector, not within
  // the type.
  for (uint32_t t = 1; t <= 3; ++t) {
    if (type && t != type) continue;
    for (size_t r = 0; r < reports.size(); ++r) {
      if (reports[r].type != t) continue;
      for (size_t f = 0; f < reports[r].fields.size(); ++f)
        for (size_t u = 0; u < reports[r].fields[f].usages.size(); ++u)
          if (reports[r].fields[f].usages[u] == code) {
            report = r;
            field = f;
            usage = u;
            return true;
          }
    }
  }
  return false;
}

int HidModel::ioctl(unsigned long request, unsigned long value, bool buffer, vector<unsigned char>& arg,
                    uint32_t& flags) {
  switch (request) {
    case HIDIOCAPPLICATION:
      if (value >= applications.size()) return -EINVAL;
      return int(applications[value]);
    case HIDIOCINITREPORT:
      return 0;
    case HIDIOCSFLAG: {
      int f = 0;
      if (!buffer || !fromBuffer(arg, f)) return -EFAULT;
      if (f & ~(HIDDEV_FLAG_UREF | HIDDEV_FLAG_REPORT)) return -EINVAL;
      // Whole-report notices can only be expressed as usage references, so the REPORT flag is
      // refused without UREF. A refused call leaves the opening's old flags in force.
      if ((f & HIDDEV_FLAG_REPORT) && !(f & HIDDEV_FLAG_UREF)) return -EINVAL;
      flags = uint32_t(f);
      arg.clear();
      return 0;
    }
    case HIDIOCGSTRING: {
      struct hiddev_string_descriptor sd;
      if (!buffer || !fromBuffer(arg, sd)) return -EFAULT;
      for (const String& s : strings) {
        if (int(s.index) != sd.index) continue;
        memset(sd.value, 0, sizeof sd.value);
        // The text is cut to leave room for the terminating zero, and the result is the length
        // without it: in the 256-byte field, a text of 300 characters returns 255.
        unsigned n = s.text.size() < sizeof sd.value - 1 ? s.text.size() : unsigned(sizeof sd.value - 1);
        memcpy(sd.value, s.text.data(), n);
        toBuffer(arg, sd);
        return int(n);
      }
      return -EINVAL;
    }
    case HIDIOCGREPORTINFO: {
      struct hiddev_report_info ri;
      if (!buffer || !fromBuffer(arg, ri)) return -EFAULT;
      if (ri.report_type < HID_REPORT_TYPE_MIN || ri.report_type > HID_REPORT_TYPE_MAX) return -EINVAL;
      // The id word carries lookup flags above its low byte: 0x205 splits into HID_REPORT_ID_NEXT
      // and id 5.
      uint32_t fl = ri.report_id & ~HID_REPORT_ID_MASK, rid = ri.report_id & HID_REPORT_ID_MASK;
      const HidReport* found = nullptr;
      bool after = false;
      for (const HidReport& r : reports) {
        if (r.type != ri.report_type) continue;
        if (fl & HID_REPORT_ID_FIRST) {
          found = &r;
          break;
        }
        // NEXT follows file order, not numeric order. With ids 1, 5, 3 of one type, asking after 5
        // passes 1, marks 5 and returns 3; asking after 3 finds nothing, and the -EINVAL ends a
        // caller's enumeration.
        if (fl & HID_REPORT_ID_NEXT) {
          if (after) {
            found = &r;
            break;
          }
          if (r.id == rid) after = true;
          continue;
        }
        if (r.id == rid) {
          found = &r;
          break;
        }
      }
      if (!found) return -EINVAL;
      // The plain id goes back without flag bits, so the caller can add NEXT to it for the
      // following step.
      ri.report_id = found->id;
      ri.num_fields = uint32_t(found->fields.size());
      toBuffer(arg, ri);
      return 0;
    }
    case HIDIOCGFIELDINFO: {
      struct hiddev_field_info fi;
      if (!buffer || !fromBuffer(arg, fi)) return -EFAULT;
      HidReport* r = lookupReport(fi.report_type, fi.report_id);
      if (!r || fi.field_index >= r->fields.size()) return -EINVAL;
      const HidField& f = r->fields[fi.field_index];
      fi.maxusage = uint32_t(f.usages.size());
      fi.flags = f.flags;
      fi.physical = f.physical;
      fi.logical = f.logical;
      fi.application = f.application;
      fi.logical_minimum = f.lmin;
      fi.logical_maximum = f.lmax;
      fi.physical_minimum = f.pmin;
      fi.physical_maximum = f.pmax;
      // The kernel struct holds the exponent unsigned, so -1 travels as 0xffffffff and the reader
      // has to cast it back.
      fi.unit_exponent = uint32_t(f.unitExponent);
      fi.unit = f.unit;
      toBuffer(arg, fi);
      return 0;
    }
    case HIDIOCGUCODE: {
      struct hiddev_usage_ref ref;
      if (!buffer || !fromBuffer(arg, ref)) return -EFAULT;
      HidReport* r = lookupReport(ref.report_type, ref.report_id);
      if (!r || ref.field_index >= r->fields.size()) return -EINVAL;
      const HidField& f = r->fields[ref.field_index];
      if (ref.usage_index >= f.usages.size()) return -EINVAL;
      ref.usage_code = f.usages[ref.usage_index];
      toBuffer(arg, ref);
      return 0;
    }
    case HIDIOCGUSAGE:
    case HIDIOCSUSAGE: {
      struct hiddev_usage_ref ref;
      if (!buffer || !fromBuffer(arg, ref)) return -EFAULT;
      if (ref.report_type < HID_REPORT_TYPE_MIN || ref.report_type > HID_REPORT_TYPE_MAX) return -EINVAL;
      // Input values come from the device, so the host may read them but not set them.
      if (request == HIDIOCSUSAGE && ref.report_type == HID_REPORT_TYPE_INPUT) return -EINVAL;
      HidField* f = nullptr;
      // An unknown id means lookup by usage code. The type was checked above to be 1 to 3, so the
      // search stays within that type, and the location found is written into ref for the caller
      // to reuse.
      if (ref.report_id == HID_REPORT_ID_UNKNOWN) {
        size_t ri, fi, ui;
        if (!findUsage(ref.usage_code, ref.report_type, ri, fi, ui)) return -EINVAL;
        ref.report_id = reports[ri].id;
        ref.field_index = uint32_t(fi);
        ref.usage_index = uint32_t(ui);
        f = &reports[ri].fields[fi];
      } else {
        // Here the indexes alone decide; the usage code in ref is neither compared nor corrected.
        HidReport* r = lookupReport(ref.report_type, ref.report_id);
        if (!r || ref.field_index >= r->fields.size()) return -EINVAL;
        f = &r->fields[ref.field_index];
        if (ref.usage_index >= f->usages.size()) return -EINVAL;
      }
      if (request == HIDIOCGUSAGE) {
        ref.value = f->values[ref.usage_index];
        toBuffer(arg, ref);
      } else {
        f->values[ref.usage_index] = ref.value;
        arg.clear();
      }
      return 0;
    }
    // No transfer is needed, as usage requests work on the model's values directly. Only the
    // report's existence is checked, after dropping the flag bits from the id.
    case HIDIOCSREPORT:
    case HIDIOCGREPORT: {
      struct hiddev_report_info ri;
      if (!buffer || !fromBuffer(arg, ri)) return -EFAULT;
      if (ri.report_type < HID_REPORT_TYPE_MIN || ri.report_type > HID_REPORT_TYPE_MAX) return -EINVAL;
      if (!lookupReport(ri.report_type, ri.report_id & HID_REPORT_ID_MASK)) return -EINVAL;
      arg.clear();
      return 0;
    }
  }
  return -EINVAL;
}

}  // namespace kstub
