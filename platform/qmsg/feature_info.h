// The device-feature table: which feature ids exist, their names and
// whether a feature stands for a software package.
//
// Read from rootPath("/zelu/etc/features"), one record a line:
//   ID PACKAGE NAME
// ID the feature id (0 to 95, decimal), PACKAGE the package flag byte (0 or
// 1), NAME the feature's name (for a package feature the package name; may
// be empty). Blank lines and lines starting with '#' are skipped; a line
// that does not parse, an id above 95 or a repeated id is skipped with a
// line on cerr. Records are kept in the file's order.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "util/loop_ctrl.h"

namespace zl {

struct feature_info {
  uint32_t id = 0;
  string name;
  uint8_t package = 0;

  // Calls fn once per record, in the file's order, while it answers
  // LOOP_CONTINUE. Returns the last answer.
  static LoopCtrl each(const function<LoopCtrl(const feature_info&)>& fn);
  // The record of one id; an empty record (id 0xffffffff) when none.
  static feature_info feature(uint32_t id);
  // Every record (the file is read at each call).
  static vector<feature_info> all();
  // Parses the file form; bad lines are skipped (see above).
  static vector<feature_info> parse(const char* text, unsigned len);
};

}  // namespace zl
