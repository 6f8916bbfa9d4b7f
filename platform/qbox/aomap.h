// AOmap: a table in a user-visible order. New objects go before STD_NEXTID
// (at the end without it); CMD_MOVEOBJ {STD_ID, STD_NEXTID = place before,
// -1 = to the end} moves them. The order is kept in the store record
// 0xffffffff {u32 array 1 = ids in order}; that id is never handed out.
// On load, objects the order record does not name follow in id order.
#pragma once

#include "platform/qbox/table.h"

class AOmap : public Table {
 public:
  AOmap(const char* storePath, unsigned idMin, unsigned idMax)
      : Table(storePath, idMin, idMax, true) {}
  explicit AOmap(const char* storePath = nullptr) : AOmap(storePath, 1, 0xfffffffdu) {}

  // Adds under the next free id before `before` (null = at the end).
  bool add(OObject* obj, OObject* before = nullptr, bool store = true) {
    return Table::add(obj, store, before);
  }
};
