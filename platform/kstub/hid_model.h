// A HID device model for the hiddev stand-in `hidsim`: application
// collections, reports with their fields and usages, string descriptors
// and the values, read from a model file, and the answers of the hiddev
// requests with the kernel's semantics over it.
//
// Model file, one item per line ('#' starts a comment):
//   application USAGE             the next application collection
//   string INDEX TEXT             a string descriptor (the rest of the line)
//   report TYPE ID                a report: type 1 input, 2 output, 3 feature
//   field KEY=VALUE ...           a field of the last report: physical,
//                                 logical, application (collection usages),
//                                 unit, exp (unit exponent), lmin, lmax,
//                                 pmin, pmax, flags
//   usage CODE VALUE              a usage of the last field and its value
// Numbers are decimal or 0x hexadecimal; values may be negative.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace kstub {

struct HidField {
  uint32_t physical = 0, logical = 0, application = 0;
  uint32_t unit = 0, flags = 0;
  int32_t unitExponent = 0;
  int32_t lmin = 0, lmax = 0, pmin = 0, pmax = 0;
  vector<uint32_t> usages;
  vector<int32_t> values;
};

struct HidReport {
  uint32_t type = 0, id = 0;
  vector<HidField> fields;
};

class HidModel {
 public:
  // False with a "line N: what" text on a bad model.
  bool parse(const string& text, string* error);

  vector<uint32_t> applications;
  struct String {
    uint32_t index;
    string text;
  };
  vector<String> strings;
  vector<HidReport> reports;

  // The hiddev request `request` on the argument buffer `arg` (in and out;
  // resized to what goes back) or by value; the result or -errno. `flags`
  // is the opening's HIDIOCSFLAG state.
  int ioctl(unsigned long request, unsigned long value, bool buffer, vector<unsigned char>& arg, uint32_t& flags);

  // The usage `code` in a report of `type` (0: any, input first): its
  // report, field and usage indexes. False when the model has none.
  bool findUsage(uint32_t code, uint32_t type, size_t& report, size_t& field, size_t& usage) const;

 private:
  HidReport* lookupReport(uint32_t type, uint32_t id);
};

}  // namespace kstub
