// The v3 keys and ciphers: RFC 3414 A.3 key vectors, signatures that check
// exactly 12 bytes, and both privacy protocols there and back.
#include <gtest/gtest.h>

#include <string>

#include "services/snmp/usm.h"

namespace {

std::string bytes(const vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

std::string hexOf(const string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < s.size(); ++i) {
    out += d[(unsigned char)s[i] >> 4];
    out += d[(unsigned char)s[i] & 15];
  }
  return out;
}

TEST(Usm, Rfc3414KeyVectors) {
  const string engine("\0\0\0\0\0\0\0\0\0\0\0\x02", 12);
  string ku = usm::passwordToKey(string("maplesyrup"), usm::AUTH_MD5);
  EXPECT_EQ(hexOf(ku), "9faf3283884e92834ebc9847d8edd963");
  EXPECT_EQ(hexOf(usm::localizeKey(ku, engine, usm::AUTH_MD5)), "526f5eed9fcce26f8964c2930787d82b");
  ku = usm::passwordToKey(string("maplesyrup"), usm::AUTH_SHA);
  EXPECT_EQ(hexOf(ku), "9fb5cc0381497b3793528939ff788d5d79145211");
  EXPECT_EQ(hexOf(usm::localizeKey(ku, engine, usm::AUTH_SHA)), "6695febc9288e36282235fc7151f128497b38f3f");
  EXPECT_TRUE(usm::passwordToKey(string(), usm::AUTH_MD5).empty());
}

TEST(Usm, SignAndVerify) {
  string key = usm::localizeKey(usm::passwordToKey(string("authpassword"), usm::AUTH_SHA), string("engine"), usm::AUTH_SHA);
  vector<unsigned char> msg;
  for (unsigned i = 0; i < 100; ++i) msg.push_back((unsigned char)i);
  unsigned char mac[12];
  ASSERT_TRUE(usm::sign(key, usm::AUTH_SHA, msg, 40, mac));
  EXPECT_FALSE(usm::verify(key, usm::AUTH_SHA, msg, 40));
  memcpy(msg.data() + 40, mac, 12);
  EXPECT_TRUE(usm::verify(key, usm::AUTH_SHA, msg, 40));
  // Any other byte of the message breaks it; so does the other digest.
  msg[99] ^= 1;
  EXPECT_FALSE(usm::verify(key, usm::AUTH_SHA, msg, 40));
  msg[99] ^= 1;
  EXPECT_FALSE(usm::verify(key, usm::AUTH_MD5, msg, 40));
  // Parameters that run past the end are no signature.
  EXPECT_FALSE(usm::verify(key, usm::AUTH_SHA, msg, 90));
  EXPECT_FALSE(usm::verify(string(), usm::AUTH_SHA, msg, 40));
}

TEST(Usm, PrivacyThereAndBack) {
  string key = usm::localizeKey(usm::passwordToKey(string("privpassword"), usm::AUTH_MD5), string("engine"), usm::AUTH_MD5);
  vector<unsigned char> plain;
  for (unsigned i = 0; i < 48; ++i) plain.push_back((unsigned char)(i * 7));
  for (unsigned proto : {usm::PRIV_DES, usm::PRIV_AES}) {
    string salt = usm::makeSalt(proto, 7);
    ASSERT_EQ(salt.size(), 8u);
    if (proto == usm::PRIV_DES) {
      EXPECT_EQ(salt[3], '\x07');  // engine boots first
    }
    vector<unsigned char> enc, back;
    ASSERT_TRUE(usm::crypt(true, proto, key, 7, 99, salt, plain, enc));
    EXPECT_NE(bytes(enc), bytes(plain));
    ASSERT_TRUE(usm::crypt(false, proto, key, 7, 99, salt, enc, back));
    EXPECT_EQ(bytes(back), bytes(plain));
    // Another salt, or for AES another engine time, gives other bytes.
    ASSERT_TRUE(usm::crypt(false, proto, key, 7, proto == usm::PRIV_AES ? 100 : 99, usm::makeSalt(proto, 7), enc, back));
    EXPECT_NE(bytes(back), bytes(plain));
    // A salt of 7 bytes or a short key fail.
    EXPECT_FALSE(usm::crypt(false, proto, key, 7, 99, salt.substr(0, 7), enc, back));
    EXPECT_FALSE(usm::crypt(false, proto, key.substr(0, 15), 7, 99, salt, enc, back));
  }
  // DES takes whole blocks only.
  vector<unsigned char> odd(plain.begin(), plain.begin() + 13), out;
  EXPECT_FALSE(usm::crypt(false, usm::PRIV_DES, key, 7, 99, usm::makeSalt(usm::PRIV_DES, 7), odd, out));
}

}  // namespace
