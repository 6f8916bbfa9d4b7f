// A neighbour's texts and its last LLDPDU, kept in one heap block: most
// neighbours send a few short texts, so one allocation (and one allocation
// header) serves them all instead of one per text. The block is a table of
// end offsets (16 bits each) followed by the bytes; the whole block is at
// most 64 KiB, and a field that would pass that is cut to what fits (each
// field comes from one frame, far below it).
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

class NeighbourData {
 public:
  enum Field : unsigned { IDENTITY, VERSION, PLATFORM, BOARD, SYSTEM_ID, IF_NAME, SYS_DESCR, LLDPDU, FIELDS };

  NeighbourData() {}
  ~NeighbourData();
  NeighbourData(const NeighbourData&) = delete;
  NeighbourData& operator=(const NeighbourData&) = delete;

  unsigned size(Field f) const;
  bool empty(Field f) const { return size(f) == 0; }
  const unsigned char* data(Field f) const;
  string text(Field f) const { return string(reinterpret_cast<const char*>(data(f)), size(f)); }
  vector<unsigned char> bytes(Field f) const { return vector<unsigned char>(data(f), data(f) + size(f)); }

  void set(Field f, const void* p, unsigned n);
  void setText(Field f, const string& s) { set(f, s.data(), s.size()); }

 private:
  static const unsigned kHead = FIELDS * 2;
  unsigned end(unsigned i) const;
  unsigned char* block_ = nullptr;  // null: every field empty
};

// The interface a neighbour was heard on and its masters outward, in place
// for up to two ids (an interface and its bridge), else in a heap array
// whose address the two words hold.
class IdPath {
 public:
  IdPath() {}
  ~IdPath();
  IdPath(const IdPath&) = delete;
  IdPath& operator=(const IdPath&) = delete;

  void assign(const vector<uint32_t>& ids);
  vector<uint32_t> ids() const;

 private:
  uint32_t* heap() const;
  uint32_t w_[2] = {0, 0};
  uint32_t n_ = 0;
};
