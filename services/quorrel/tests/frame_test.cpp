// Frame layout, entry walking and the one-frame-at-a-time reader.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/quorrel/frame.h"

using namespace quorrel;

namespace {

// Copies into the standard vector type, so that built frames can be compared directly with what
// hexBytes() returns.
std::vector<unsigned char> toStd(const Bytes& b) { return std::vector<unsigned char>(b.begin(), b.end()); }

// Turns pairs of hex digits into bytes. Spaces may stand between pairs but not inside one, and a
// single digit left at the end is dropped because the loop needs two characters.
std::vector<unsigned char> hexBytes(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(FrameBuilder, LayoutIsBigEndianWithNestedLengths) {
  FrameBuilder b;
  b.start(0xC001, 0x0102030405060708ull);
  b.open(E_VERSION);
  // The literal holds zero bytes, so its length is passed explicitly; taken as a C string it would
  // be empty.
  b.raw("\x00\x00\x00\x07", 4);
  b.raw("\x00\x00\x00\x02", 4);
  b.close();
  b.addText(E_NAME, string("ab"));
  b.addU32(E_COOKIE, 0xdeadbeef);
  ASSERT_TRUE(b.finish());
  // The body length 001a is 26: 4 + 8 for the version, 4 + 2 for the name and 4 + 4 for the
  // cookie. The 12 header bytes are not counted.
  EXPECT_EQ(toStd(b.bytes()), hexBytes("c001 01020304 05060708 001a"
                                       "0002 0008 00000007 00000002"
                                       "0001 0002 6162"
                                       "0004 0004 deadbeef"));
  FrameHeader h = parseHeader(b.bytes().data());
  EXPECT_EQ(h.cmd, 0xC001);
  EXPECT_EQ(h.reqId, 0x0102030405060708ull);
  EXPECT_EQ(h.bodyLen, 0x1a);
}

TEST(FrameBuilder, BodyOverTheLimitIsRefused) {
  struct Case {
    size_t value;
    bool fits;
  } cases[] = {
      {kMaxBody - 4, true},   // the entry head makes exactly 65535
      {kMaxBody - 3, false},  // one byte more than a body may hold
      {70000, false},         // the entry's own length field overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<unsigned char> v(c.value, 'x');
    FrameBuilder b;
    b.start(CMD_APPLY, 1);
    b.add(E_BLOB, v.data(), v.size());
    // add() is called without a check, so finish() is where an oversized body must show.
    EXPECT_EQ(b.finish(), c.fits);
  }
}

TEST(EntryWalker, TableOfBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool wellFormed;
    int cookieFound;  // -1: absent
    std::string key;  // hex of what readKey gives for entry 3 ("" = zero)
  } cases[] = {
      {"empty", "", true, -1, ""},
      {"one cookie", "0004 0004 00000009", true, 9, ""},
      {"cookie of 3 bytes reads as 0", "0004 0003 000009", true, 0, ""},
      {"cookie of 5 bytes reads as 0", "0004 0005 0000000009", true, 0, ""},
      {"first of two counts", "0004 0004 00000001 0004 0004 00000002", true, 1, ""},
      {"unknown type skipped", "0063 0002 ffff 0004 0004 00000005", true, 5, ""},
      {"last entry cut short: walk stops", "0001 0001 41 0004 0004 0000", false, -1, ""},
      {"head cut short", "0004 0004 00000007 00", false, 7, ""},
      {"length past the body", "0004 0010 00000007", false, -1, ""},
      {"key of 31 bytes reads as zero", "0003 001f " + std::string(62, 'a'), true, -1, ""},
      {"key of 32 bytes", "0003 0020 " + std::string(64, 'b'), true, -1, std::string(64, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> body = hexBytes(c.body);
    // A malformed body can still yield entries: in "head cut short" the cookie 7 lies before the
    // stray byte and is found, although the body as a whole is refused.
    EXPECT_EQ(bodyWellFormed(body.data(), body.size()), c.wellFormed);
    Entry e = findEntry(body.data(), body.size(), E_COOKIE);
    // Presence is checked apart from the value, since a cookie of the wrong length is present yet
    // reads as 0.
    EXPECT_EQ(e.present, c.cookieFound >= 0);
    if (c.cookieFound >= 0) {
      EXPECT_EQ(readU32(e), uint32_t(c.cookieFound));
    }
    // An absent entry must also give a full-size key of zeros, so the size is asserted before the
    // bytes are compared.
    Bytes key = readKey(findEntry(body.data(), body.size(), E_ID));
    ASSERT_EQ(key.size(), kKeySize);
    std::string want = c.key.empty() ? std::string(64, '0') : c.key;
    EXPECT_EQ(std::string(hexOf(key.data(), key.size()).c_str()), want);
  }
}

// A stream source handing out its bytes in the chunk sizes given, with a
// dry read (EAGAIN) between chunks, and counting how much each read asked for.
struct Stream {
  std::vector<unsigned char> data;
  std::vector<size_t> chunks;
  size_t pos = 0, chunk = 0;
  bool dry = false;
  size_t maxAsk = 0;
  ssize_t read(void* out, size_t n) {
    maxAsk = n > maxAsk ? n : maxAsk;
    // Running out of data also reports EAGAIN; returning 0 would mean the end of the stream, as
    // with read(2).
    if (dry || pos == data.size()) {
      dry = false;
      errno = EAGAIN;
      return -1;
    }
    // The chunk sizes are used in rotation; an empty list hands out as much as was asked for.
    size_t k = chunks.empty() ? n : chunks[chunk++ % chunks.size()];
    // Capped by the request as well as by the data left, so the copy never overruns the caller's
    // buffer.
    k = std::min({k, n, data.size() - pos});
    memcpy(out, data.data() + pos, k);
    pos += k;
    dry = true;
    return ssize_t(k);
  }
};

TEST(FrameReader, TakesOneFrameAtATimeAcrossAnyChunking) {
  FrameBuilder b;
  std::vector<unsigned char> stream;
  b.start(CMD_CLOSE, 0);
  b.finish();  // body length 0: complete after 12 bytes
  // The bytes are copied out before the next start(), as one builder makes all three frames.
  stream = toStd(b.bytes());
  b.start(CMD_APPLY, 7);
  std::vector<unsigned char> big(kMaxBody - 4, 'z');
  b.add(E_BLOB, big.data(), big.size());
  ASSERT_TRUE(b.finish());
  std::vector<unsigned char> second = toStd(b.bytes());
  stream.insert(stream.end(), second.begin(), second.end());
  b.start(CMD_INIT, 0);
  b.addU32(E_COOKIE, 1);
  b.finish();
  std::vector<unsigned char> third = toStd(b.bytes());
  stream.insert(stream.end(), third.begin(), third.end());

  // No limit, single bytes, uneven pieces that split the 12-byte header, and pieces far smaller
  // than the large body.
  for (std::vector<size_t> chunks : std::vector<std::vector<size_t>>{{}, {1}, {5, 11, 3}, {4096}}) {
    SCOPED_TRACE(chunks.size() ? chunks[0] : 0);
    Stream s;
    s.data = stream;
    s.chunks = chunks;
    FrameReader r;
    std::vector<uint16_t> cmds;
    std::vector<size_t> lens;
    auto rd = [&s](void* p, size_t n) { return s.read(p, n); };
    // The bound turns a stuck reader into a failed comparison instead of a hang. The stream is 12
    // + 65547 + 20 = 65579 bytes, so single bytes with a dry read after each need about 131000
    // calls.
    for (int i = 0; i < 1000000 && cmds.size() < 3; ++i) {
      FrameReader::Result res = r.readFrom(rd);
      ASSERT_NE(res, FrameReader::LOST);
      if (res == FrameReader::FRAME) {
        cmds.push_back(r.header().cmd);
        lens.push_back(r.bodyLen());
        // Nothing of the next frame has been taken.
        EXPECT_EQ(r.held(), 0u);
      }
    }
    EXPECT_EQ(cmds, (std::vector<uint16_t>{CMD_CLOSE, CMD_APPLY, CMD_INIT}));
    EXPECT_EQ(lens, (std::vector<size_t>{0, kMaxBody, 8}));
    EXPECT_LE(s.maxAsk, kMaxFrame);
    EXPECT_EQ(s.pos, stream.size());
  }
}

TEST(FrameReader, EndAndErrorsAreLost) {
  int sv[2];
  // Non-blocking, so reading the empty socket returns at once instead of hanging the test.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  FrameReader r;
  EXPECT_EQ(r.readFd(sv[0]), FrameReader::MORE);
  // A complete header announcing 8 body bytes that are never sent.
  ASSERT_EQ(write(sv[1], "\x40\x01\0\0\0\0\0\0\0\0\0\x08", 12), 12);
  EXPECT_EQ(r.readFd(sv[0]), FrameReader::MORE);  // header in, body missing
  EXPECT_EQ(r.held(), 12u);
  close(sv[1]);
  EXPECT_EQ(r.readFd(sv[0]), FrameReader::LOST);  // the peer went away mid-frame
  close(sv[0]);
  EXPECT_EQ(r.readFd(-1), FrameReader::LOST);      // EBADF
}

}  // namespace
