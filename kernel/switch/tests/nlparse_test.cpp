// The control-message parser of the switch framework: which messages of a
// buffer reach the chip drivers and with which words, and that a length
// running past the buffer ends the walk instead of reading beyond it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sw_nlparse.h"

namespace {

// One message: netlink header, w1 w2 w3, then `extra` attribute bytes;
// `len` overrides the length field.
void put(std::vector<uint8_t>& b, uint32_t len, uint16_t type, uint32_t seq,
         uint32_t w1, uint32_t w2, uint32_t w3, size_t extra = 0) {
  uint32_t hdr[4] = {len, type, seq, 0};
  hdr[1] = type;  // type in the low 16 bits, flags 0
  size_t at = b.size();
  b.resize(at + 16);
  memcpy(&b[at], hdr, 16);
  uint32_t w[3] = {w1, w2, w3};
  size_t room = len >= 16 ? len - 16 : 0;
  room = room < 12 ? room : 12;
  b.resize(at + 16 + room);
  memcpy(&b[at + 16], w, room);
  b.resize(b.size() + extra);
  while (b.size() % 4) b.push_back(0);
}

std::vector<sw_nlreq> walk(const std::vector<uint8_t>& b, int* last) {
  std::vector<sw_nlreq> out;
  size_t off = 0;
  sw_nlreq r;
  int rc;
  while ((rc = sw_nl_next(b.data(), b.size(), &off, &r)) == 1) out.push_back(r);
  *last = rc;
  return out;
}

TEST(SwitchNlParse, WordsClassAndCommand) {
  std::vector<uint8_t> b;
  put(b, 28, 0x0305, 77, 1, 2, 3);
  int last;
  auto m = walk(b, &last);
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(0, last);
  EXPECT_EQ(3, m[0].cls);
  EXPECT_EQ(5, m[0].cmd);
  EXPECT_EQ(77u, m[0].seq);
  EXPECT_EQ(1u, m[0].w1);
  EXPECT_EQ(2u, m[0].w2);
  EXPECT_EQ(3u, m[0].w3);
  EXPECT_EQ(0u, m[0].attrs_len);
}

TEST(SwitchNlParse, ShortMessagesAreSteppedOver) {
  struct Case {
    uint32_t len;
    size_t reached;
  } cases[] = {{16, 1}, {20, 1}, {27, 1}, {28, 2}, {40, 2}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b;
    put(b, c.len, 0x0101, 1, 9, 0, 0, c.len > 28 ? c.len - 28 : 0);
    put(b, 28, 0x0102, 2, 0, 0, 0);
    int last;
    auto m = walk(b, &last);
    EXPECT_EQ(c.reached, m.size()) << "first length " << c.len;
    EXPECT_EQ(0, last) << "first length " << c.len;
    EXPECT_EQ(0x0102, m.back().type) << "first length " << c.len;
  }
}

TEST(SwitchNlParse, AttributesAndAlignment) {
  std::vector<uint8_t> b;
  put(b, 28 + 5, 0x0201, 1, 0, 0, 0, 5);  // 33 bytes, padded to 36
  put(b, 28, 0x0202, 2, 4, 0, 0);
  int last;
  auto m = walk(b, &last);
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(5u, m[0].attrs_len);
  EXPECT_EQ(36u, m[1].offset);
  EXPECT_EQ(4u, m[1].w1);
}

TEST(SwitchNlParse, BadLengthsEndTheWalk) {
  struct Case {
    const char* what;
    std::vector<uint8_t> buf;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> b;
    put(b, 28, 0x0101, 1, 0, 0, 0);
    b[0] = 200;  // longer than the buffer
    cases.push_back({"past the end", b});
  }
  {
    std::vector<uint8_t> b;
    put(b, 28, 0x0101, 1, 0, 0, 0);
    b[0] = 8;  // shorter than a netlink header
    cases.push_back({"below the header", b});
  }
  cases.push_back({"truncated header", std::vector<uint8_t>(10, 0)});
  for (const Case& c : cases) {
    int last;
    auto m = walk(c.buf, &last);
    EXPECT_TRUE(m.empty()) << c.what;
    EXPECT_EQ(-1, last) << c.what;
  }
}

TEST(SwitchNlParse, SwitchAddressing) {
  sw_nlreq r{};
  r.w1 = SW_NL_ALL_SWITCHES;
  EXPECT_TRUE(sw_nl_for_switch(&r, 0));
  EXPECT_TRUE(sw_nl_for_switch(&r, 5));
  r.w1 = 1;
  EXPECT_FALSE(sw_nl_for_switch(&r, 0));
  EXPECT_TRUE(sw_nl_for_switch(&r, 1));
}

}  // namespace
