// AMap: an id-keyed table of owned objects listed in id order, bound to a
// store file (or none), answering the standard table commands (see table.h).
#pragma once

#include "platform/qbox/table.h"

class AMap : public Table {
 public:
  // No store path ("" or null): the table lives in memory only; bind it
  // later with setStore.
  AMap(const char* storePath, unsigned idMin, unsigned idMax)
      : Table(storePath, idMin, idMax, false) {}
  explicit AMap(const char* storePath = nullptr) : AMap(storePath, 1, 0xfffffff6u) {}
};
