// Known-answer tests for the ciphers: NIST SP 800-38A (AES ECB/CBC/CFB-128),
// test cases 4 and 16 of the original GCM paper (McGrew and Viega), the
// classic FIPS 81 DES example, RFC 6229 for RC4, and 3DES against the openssl
// command.
#include <gtest/gtest.h>

#include <string>

#include "platform/qcrypt/cipher.h"
#include "platform/qcrypt/tests/test_util.h"

using namespace qcrypt;
using qcrypt_test::bytes;
using qcrypt_test::hex;
using qcrypt_test::unhex;

namespace {

// Four 16-byte blocks written as lower-case hex. Results are turned back into hex and compared as
// text, so an upper-case digit here would fail a correct cipher.
const char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// The same vector starts both the CBC and the CFB calls. One iv buffer is reused for all of them,
// so the expected values hold only if no call changes it.
const char kNistIv[] = "000102030405060708090a0b0c0d0e0f";

// Hex strings for one key; both results are for kNistPlain under kNistIv. The key's decoded length
// selects the class through makeAes.
struct AesCase {
  const char* key;
  const char* cbc;
  const char* cfb;
};

const AesCase kAesCases[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
};

// The caller owns the result and deletes it through the AES base pointer, which therefore needs a
// virtual destructor. A length other than 16 gives AES256, so a 24-byte key added to the table
// would not get a class of its own.
AES* makeAes(size_t keyLen) {
  if (keyLen == 16) return new AES128;
  return new AES256;
}

TEST(Aes, CbcAndCfbKnownAnswers) {
  vector<unsigned char> plain = unhex(kNistPlain), iv = unhex(kNistIv);
  for (const AesCase& c : kAesCases) {
    // Both keys run through the same lines, so the key is attached to failure messages to tell the
    // cases apart.
    SCOPED_TRACE(c.key);
    vector<unsigned char> key = unhex(c.key);
    std::unique_ptr<AES> aes(makeAes(key.size()));
    ASSERT_TRUE(aes->setKey(key.data(), key.size()));
    vector<unsigned char> out = plain;
    // Input and output are the same buffer, so each ciphertext block must be kept for chaining
    // while the text is overwritten. The source stays intact in plain, which the later steps start
    // from again.
    ASSERT_TRUE(aes->cbcEncrypt(iv.data(), out.data(), out.data(), out.size()));  // in place
    EXPECT_EQ(hex(out), c.cbc);
    ASSERT_TRUE(aes->cbcDecrypt(iv.data(), out.data(), out.data(), out.size()));
    EXPECT_EQ(hex(out), kNistPlain);
    // The generic CBC routine over single blocks gives the same result.
    vector<unsigned char> generic = plain;
    // The qualified name turns off virtual dispatch: the base class routine runs even where AES
    // supplies its own. Both paths must agree on the same known answer.
    ASSERT_TRUE(aes->BlockCipher::cbcEncrypt(iv.data(), generic.data(), generic.data(), generic.size()));
    EXPECT_EQ(hex(generic), c.cbc);
    ASSERT_TRUE(aes->BlockCipher::cbcDecrypt(iv.data(), generic.data(), generic.data(), generic.size()));
    EXPECT_EQ(hex(generic), kNistPlain);
    // CFB-128 of the full text, then of a length that is no block multiple.
    ASSERT_TRUE(aes->cfbEncrypt(iv.data(), plain.data(), out.data(), plain.size()));
    // The buffer now holds the CFB ciphertext, which is the input of the partial decryption below.
    EXPECT_EQ(hex(out), c.cfb);
    vector<unsigned char> part;
    part.resize(21);
    // 21 bytes are one full block and 5 bytes of the next. CFB only XORs the text with encrypted
    // feedback, so a prefix decrypts without the rest and needs no padding; 21 bytes compare as 42
    // hex digits.
    ASSERT_TRUE(aes->cfbDecrypt(iv.data(), out.data(), part.data(), 21));
    EXPECT_EQ(hex(part), std::string(kNistPlain).substr(0, 42));
  }
}

TEST(Aes, SingleBlockAndRefusals) {
  AES128 aes;
  vector<unsigned char> key = unhex("2b7e151628aed2a6abf7158809cf4f3c"), in = unhex(kNistPlain), out;
  out.resize(16);
  uint8_t iv[16] = {0};
  // This has to run before the successful setKey below. The length of 16 is valid, so the missing
  // key is the only reason for the refusal.
  EXPECT_FALSE(aes.cbcEncrypt(iv, in.data(), out.data(), 16));  // no key yet
  EXPECT_FALSE(aes.setKey(key.data(), 32));                      // AES-128 wants 16 bytes
  ASSERT_TRUE(aes.setKey(key.data(), 16));
  // One block with no chaining, so the answer is the ECB value and differs from the first CBC
  // block of the same key and text. Only the first 16 of the 64 input bytes are used.
  aes.encryptBlock(in.data(), out.data());
  EXPECT_EQ(hex(out), "3ad77bb40d7a3660a89ecaf32466ef97");
  aes.decryptBlock(out.data(), out.data());
  EXPECT_EQ(hex(out), std::string(kNistPlain).substr(0, 32));
  // The key is set by now, so the refusal comes from the length alone: 15 is one byte short of a
  // block.
  EXPECT_FALSE(aes.cbcEncrypt(iv, in.data(), out.data(), 15));  // not a block multiple
  EXPECT_EQ(aes.blockSize(), 16u);
}

// The tag is kept apart from the ciphertext so that it can be checked alone; encrypt writes the
// two one after the other.
struct GcmCase {
  const char* key;
  const char* cipher;
  const char* tag;
};

TEST(Gcm, KnownAnswersAndTagChecks) {
  // 60 bytes, which is three full blocks and 12 more, so the last counter block is used only in
  // part. The 20 bytes of additional data are no block multiple either.
  const char* plain =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39";
  vector<unsigned char> p = unhex(plain), ad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
                        nonce = unhex("cafebabefacedbaddecaf888");
  const GcmCase cases[] = {
      {"feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
       "3d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const GcmCase& c : cases) {
    SCOPED_TRACE(c.key);
    vector<unsigned char> key = unhex(c.key);
    GCMCipher gcm;
    ASSERT_TRUE(gcm.setKey(key.data(), key.size()));
    vector<unsigned char> out;
    // Room for the 16-byte tag behind the ciphertext: 60 + 16 = 76, which is also the value
    // encrypt returns.
    out.resize(p.size() + 16);
    ASSERT_EQ(gcm.encrypt(nonce.data(), 12, ad.data(), ad.size(), p.data(), p.size(), out.data()), int(p.size() + 16));
    EXPECT_EQ(hex(out), std::string(c.cipher) + c.tag);
    // The same key object serves many records.
    vector<unsigned char> back;
    back.resize(p.size());
    // The input length includes the tag, the return value does not: 76 bytes go in and 60 come
    // out.
    ASSERT_EQ(gcm.decrypt(nonce.data(), 12, ad.data(), ad.size(), out.data(), out.size(), back.data()), int(p.size()));
    EXPECT_EQ(hex(back), plain);
    // A flipped bit anywhere (ciphertext, tag, additional data) fails the tag.
    vector<unsigned char> bad = out;
    bad[3] ^= 1;
    EXPECT_EQ(gcm.decrypt(nonce.data(), 12, ad.data(), ad.size(), bad.data(), bad.size(), back.data()), -1);
    // The buffer still held the correct plaintext from the successful call, so 120 zero digits
    // show that the failed call wiped it.
    EXPECT_EQ(hex(back), std::string(p.size() * 2, '0'));  // no unauthenticated plaintext left behind
    // Starting again from the good record leaves the tag's last byte as the only difference, so
    // this failure is independent of the previous one.
    bad = out;
    bad.back() ^= 0x80;
    EXPECT_EQ(gcm.decrypt(nonce.data(), 12, ad.data(), ad.size(), bad.data(), bad.size(), back.data()), -1);
    vector<unsigned char> badAd = ad;
    badAd[0] ^= 1;
    EXPECT_EQ(gcm.decrypt(nonce.data(), 12, badAd.data(), badAd.size(), out.data(), out.size(), back.data()), -1);
    // 15 bytes cannot hold the 16-byte tag, so the call must fail before a ciphertext length of 15
    // - 16 is ever used.
    EXPECT_EQ(gcm.decrypt(nonce.data(), 12, ad.data(), ad.size(), out.data(), 15, back.data()), -1);  // shorter than a tag
    // Decryption in place.
    ASSERT_EQ(gcm.decrypt(nonce.data(), 12, ad.data(), ad.size(), out.data(), out.size(), out.data()), int(p.size()));
    // The plaintext now fills the first 60 bytes, with 16 more behind it where the tag was; these
    // are cut off before comparing. This step overwrites the record, so checks that need it must
    // come earlier.
    out.resize(p.size());
    EXPECT_EQ(hex(out), plain);
  }
  AES128 aes;
  vector<unsigned char> k = unhex("feffe9928665731c6d6a8f9467308308");
  aes.setKey(k.data(), 16);
  // Built from a cipher that already has its key, without a setKey of its own. It must yield the
  // same tag as the 16-byte key in the table.
  GCMCipher fromAes(aes);
  vector<unsigned char> out;
  out.resize(p.size() + 16);
  ASSERT_GT(fromAes.encrypt(nonce.data(), 12, ad.data(), ad.size(), p.data(), p.size(), out.data()), 0);
  // The last 32 hex digits are the 16 tag bytes, here digits 120 to 151 of 152.
  EXPECT_EQ(hex(out).substr(hex(out).size() - 32), "5bc94fbc3221a5db94fae95ae7121a47");
  GCMCipher unkeyed;
  EXPECT_FALSE(unkeyed.setKey(k.data(), 24));
  // A refused setKey leaves the object without a key, and encrypt then reports -1 instead of a
  // length.
  EXPECT_EQ(unkeyed.encrypt(nonce.data(), 12, ad.data(), ad.size(), p.data(), p.size(), out.data()), -1);
}

TEST(Des, Fips81Examples) {
  DES des;
  vector<unsigned char> key = unhex("0123456789abcdef"), iv = unhex("1234567890abcdef");
  EXPECT_FALSE(des.setKey(key.data(), 7));
  ASSERT_TRUE(des.setKey(key.data(), 8));
  // The text is 24 characters, exactly three DES blocks, so CBC needs no padding.
  vector<unsigned char> text = bytes("Now is the time for all "), out;
  out.resize(8);
  des.encryptBlock(text.data(), out.data());
  EXPECT_EQ(hex(out), "3fa40e8a984d4815");
  des.decryptBlock(out.data(), out.data());
  EXPECT_EQ(hex(out), hex(bytes("Now is t")));
  out = text;
  ASSERT_TRUE(des.cbcEncrypt(iv.data(), out.data(), out.data(), out.size()));
  EXPECT_EQ(hex(out), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
  ASSERT_TRUE(des.cbcDecrypt(iv.data(), out.data(), out.data(), out.size()));
  EXPECT_EQ(hex(out), hex(text));
  // 12 bytes are one and a half blocks; the key is valid, so only the length is at fault.
  EXPECT_FALSE(des.cbcEncrypt(iv.data(), text.data(), out.data(), 12));
  // The generic routine agrees with the library's DES CBC.
  out = text;
  ASSERT_TRUE(des.BlockCipher::cbcEncrypt(iv.data(), out.data(), out.data(), out.size()));
  EXPECT_EQ(hex(out), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
}

TEST(Des3, MatchesSingleDesWithEqualKeysAndTheOpensslCommand) {
  vector<unsigned char> k1 = unhex("0123456789abcdef"), iv = unhex("1234567890abcdef");
  // With three equal keys, the inner decryption undoes the first encryption and a single DES
  // encryption remains. The expected value is therefore the one from the single DES test.
  vector<unsigned char> k3 = k1;
  k3.insert(k3.end(), k1.begin(), k1.end());
  k3.insert(k3.end(), k1.begin(), k1.end());
  DES3 ede;
  EXPECT_FALSE(ede.setKey(k3.data(), 16));
  ASSERT_TRUE(ede.setKey(k3.data(), 24));
  vector<unsigned char> text = bytes("Now is the time for all "), out = text;
  ASSERT_TRUE(ede.cbcEncrypt(iv.data(), out.data(), out.data(), out.size()));
  EXPECT_EQ(hex(out), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");

  // Three different 8-byte keys, so swapped or repeated key parts change the result, which the
  // equal keys above cannot show.
  vector<unsigned char> key = unhex("0123456789abcdeffedcba987654321089abcdef01234567");
  ASSERT_TRUE(ede.setKey(key.data(), 24));
  out = text;
  ASSERT_TRUE(ede.cbcEncrypt(iv.data(), out.data(), out.data(), out.size()));
  qcrypt_test::TempDir dir;
  dir.write("plain", text);
  // Without -nopad the command would append a full padding block to the 24 bytes and write 32,
  // which could not match.
  ASSERT_EQ(dir.run("openssl enc -des-ede3-cbc -nopad -K " + hex(key) + " -iv " + hex(iv) + " -in plain -out enc"), 0);
  EXPECT_EQ(hex(dir.read("enc")), hex(out));
  // Block form: E(k3, D(k2, E(k1, x))) and back.
  vector<unsigned char> block;
  block.resize(8);
  ede.encryptBlock(text.data(), block.data());
  // The key parts sit at offsets 0, 8 and 16. Doing the three steps by hand pins down the order of
  // the keys and that the middle step decrypts.
  DES d1, d2, d3;
  d1.setKey(key.data(), 8);
  d2.setKey(key.data() + 8, 8);
  d3.setKey(key.data() + 16, 8);
  vector<unsigned char> manual;
  manual.resize(8);
  d1.encryptBlock(text.data(), manual.data());
  d2.decryptBlock(manual.data(), manual.data());
  d3.encryptBlock(manual.data(), manual.data());
  EXPECT_EQ(hex(block), hex(manual));
  ede.decryptBlock(block.data(), block.data());
  EXPECT_EQ(hex(block), hex(bytes("Now is t")));
}

TEST(Rc4, KnownAnswersFromTheStartOfTheStream) {
  // RFC 6229, 40-bit key 0x0102030405, key stream offset 0 and 16.
  vector<unsigned char> zeros;
  // RC4 XORs its key stream with the input, so encrypting zeros exposes the stream itself. 32
  // bytes cover the two 16-byte pieces at offsets 0 and 16.
  zeros.resize(32);
  vector<unsigned char> key = unhex("0102030405"), out;
  out.resize(32);
  RC4 rc4;
  rc4.setKey(key);
  rc4.encrypt(zeros.data(), out.data(), 32);
  EXPECT_EQ(hex(out), "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
  // Decryption is the same operation from a fresh key set-up, in place.
  vector<unsigned char> text = bytes("Plaintext");
  RC4 a;
  a.setKey("Key", 3);
  a.encrypt(text.data(), text.data(), text.size());
  EXPECT_EQ(hex(text), "bbf316e8d940af0ad3");
  // The first call moved the stream on by 9 bytes. Without a new setKey the second would go on
  // from byte 9 and not restore the text.
  a.setKey("Key", 3);
  a.encrypt(text.data(), text.data(), text.size());
  EXPECT_EQ(hex(text), hex(bytes("Plaintext")));
  // A longer text against the openssl command (whose RC4 key is 16 bytes).
  vector<unsigned char> k20 = unhex("000102030405060708090a0b0c0d0e0f");
  vector<unsigned char> data = bytes("a private key in DER, or any other bytes at all");
  vector<unsigned char> enc;
  enc.resize(data.size());
  RC4 s;
  s.setKey(k20);
  s.encrypt(data.data(), enc.data(), data.size());
  qcrypt_test::TempDir dir;
  dir.write("plain", data);
  // OpenSSL 3 keeps RC4 in the legacy provider, and naming a provider stops the default one from
  // loading by itself, so both are named.
  ASSERT_EQ(dir.run("openssl enc -rc4 -provider legacy -provider default -K " + hex(k20) + " -in plain -out enc"), 0);
  EXPECT_EQ(hex(dir.read("enc")), hex(enc));
}

}  // namespace
