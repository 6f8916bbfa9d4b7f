// PRF, master secret, key block and Finished known answers. The expected
// values are the TLS 1.2 PRF test vectors for SHA-256 and SHA-384 and values
// computed with `openssl kdf ... TLS1-PRF` (MD5-SHA1, SHA256, SHA384).
#include <gtest/gtest.h>

#include "services/kestrad/include/qtls/key_material.h"
#include "services/kestrad/include/qtls/tls.h"
#include "services/kestrad/tests/record_util.h"

using namespace qtls;
using qtls_test::tohex;
using qtls_test::unhex;

namespace {

struct PrfCase {
  const char* name;
  int kind;  // 0 = TLS 1.0/1.1, else the TLS 1.2 hash
  const char* secret;
  const char* seed;
  const char* expected;
};

const PrfCase kPrfCases[] = {
    {"tls12-sha256", qcrypt::HASH_SHA256, "9bbe436ba940f017b17652849a71db35", "a0ba9f936cda311827a6f796ffd5198c",
     "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def17"
     "abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"},
    {"tls12-sha384", qcrypt::HASH_SHA384, "b80b733d6ceefcdc71566ea48e5567df", "cd665cf6a8447dd6ff8b27555edb7465",
     "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb400fed2700"
     "884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90fa0d31e2dec479e4f1a2"
     "6066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f"},
    // 48-byte secret: halves of 24 bytes.
    {"tls10-even", 0, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30",
     "a0ba9f936cda311827a6f796ffd5198c",
     "e9f41903c6878c32cd2e542b8e4fcb9f2e12e87671926cca92a139b091dcbc2481f82712461d9c8efc47fba41c9e665858aabe2f8e4e7ddc"
     "34ee0a3761ee037d"},
    // 47-byte secret: 24-byte halves sharing the middle byte.
    {"tls10-odd", 0, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "a0ba9f936cda311827a6f796ffd5198c",
     "e2473d14d71bcfd175d2f5b3085d5d7b9f5a4c775b76d0b6f0accd11e27161d40a34a625cf26fe68704c1abd3f8912214adea64b2dd80d4f"
     "bdb373909d0960a3"},
};

TEST(Prf, KnownAnswers) {
  for (const PrfCase& c : kPrfCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> secret = unhex(c.secret), seed = unhex(c.seed), want = unhex(c.expected);
    std::vector<uint8_t> got(want.size());
    std::unique_ptr<TlsPrf> prf;
    if (c.kind == 0)
      prf.reset(new Tls10Prf);
    else
      prf.reset(new Tls12Prf(qcrypt::HashID(c.kind)));
    ASSERT_TRUE(prf->prf(secret.data(), secret.size(), "test label", seed.data(), seed.size(), got.data(), got.size()));
    EXPECT_EQ(tohex(want.data(), want.size()), tohex(got.data(), got.size()));
    // A shorter output is a prefix of the longer one.
    std::vector<uint8_t> part(7);
    ASSERT_TRUE(prf->prf(secret.data(), secret.size(), "test label", seed.data(), seed.size(), part.data(), 7));
    EXPECT_EQ(tohex(want.data(), 7), tohex(part.data(), 7));
  }
}

// premaster 03 03 40..6d, client random 00..1f, server random 20..3f.
struct KeyBlockCase {
  uint16_t version;
  uint16_t suite;
  size_t length;
  const char* master;
  const char* keyBlock;
};

const KeyBlockCase kKeyBlockCases[] = {
    // TLS 1.0 AES128-SHA: 2 x (20 + 16 + 16)
    {0x0301, 0x002F, 104,
     "d952653cafc7030f57d2c5c72f68005fa149d43475e834e75d11c6214a7e7666d09870214f84567ee5d1f56536b2b5df",
     "85327485f85f79f37508cf33b42708485385c24a386f5154a27e82ad8aad3ac801a1e253f61fbe9b4457e90e09d2119b2599d735cc3741ba"
     "c71bb98db3b9d53ffb41807df57a0586dd828208b95983d1056ac2b4d6497e3bdf60a5eab49e8a4a826f3d0bd741ebc5"},
    // TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256: 2 x (16 + 4)
    {0x0303, 0xC02F, 40,
     "632a49039d6452a6657e0daeb9fce7388d487928caec8f01f1464ba55f43c2690f9d01d233f388b45bd4bcd3490f1786",
     "67a0dc9cefa039824353adb54e820c6105365fd6a466504a16e9bbe4f1fb7502e4daf5210ad11462"},
    // TLS 1.2 ECDHE-RSA-AES256-GCM-SHA384: P_SHA384, 2 x (32 + 4)
    {0x0303, 0xC030, 72,
     "50496bdf98d9477192620d5ee7f52e6afa468024e240491cf471a81ac75ca246a2ad8af2b53c385ac927643694135540",
     "e6f48fdd0553b9e54186448ca20df13c39f08399643a7eaae1ab39a50dfbb8ef7e41c7166c45d24495aab5fc34e2c1b3aabfc6d27beb2fdf"
     "4269551587e07fc988909f6a7e1077a9"},
};

TEST(KeyBlock, MasterSecretAndKeyBlockKnownAnswers) {
  for (const KeyBlockCase& c : kKeyBlockCases) {
    SCOPED_TRACE(c.suite);
    qtls_test::TestConnection conn(TlsConnection::CLIENT, qtls_test::makeConfig());
    ASSERT_TRUE(qtls_test::keyConnection(conn, c.version, c.suite));
    EXPECT_EQ(c.length, conn.keys.keyBlockLength());
    EXPECT_EQ(c.master, tohex(conn.masterSecret, 48));
    EXPECT_EQ(c.keyBlock, tohex(conn.keys.keyBlock.data(), conn.keys.keyBlock.size()));
  }
}

TEST(KeyBlock, LayoutAndSizes) {
  struct {
    uint16_t version, suite;
    size_t mac, enc, fixedIv, ivLen, explicitLen;
  } cases[] = {
      {0x0301, 0x002F, 20, 16, 16, 16, 0},  // TLS 1.0: IVs from the key block
      {0x0302, 0x0035, 20, 32, 0, 16, 16},  // TLS 1.1: explicit IV
      {0x0303, 0x000A, 20, 24, 0, 8, 8},    // 3DES
      {0x0301, 0x000A, 20, 24, 8, 8, 0},
      {0x0303, 0x003C, 32, 16, 0, 16, 16},  // SHA-256 MAC
      {0x0303, 0xC028, 48, 32, 0, 16, 16},  // SHA-384 MAC
      {0x0303, 0x009D, 0, 32, 4, 12, 8},    // GCM
      {0xfefd, 0xC02B, 0, 16, 4, 12, 8},
      {0xfeff, 0x002F, 20, 16, 0, 16, 16},  // DTLS 1.0 has explicit IVs
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.suite);
    KeyMaterial km;
    ASSERT_TRUE(km.init(false, c.version, findCipherSuite(c.suite)));
    EXPECT_EQ(c.mac, km.macKeyLength);
    EXPECT_EQ(c.enc, km.encKeyLength);
    EXPECT_EQ(c.fixedIv, km.fixedIvLength);
    EXPECT_EQ(c.ivLen, km.ivLength);
    EXPECT_EQ(c.explicitLen, km.explicitLength);
    km.keyBlock.resize(km.keyBlockLength());
    // client MAC, server MAC, client key, server key, client IV, server IV
    EXPECT_EQ(km.keyBlock.data() + c.mac, km.serverMacKey());
    EXPECT_EQ(km.keyBlock.data() + 2 * c.mac + c.enc, km.serverKey());
    EXPECT_EQ(km.keyBlock.data() + 2 * (c.mac + c.enc) + c.fixedIv, km.serverIv());
    EXPECT_EQ(km.clientKey(), km.writeKey());
    km.server = true;
    EXPECT_EQ(km.serverKey(), km.writeKey());
    EXPECT_EQ(km.clientMacKey(), km.readMacKey());
  }
  KeyMaterial km;
  EXPECT_FALSE(km.init(false, 0x0301, findCipherSuite(0xC02F)));  // GCM below TLS 1.2
  EXPECT_FALSE(km.init(false, 0xfeff, findCipherSuite(0x009E)));
  EXPECT_FALSE(km.init(false, 0x0303, findCipherSuite(0xC031)));  // unknown suite
}

