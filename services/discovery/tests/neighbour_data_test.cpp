// The compact storage of a neighbour record: the texts and the LLDPDU in
// one block, and the interface path in place or on the heap.
#include <gtest/gtest.h>

#include <string>

#include "services/discovery/neighbour_data.h"

namespace {

typedef NeighbourData D;

std::string got(const D& d, D::Field f) { return std::string(reinterpret_cast<const char*>(d.data(f)), d.size(f)); }

// Each step sets one field; afterwards every field must hold what was last
// set in it, whatever the order, growth or shrinking of its neighbours.
TEST(NeighbourData, FieldsKeepTheirValuesThroughChangesOfTheOthers) {
  struct Step {
    D::Field f;
    const char* value;
  };
  const std::vector<std::vector<Step>> runs = {
      {{D::IDENTITY, "neighbour-1"}, {D::IF_NAME, "port1"}, {D::SYS_DESCR, "bench device"}},
      {{D::LLDPDU, "\x02\x07\x04pdu"}, {D::IDENTITY, "first"}, {D::IDENTITY, "a much longer identity"}},
      {{D::SYS_DESCR, "last field before the pdu"}, {D::VERSION, "7.1"}, {D::VERSION, ""}, {D::BOARD, "b"}},
      {{D::IDENTITY, "x"}, {D::PLATFORM, "p"}, {D::SYSTEM_ID, "s"}, {D::IDENTITY, ""}, {D::PLATFORM, ""},
       {D::SYSTEM_ID, ""}},
      {{D::LLDPDU, "pdu"}, {D::LLDPDU, "pdu"}, {D::LLDPDU, "new pdu, longer"}, {D::IF_NAME, "ether1"}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    D d;
    std::string want[D::FIELDS];
    for (const Step& s : runs[r]) {
      d.set(s.f, s.value, unsigned(strlen(s.value)));
      want[s.f] = s.value;
      for (unsigned f = 0; f < D::FIELDS; ++f) {
        EXPECT_EQ(got(d, D::Field(f)), want[f]) << "run " << r << ", field " << f;
        EXPECT_EQ(d.empty(D::Field(f)), want[f].empty()) << "run " << r << ", field " << f;
      }
    }
  }
}

TEST(NeighbourData, TextsAndBytesCopyOut) {
  D d;
  EXPECT_TRUE(d.text(D::IDENTITY).empty());
  EXPECT_TRUE(d.bytes(D::LLDPDU).empty());
  const unsigned char pdu[] = {0x02, 0x07, 0x04, 0x00, 0xff, 0x00};
  d.set(D::LLDPDU, pdu, sizeof pdu);
  d.setText(D::IDENTITY, string("router"));
  vector<unsigned char> b = d.bytes(D::LLDPDU);
  ASSERT_EQ(b.size(), sizeof pdu);
  EXPECT_EQ(memcmp(b.data(), pdu, sizeof pdu), 0);
  EXPECT_EQ(std::string(d.text(D::IDENTITY).c_str()), "router");
}

// The block holds at most 64 KiB: a field past that is cut to what fits,
// and the fields already there are kept whole.
TEST(NeighbourData, BlockIsBoundedAndKeepsWhatWasThere) {
  D d;
  d.setText(D::IDENTITY, string("kept"));
  std::string big(70000, 'z');
  d.set(D::SYS_DESCR, big.data(), unsigned(big.size()));
  EXPECT_EQ(got(d, D::IDENTITY), "kept");
  EXPECT_EQ(d.size(D::SYS_DESCR), 65535u - 4u);
  d.set(D::SYS_DESCR, "short", 5);
  EXPECT_EQ(got(d, D::SYS_DESCR), "short");
  EXPECT_EQ(got(d, D::IDENTITY), "kept");
}

TEST(IdPath, KeepsEveryLength) {
  const std::vector<std::vector<uint32_t>> cases = {{}, {4}, {4, 9}, {4, 9, 12}, {1, 2, 3, 4, 5, 6, 7}, {0xffffffffu, 0}};
  IdPath p;
  for (const std::vector<uint32_t>& c : cases) {
    vector<uint32_t> in;
    for (uint32_t v : c) in.push_back(v);
    p.assign(in);  // each replaces the last, heap or in place
    vector<uint32_t> out = p.ids();
    ASSERT_EQ(out.size(), c.size());
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(out[i], c[i]) << "length " << c.size() << ", id " << i;
  }
}

}  // namespace
