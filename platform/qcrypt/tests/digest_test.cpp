// Known-answer tests for the digests (FIPS 180 / RFC 1321 examples) and for
// HMAC (RFC 2202 and RFC 4231).
#include <gtest/gtest.h>

#include <string>

#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/hmac.h"
#include "platform/qcrypt/tests/test_util.h"

using namespace qcrypt;
using qcrypt_test::bytes;
using qcrypt_test::hex;
using qcrypt_test::unhex;

namespace {

// One digest of a text input. The hex in expected serves twice: as the value to match and, at two
// digits a byte, as the check on the size the digest object reports.
struct DigestCase {
  HashID id;
  const char* input;
  const char* expected;
};

// 56 bytes. In a 64-byte block the padding byte and the 8-byte length no longer fit behind them,
// so MD5-style padding as in SHA-1 and SHA-256 spills into a second block.
const char kLong[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// The MD5_SHA1 row is the MD5 value of "abc" followed by its SHA-1 value, 16 + 20 = 36 bytes. The
// 80-digit MD5 input is longer than one 64-byte block.
const DigestCase kDigestCases[] = {
    {HASH_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {HASH_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {HASH_MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {HASH_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HASH_SHA1, kLong, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {HASH_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {HASH_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HASH_SHA256, kLong, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {HASH_SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {HASH_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {HASH_MD5_SHA1, "abc", "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d"},
};

TEST(Digest, KnownAnswers) {
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(std::string("id ") + std::to_string(c.id) + " input '" + c.input + "'");
    vector<unsigned char> in = bytes(c.input);
    EXPECT_EQ(hex(calcDigest(c.id, in)), c.expected);
    // The same value fed piecewise through a digest object.
    Digest* d = newDigest(c.id);
    ASSERT_NE(d, nullptr);
    // Pieces of 7 bytes do not line up with the hash blocks, so partial blocks must be carried
    // over: 80 bytes go in as eleven pieces of 7 and one of 3. For an empty input the loop does
    // not run and final works on no data.
    for (size_t i = 0; i < in.size(); i += 7) d->update(in.data() + i, in.size() - i < 7 ? in.size() - i : 7);
    EXPECT_EQ(hex(d->final()), c.expected);
    EXPECT_EQ(d->size() * 2, strlen(c.expected));
    // newDigest hands ownership to the caller.
    delete d;
  }
}

TEST(Digest, MillionAs) {
  std::string a(1000000, 'a');
  SHA1 s1;
  SHA256 s256;
  // 1000 pieces of 1000 bytes make the million. A piece is 15 blocks of 64 bytes and 40 bytes
  // more, so most updates start inside a block. The two objects take turns, which would reveal
  // shared state.
  for (int i = 0; i < 1000; ++i) {
    s1.update(a.data() + i * 1000, 1000);
    s256.update(a.data() + i * 1000, 1000);
  }
  EXPECT_EQ(hex(s1.final()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hex(s256.final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, CopyCarriesStateAndFinalStartsOver) {
  SHA256 running;
  running.update("a", 1);
  SHA256 copy(running);  // a copy of the running hash
  // The copy was taken after "a", so adding "bc" must give the digest of "abc".
  copy.update("bc", 2);
  EXPECT_EQ(hex(copy.final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The original is untouched by the copy's work.
  running.update("bc", 2);
  EXPECT_EQ(hex(running.final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // After final the object is fresh again (one object shared for many uses).
  running.update("abc", 3);
  EXPECT_EQ(hex(running.final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  MD5 m;
  m.update("x", 1);
  // Drops the pending "x", so the result is the MD5 of no data.
  m.reset();
  EXPECT_EQ(hex(m.final()), "d41d8cd98f00b204e9800998ecf8427e");
  MD5 assigned;
  // m is fresh again after its final, and assignment copies that state, so the empty digest comes
  // out once more.
  assigned = m;
  EXPECT_EQ(hex(assigned.final()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, NoneAndUnknownChoices) {
  EXPECT_TRUE(calcDigest(HASH_NONE, bytes("abc")).empty());
  // 7 is the first number past the known choices, which run from 0 to 6. An unknown choice gives
  // an empty result, just as HASH_NONE does.
  EXPECT_TRUE(calcDigest(HashID(7), bytes("abc")).empty());
  EXPECT_EQ(newDigest(HASH_NONE), nullptr);
  EXPECT_EQ(digestSize(HashID(99)), 0u);
  // Indexed by the numeric value of HashID: 0 is no digest and 1 the 36-byte MD5 and SHA-1 pair.
  // Renumbering the enum breaks this table.
  const size_t sizes[] = {0, 36, 16, 20, 32, 48, 64};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(digestSize(HashID(i)), sizes[i]);
}

struct HmacCase {
  HashID id;
  std::string key;   // hex
  std::string data;  // hex
  const char* expected;
};

TEST(Hmac, KnownAnswers) {
  // Longer than the 64-byte block of SHA-256 and the 128-byte block of SHA-384, so HMAC must hash
  // the key first in both cases.
  std::string key131(262, 'a');  // 131 bytes of 0xaa
  std::string data4231_6 = qcrypt_test::hex(bytes("Test Using Larger Than Block-Size Key - Hash Key First"));
  // Keys and data are hex so that binary and text values share one form. The run of 160 digits is
  // an 80-byte key, again longer than SHA-1's 64-byte block.
  const HmacCase cases[] = {
      // RFC 2202 test cases 1, 2 and 6.
      {HASH_MD5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", hex(bytes("Hi There")),
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {HASH_MD5, hex(bytes("Jefe")), hex(bytes("what do ya want for nothing?")), "750c783e6ab0b503eaa86e310a5db738"},
      {HASH_SHA1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", hex(bytes("Hi There")),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {HASH_SHA1, std::string(160, 'a'), hex(bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231 test cases 2 and 6.
      {HASH_SHA256, hex(bytes("Jefe")), hex(bytes("what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HASH_SHA384, hex(bytes("Jefe")), hex(bytes("what do ya want for nothing?")),
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {HASH_SHA512, hex(bytes("Jefe")), hex(bytes("what do ya want for nothing?")),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a3"
       "4d4a6b4b636e070a38bce737"},
      {HASH_SHA256, key131, data4231_6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HASH_SHA384, key131, data4231_6,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
  };
  for (const HmacCase& c : cases) {
    SCOPED_TRACE(std::string("id ") + std::to_string(c.id) + " expected " + c.expected);
    HMAC h;
    // The key is set only here; the later rounds, including the copy, rely on final keeping it.
    ASSERT_TRUE(h.setKey(c.id, unhex(c.key)));
    vector<unsigned char> data = unhex(c.data);
    h.update(data);
    EXPECT_EQ(hex(h.final()), c.expected);
    // Keyed once, it gives the same value again, and again in pieces.
    h.update(data.data(), 3);
    // The rest after the first 3 bytes: "Hi There" splits into 3 and 5. Data shorter than 3 bytes
    // would make this unsigned length wrap, so new cases must not be shorter.
    h.update(data.data() + 3, data.size() - 3);
    EXPECT_EQ(hex(h.final()), c.expected);
    // Copied after final, so the copy takes over the key but no leftover data.
    HMAC copy(h);
    copy.update(data);
    EXPECT_EQ(hex(copy.final()), c.expected);
  }
}

TEST(Hmac, ResetAndRefusedChoices) {
  HMAC h(HASH_MD5, "Jefe", 4);
  ASSERT_TRUE(h.valid());
  h.update("garbage", 7);
  // Discards the data but keeps the key; the known answer below would fail if either went wrong.
  h.reset();
  h.update("what do ya want for nothing?", 28);
  EXPECT_EQ(hex(h.final()), "750c783e6ab0b503eaa86e310a5db738");
  HMAC bad;
  // The paired digest is a legal choice for plain hashing but not for HMAC. After the refusals the
  // object stays invalid and final returns nothing.
  EXPECT_FALSE(bad.setKey(HASH_MD5_SHA1, "k", 1));
  EXPECT_FALSE(bad.setKey(HASH_NONE, "k", 1));
  EXPECT_FALSE(bad.valid());
  EXPECT_TRUE(bad.final().empty());
  // An empty key is a legal HMAC key (RFC 2104 pads it with zeros).
  HMAC empty(HASH_SHA256, nullptr, 0);
  ASSERT_TRUE(empty.valid());
  // No update is made, so this is the HMAC of an empty message under an empty key. A null key
  // pointer with length 0 still leaves the object valid.
  EXPECT_EQ(hex(empty.final()), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
