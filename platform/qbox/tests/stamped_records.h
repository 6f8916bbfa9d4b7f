// Records for the store tests whose body bytes carry the number they were
// written with, so a record read back from disk shows whether its body and
// its number belong together (a torn or mixed write does not).
#pragma once

#include <map>

#include <gtest/gtest.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"

namespace tabletest {

const zl::raw_id kStampBody(0x11);

inline vector<unsigned char> stampBody(unsigned stamp, size_t n) {
  vector<unsigned char> b;
  b.resize(n, (unsigned char)('a' + stamp % 26));
  return b;
}

// A record holding `stamp` in `field` and an n-byte body made from it.
inline zl::message stampedRecord(zl::u32_id field, unsigned stamp, size_t n) {
  zl::message m;
  m.set(field, stamp);
  m.set(kStampBody, stampBody(stamp, n));
  return m;
}

inline bool stampMatches(const zl::message& m, zl::u32_id field) {
  unsigned v = m.get(field, 0u);
  for (unsigned char c : m.get(kStampBody))
    if (c != (unsigned char)('a' + v % 26)) return false;
  return true;
}

// The stamp of every record in the store file at `path`, by id, read by a
// store of its own; each body must match its stamp.
inline std::map<unsigned, unsigned> stampsOnDisk(const char* path, zl::u32_id field,
                                                 bool* damaged = nullptr) {
  zl::Store s(path);
  if (damaged) *damaged = s.damaged();
  std::map<unsigned, unsigned> out;
  for (unsigned id : s.ids()) {
    zl::message m = s.get(id);
    EXPECT_TRUE(stampMatches(m, field)) << "record " << id;
    out[id] = m.get(field, 0u);
  }
  return out;
}

}  // namespace tabletest