TEST(Transcript, KindsBufferingAndFinished) {
  EXPECT_EQ(HandshakeBuffer::MD5_SHA1, HandshakeBuffer::kindFor(0x0302, findCipherSuite(0xC030)));
  EXPECT_EQ(HandshakeBuffer::SHA256, HandshakeBuffer::kindFor(0x0303, findCipherSuite(0x002F)));
  EXPECT_EQ(HandshakeBuffer::SHA384, HandshakeBuffer::kindFor(0xfefd, findCipherSuite(0xC030)));

  // The hash over the buffer and after stopBuffering agree, and the running
  // hash is not disturbed by taking a copy.
  HandshakeBuffer hb;
  hb.setKind(HandshakeBuffer::SHA256);
  hb.add((const uint8_t*)"a", 1);
  EXPECT_EQ(32u, hb.currentHash().size());
  hb.stopBuffering();
  EXPECT_TRUE(hb.raw().empty());
  hb.add((const uint8_t*)"bc", 2);
  vector<unsigned char> h1 = hb.currentHash();
  vector<unsigned char> h2 = hb.currentHash();
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", tohex(h1.data(), h1.size()));
  EXPECT_EQ(tohex(h1.data(), h1.size()), tohex(h2.data(), h2.size()));

  HandshakeBuffer md;
  md.add((const uint8_t*)"abc", 3);
  EXPECT_EQ(36u, md.currentHash().size());

  // Finished over SHA-256("abc") with the SHA-256 master secret above.
  qtls_test::TestConnection conn(TlsConnection::CLIENT, qtls_test::makeConfig());
  ASSERT_TRUE(qtls_test::keyConnection(conn, 0x0303, 0xC02F));
  conn.transcript.setKind(HandshakeBuffer::SHA256);
  conn.transcript.add((const uint8_t*)"abc", 3);
  uint8_t fin[12];
  ASSERT_TRUE(conn.finishedVerifyData("client finished", fin));
  EXPECT_EQ("39e551aeeb8b0d809d182543", tohex(fin, 12));
}

}  // namespace
