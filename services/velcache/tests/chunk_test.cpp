// The chunk decoder, alone and through a wrapping ring.
#include <gtest/gtest.h>

#include <string>

#include "services/velcache/chunk_decoder.h"
#include "services/velcache/http_message.h"

namespace {

// Decodes `body` fed in pieces of `step`, stripping; returns the data.
std::string strip(const std::string& body, unsigned step, bool* complete, bool* error) {
  ChunkDecoder d;
  std::string out;
  *complete = *error = false;
  for (size_t off = 0; off < body.size(); off += step) {
    std::string piece = body.substr(off, step);
    ChunkDecoder::Result r = d.feed(&piece[0], unsigned(piece.size()), true);
    out += piece.substr(0, r.kept);
    if (r.error) *error = true;
    if (r.complete) {
      *complete = true;
      break;
    }
  }
  return out;
}

TEST(ChunkDecoder, StripsFramingInAnyPieces) {
  struct Case {
    const char* body;
    const char* data;
    bool complete;
  } cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true},
      {"5;ext=1\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"A\r\n0123456789\r\n0\r\nTrailer: x\r\nMore: y\r\n\r\n", "0123456789", true},
      {"00000003\r\nabc\r\n0\r\n\r\n", "abc", true},
      {"5\r\nhel", "hel", false},
  };
  for (const Case& c : cases)
    for (unsigned step : {1u, 2u, 5u, 100u}) {
      bool complete, error;
      EXPECT_EQ(strip(c.body, step, &complete, &error), c.data) << c.body << " step " << step;
      EXPECT_EQ(complete, c.complete) << c.body;
      EXPECT_FALSE(error);
    }
}

// Framing that could be read two ways is an error, in any pieces: a size
// line without digits is not the last chunk, and every line ends in CR LF.
TEST(ChunkDecoder, AmbiguousFramingIsAnError) {
  for (const char* body : {
           "\r\nhello\r\n0\r\n\r\n",           // size line without digits
           ";x\r\n\r\n",                            // extension without a size
           "zz\r\nhello\r\n0\r\n\r\n",         // not hex
           "5 \r\nhello\r\n0\r\n\r\n",         // blank after the size
           "5\r\nhelloXX\r\n0\r\n\r\n",        // junk after the data
           "5\nhello\n0\n\n",                      // bare LF line ends
           "5\r\nhello\n0\r\n\r\n",             // bare LF after the data
           "5\rhello\r\n0\r\n\r\n",             // bare CR
           "5;a\nb\r\nhello\r\n0\r\n\r\n",    // LF inside an extension
           "0\r\nX: 1\n\r\n",                      // bare LF in a trailer
           "0\r\n folded\r\n\r\n",                // folded trailer line
           "0\r\nNo colon\r\n\r\n",               // trailer without a name
           "0\r\n\rX",                               // CR without LF at the end
       })
    for (unsigned step : {1u, 3u, 100u}) {
      bool complete, error;
      strip(std::string(body), step, &complete, &error);
      EXPECT_TRUE(error) << body << " step " << step;
      EXPECT_FALSE(complete) << body;
    }
}

TEST(ChunkDecoder, HugeChunkSizeEndsTheExchange) {
  for (const char* body : {"80000001\r\nx", "FFFFFFFFFFFFFFFFFFFF\r\n", "100000000\r\n"}) {
    bool complete, error;
    strip(body, 3, &complete, &error);
    EXPECT_TRUE(error) << body;
    EXPECT_FALSE(complete);
  }
  bool complete, error;
  strip("80000000\r\nabc", 100, &complete, &error);
  EXPECT_FALSE(error);
}

TEST(ChunkDecoder, BytesAfterTheLastChunkAreNotUsed) {
  ChunkDecoder d;
  std::string s = "1\r\na\r\n0\r\n\r\nHTTP/1.1 200";
  ChunkDecoder::Result r = d.feed(&s[0], unsigned(s.size()), false);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.used, 11u);
}

// Mode 2 through a ring whose data wraps around the block's end.
TEST(ChunkDecoder, UnchunkInsideAWrappingRing) {
  ProxyResponse m;
  m.parseText("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  m.bodyMode = BODY_UNCHUNK;
  RingBuffer ring;
  std::string filler(4000, 'f');
  ring.append(filler.data(), unsigned(filler.size()));
  ring.consumed(4000);  // head and tail near the end of the 4096-byte block
  ASSERT_EQ(ring.capacity(), 4096u);
  std::string body = "20\r\n0123456789abcdef0123456789ABCDEF\r\n50\r\n" + std::string(80, 'z') + "\r\n0\r\n\r\n";
  std::string got;
  bool ok = true;
  for (size_t off = 0; off < body.size() && !m.complete; off += 37) {
    std::string piece = body.substr(off, 37);
    iovec v[2];
    int k = ring.freeVectors(v);
    unsigned put = 0;
    for (int i = 0; i < k && put < piece.size(); ++i) {
      unsigned run = unsigned(std::min<size_t>(v[i].iov_len, piece.size() - put));
      memcpy(v[i].iov_base, piece.data() + put, run);
      put += run;
    }
    ring.produced(put);
    m.bodyProgress(ring, put, &ok);
    ASSERT_TRUE(ok);
    for (unsigned i = 0; i < ring.count(); ++i) got += ring.at(i);
    ring.consumed(ring.count());
  }
  EXPECT_TRUE(m.complete);
  EXPECT_EQ(got, "0123456789abcdef0123456789ABCDEF" + std::string(80, 'z'));
}

}  // namespace
