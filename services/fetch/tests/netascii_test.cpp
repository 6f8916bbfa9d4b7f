// The ASCII-mode converters: line ends across buffer borders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/fetch/netascii.h"

namespace {

std::string decodeIn(const std::vector<std::string>& pieces) {
  NetasciiDecoder d;
  string out;
  for (const std::string& p : pieces) d.decode(p.data(), unsigned(p.size()), out);
  d.flush(out);
  return std::string(out.data(), out.size());
}

TEST(Netascii, DecodeKeepsItsStateAcrossBuffers) {
  using S = std::string;
  struct Case {
    std::vector<S> pieces;
    S want;
  } cases[] = {
      {{"a\r\nb"}, "a\nb"},
      {{"a\r", "\nb"}, "a\nb"},                 // CR LF split
      {{S("a\r", 2), S("\0b", 2)}, "a\rb"},     // CR NUL split
      {{S("\0a", 2)}, S("\0a", 2)},             // a leading NUL without a CR before it stays
      {{"a\r", "b"}, "a\rb"},                   // a lone CR stays
      {{"a\r"}, "a\r"},                         // and at the very end
      {{"\r", "\r", "\n"}, "\r\n"},
      {{S("x\r\0\r\n", 5)}, "x\r\n"},
      {{"", "a\r", "", "\n"}, "a\n"},           // empty buffers change nothing
  };
  for (const Case& c : cases) {
    std::string got = decodeIn(c.pieces);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.pieces);
  }
}

TEST(Netascii, EncodeWritesCrLf) {
  string out;
  netasciiEncode("a\nb\n\n", 5, out);
  EXPECT_EQ(std::string(out.data(), out.size()), "a\r\nb\r\n\r\n");
}

}  // namespace
