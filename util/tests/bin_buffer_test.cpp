/*
 * Checks BinView's two printed forms and how BinWriter carves aligned pieces out of one block,
 * either its own, which grows, or a caller's of fixed size. The writer tests follow its state up
 * to FAILED and compare the bytes, offsets and pointers left behind. Printed output is collected
 * in an ostringstream, which str() turns into text for gtest.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/hooks.h"
#include "core/sstream.h"
#include "util/bin_buffer.h"

namespace {

std::string str(const ostringstream& os) {
  string s = os.str();
  return std::string(s.c_str(), s.size());
}

TEST(BinView, PrintedForms) {
  const uint8_t bytes[] = {'a', '"', '$', 0x0A, '\\', 0x7F, '~'};
  BinView v{bytes, bytes + sizeof bytes};
  ostringstream os;
  v.printConsoleString(os);
  EXPECT_EQ(str(os), "\"a\\\"\\$\\0A\\\\\\7F~\"");
  ostringstream hex;
  BinView{bytes, bytes + 3}.print(hex);
  EXPECT_EQ(str(hex), "(3 bytes)\n    61 22 24");
}

TEST(BinWriter, AlignedPiecesAndGrowth) {
  BinWriter w;
  EXPECT_EQ(w.state(), BinWriter::EMPTY);
  uint8_t* p = static_cast<uint8_t*>(w.alloc(5, 1));
  ASSERT_NE(p, nullptr);
  memcpy(p, "hello", 5);
  EXPECT_EQ(w.state(), BinWriter::OWNED);
  uint8_t* q = static_cast<uint8_t*>(w.alloc(4, 4));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q - w.data(), 8);  // a gap of 3 bytes
  // Padding counts as used: offset 5 rounds up to 8, and 4 more bytes make 12.
  EXPECT_EQ(w.used(), 12u);
  EXPECT_EQ((uintptr_t)q % 4, 0u);
  for (int i = 0; i < 1000; i++) ASSERT_NE(w.alloc(13, 8), nullptr);
  EXPECT_EQ(memcmp(w.data(), "hello", 5), 0);  // kept through the growth
  EXPECT_GE(w.capacity(), w.used());

  ostringstream os;
  w.print(os);
  EXPECT_NE(str(os).find("[" + std::to_string(w.used()) + "/" + std::to_string(w.capacity()) + "]"),
            std::string::npos);

  // A copy of initial bytes in a block of its own.
  const uint8_t init[] = {1, 2, 3};
  BinWriter c(BinWriter::CopyInitializer{init, init + 3, BinWriter::OWNED});
  EXPECT_EQ(c.state(), BinWriter::OWNED);
  EXPECT_EQ(c.used(), 3u);
  EXPECT_NE(c.data(), init);
  EXPECT_EQ(memcmp(c.data(), init, 3), 0);
}

TEST(BinWriter, FixedBufferFailsForGood) {
  uint8_t* block = static_cast<uint8_t*>(calloc(1, 16));
  ASSERT_NE(block, nullptr);
  unsigned usable = (unsigned)sizeOfAllocatedMem(block);
  {
    // Equal begin and end pointers mean no initial bytes, so the whole block is free. Capacity is
    // the allocator's usable size, which may exceed the 16 bytes requested.
    BinWriter w(BinWriter::CopyInitializer{block, block, BinWriter::FIXED});
    EXPECT_EQ(w.capacity(), usable);
    EXPECT_EQ(w.alloc(usable, 1), block);
    EXPECT_EQ(w.alloc(1, 1), nullptr);
    EXPECT_EQ(w.state(), BinWriter::FAILED);
    EXPECT_EQ(w.alloc(0, 1), nullptr);
    w.growTo(1);
    EXPECT_EQ(w.state(), BinWriter::FAILED);
  }
  free(block);  // still the caller's

  BinWriter huge;
  EXPECT_NE(huge.alloc(8, 8), nullptr);
  // From offset 8 the piece would start at 16, and 16 + 0xFFFFFFF0 is 2^32, which wraps to 0 in 32
  // bits.
  EXPECT_EQ(huge.alloc(0xFFFFFFF0u, 16), nullptr);
  EXPECT_EQ(huge.state(), BinWriter::FAILED);
  EXPECT_EQ(huge.data(), nullptr);
}

}  // namespace
