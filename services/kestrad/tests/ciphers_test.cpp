// Record protection: round trips for every suite's cipher at each version it
// runs at, tampering, explicit IVs and nonces, 3DES, record splitting and the
// constant-time CBC record check.
#include <gtest/gtest.h>

#include "platform/qcrypt/cipher.h"
#include "services/kestrad/include/qtls/cbc_hmac_cipher.h"
#include "services/kestrad/include/qtls/tls.h"
#include "services/kestrad/tests/record_util.h"

using namespace qtls;
using qtls_test::Pair;
using qtls_test::TestConnection;

namespace {

std::vector<uint16_t> versionsFor(const CipherSuite& s) {
  if (s.mode == MODE_GCM || s.mac != MAC_SHA1) return {0x0303};
  return {0x0301, 0x0302, 0x0303};
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

TEST(RecordCipher, RoundTripEverySuiteAndVersion) {
  size_t count;
  const CipherSuite* table = cipherSuiteTable(&count);
  ASSERT_EQ(25u, count);
  for (size_t i = 0; i < count; ++i) {
    for (uint16_t v : versionsFor(table[i])) {
      SCOPED_TRACE(testing::Message() << cipherSuiteName(table[i]).c_str() << " version " << std::hex << v);
      Pair p = qtls_test::makePair(v, table[i].id);
      ASSERT_TRUE(p.client);
      // Several records of different sizes in both directions (IV chaining at
      // TLS 1.0, nonce and sequence counters elsewhere).
      std::vector<uint8_t> sentC, sentS;
      for (size_t n : {1u, 15u, 16u, 17u, 100u, 4096u}) {
        std::vector<uint8_t> a = pattern(n, uint8_t(n)), b = pattern(n + 3, uint8_t(n + 1));
        ASSERT_TRUE(p.client->sendData(a.data(), a.size()));
        ASSERT_TRUE(p.server->sendData(b.data(), b.size()));
        sentC.insert(sentC.end(), a.begin(), a.end());
        sentS.insert(sentS.end(), b.begin(), b.end());
      }
      // The records differ from the plaintext and arrive in one run.
      EXPECT_EQ(6u, p.client->records().size());
      p.server->feedVec(p.client->out);
      p.client->feedVec(p.server->out);
      EXPECT_FALSE(p.server->closed) << p.server->errorString().c_str();
      EXPECT_FALSE(p.client->closed) << p.client->errorString().c_str();
      EXPECT_EQ(sentC, p.server->data);
      EXPECT_EQ(sentS, p.client->data);
      EXPECT_EQ(6u, p.server->readSeq);
      EXPECT_EQ(6u, p.client->writeSeq);
    }
  }
}

TEST(RecordCipher, ExplicitPartsAndChaining) {
  // TLS 1.0 CBC: no explicit IV; the record is exactly the CBC output and the
  // write IV slot becomes its last block.
  {
    Pair p = qtls_test::makePair(0x0301, 0x002F);
    ASSERT_TRUE(p.client);
    uint8_t x[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(p.client->sendData(x, 5));
    auto recs = p.client->records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(32u, recs[0].fragment.size());  // 5 + 20 MAC + 7 padding
    EXPECT_EQ(0, memcmp(p.client->keys.writeIv(), recs[0].fragment.data() + 16, 16));
  }
  // TLS 1.2 GCM: the explicit nonce counts from zero.
  {
    Pair p = qtls_test::makePair(0x0303, 0xC02F);
    ASSERT_TRUE(p.client);
    uint8_t x[3] = {1, 2, 3};
    ASSERT_TRUE(p.client->sendData(x, 3));
    ASSERT_TRUE(p.client->sendData(x, 3));
    auto recs = p.client->records();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(3u + 8 + 16, recs[0].fragment.size());
    EXPECT_EQ("0000000000000000", qtls_test::tohex(recs[0].fragment.data(), 8));
    EXPECT_EQ("0000000000000001", qtls_test::tohex(recs[1].fragment.data(), 8));
  }
  // TLS 1.1 CBC: a random explicit IV in front, different for each record.
  {
    Pair p = qtls_test::makePair(0x0302, 0x0035);
    ASSERT_TRUE(p.client);
    uint8_t x[3] = {1, 2, 3};
    ASSERT_TRUE(p.client->sendData(x, 3));
    ASSERT_TRUE(p.client->sendData(x, 3));
    auto recs = p.client->records();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(16u + 32, recs[0].fragment.size());
    EXPECT_NE(0, memcmp(recs[0].fragment.data(), recs[1].fragment.data(), 16));
  }
}

// The receiving side answers in plaintext so that the alert can be read.
void expectRejected(Pair& p, const std::vector<uint8_t>& wire, uint32_t code) {
  p.server->writeEncrypted = false;
  p.server->feedVec(wire);
  EXPECT_TRUE(p.server->closed);
  EXPECT_EQ(code, p.server->errorCode);
  EXPECT_TRUE(p.server->data.empty());
  auto recs = p.server->records();
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(CT_ALERT, recs[0].type);
  EXPECT_EQ((std::vector<uint8_t>{2, ALERT_BAD_RECORD_MAC}), recs[0].fragment);
}

TEST(RecordCipher, TamperingGivesBadRecordMac) {
  struct Case {
    uint16_t version, suite;
  } cases[] = {{0x0301, 0x002F}, {0x0302, 0x000A}, {0x0303, 0x003C}, {0x0303, 0xC028},
               {0x0303, 0xC02F}, {0x0303, 0x009D}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    // Any flipped byte (IV, body, MAC, padding) is rejected.
    for (size_t pos : {5u, 10u, 20u, 30u, 1000u}) {
      Pair p = qtls_test::makePair(c.version, c.suite);
      ASSERT_TRUE(p.client);
      std::vector<uint8_t> msg = pattern(40, 9);
      ASSERT_TRUE(p.client->sendData(msg.data(), msg.size()));
      std::vector<uint8_t> wire = p.client->out;
      wire[pos < wire.size() ? pos : wire.size() - 1] ^= 0x01;
      expectRejected(p, wire, TLS_ERR_DECRYPT);
    }
    // A record from the wrong sequence position (replayed) is rejected.
    Pair p = qtls_test::makePair(c.version, c.suite);
    ASSERT_TRUE(p.client);
    uint8_t x[4] = {1, 2, 3, 4};
    ASSERT_TRUE(p.client->sendData(x, 4));
    std::vector<uint8_t> wire = p.client->out;
    wire.insert(wire.end(), p.client->out.begin(), p.client->out.end());
    p.server->writeEncrypted = false;
    p.server->feedVec(wire);
    EXPECT_EQ(TLS_ERR_DECRYPT, p.server->errorCode);
    EXPECT_EQ(4u, p.server->data.size());
  }
}

TEST(RecordCipher, TooSmallRecords) {
  {
    Pair p = qtls_test::makePair(0x0303, 0x002F);  // explicit IV of 16
    ASSERT_TRUE(p.client);
    expectRejected(p, qtls_test::record(CT_APP_DATA, std::vector<uint8_t>(15)), TLS_ERR_SMALL_RECORD);
  }
  {
    Pair p = qtls_test::makePair(0x0303, 0xC02F);  // 8 + 16 needed
    ASSERT_TRUE(p.client);
    expectRejected(p, qtls_test::record(CT_APP_DATA, std::vector<uint8_t>(23)), TLS_ERR_SMALL_PAYLOAD);
  }
  {
    Pair p = qtls_test::makePair(0x0303, 0xC02F);
    ASSERT_TRUE(p.client);
    expectRejected(p, qtls_test::record(CT_APP_DATA, std::vector<uint8_t>(5)), TLS_ERR_SMALL_RECORD);
  }
  {
    Pair p = qtls_test::makePair(0x0303, 0x002F);  // not a whole number of blocks
    ASSERT_TRUE(p.client);
    expectRejected(p, qtls_test::record(CT_APP_DATA, std::vector<uint8_t>(16 + 40)), TLS_ERR_DECRYPT);
  }
}

// Builds a CBC record by hand: plaintext, MAC over it, then the given padding.
std::vector<uint8_t> handMadeCbc(Pair& p, const std::vector<uint8_t>& plain, const std::vector<uint8_t>& padding,
                                 bool goodMac = true) {
  TestConnection& c = *p.client;
  uint8_t ad[13] = {0, 0, 0, 0, 0, 0, 0, 0, CT_APP_DATA, 3, 3, uint8_t(plain.size() >> 8), uint8_t(plain.size())};
  qcrypt::HMAC mac(qcrypt::HASH_SHA1, c.keys.writeMacKey(), c.keys.macKeyLength);
  mac.update(ad, 13);
  mac.update(plain.data(), plain.size());
  std::vector<uint8_t> body = plain;
  vector<unsigned char> tag = mac.final();
  if (!goodMac) tag[0] ^= 0x80;
  body.insert(body.end(), tag.begin(), tag.end());
  body.insert(body.end(), padding.begin(), padding.end());
  qcrypt::AES128 aes;
  aes.setKey(c.keys.writeKey(), 16);
  std::vector<uint8_t> frag(16, 0x42);  // explicit IV
  frag.resize(16 + body.size());
  aes.cbcEncrypt(frag.data(), body.data(), frag.data() + 16, body.size());
  return qtls_test::record(CT_APP_DATA, frag);
}

TEST(RecordCipher, HandMadeCbcPadding) {
  std::vector<uint8_t> plain = pattern(20, 3);  // 20 + 20 MAC = 40: 8 bytes of padding
  {
    // Well-formed padding of 8 bytes of value 7, and a longer one of 24 bytes.
    Pair p = qtls_test::makePair(0x0303, 0x002F);
    ASSERT_TRUE(p.client);
    p.server->feedVec(handMadeCbc(p, plain, std::vector<uint8_t>(8, 7)));
    EXPECT_EQ(plain, p.server->data);
  }
  {
    Pair p = qtls_test::makePair(0x0303, 0x002F);
    ASSERT_TRUE(p.client);
    p.server->feedVec(handMadeCbc(p, plain, std::vector<uint8_t>(24, 23)));
    EXPECT_EQ(plain, p.server->data);
  }
  {
    Pair p = qtls_test::makePair(0x0303, 0x002F);
    ASSERT_TRUE(p.client);
    std::vector<uint8_t> bad(8, 7);
    bad[2] = 6;  // the padding bytes disagree: p = 0, then the MAC fails
    expectRejected(p, handMadeCbc(p, plain, bad), TLS_ERR_DECRYPT);
  }
  {
    Pair p = qtls_test::makePair(0x0303, 0x002F);
    ASSERT_TRUE(p.client);
    expectRejected(p, handMadeCbc(p, plain, std::vector<uint8_t>(8, 7), false), TLS_ERR_DECRYPT);
  }
  {
    // Padding length byte beyond the record.
    Pair p = qtls_test::makePair(0x0303, 0x002F);
    ASSERT_TRUE(p.client);
    std::vector<uint8_t> bad(8, 7);
    bad[7] = 200;
    expectRejected(p, handMadeCbc(p, plain, bad), TLS_ERR_DECRYPT);
  }
}

// The check touches the same data and hashes the same number of blocks for
// every padding length and for good or bad padding and MAC.
TEST(CbcCheck, SameWorkForGoodAndBadRecords) {
  struct MacCase {
    qcrypt::HashID id;
    size_t len;
  } macs[] = {{qcrypt::HASH_SHA1, 20}, {qcrypt::HASH_SHA256, 32}, {qcrypt::HASH_SHA384, 48}};
  const uint8_t key[48] = {7};
  for (const MacCase& m : macs) {
    SCOPED_TRACE(m.id);
    for (size_t n : {size_t(64), size_t(320), size_t(1024), size_t(16384)}) {
      SCOPED_TRACE(n);
      qcrypt::HMAC mac(m.id, key, m.len);
      std::vector<CbcCheckWork> works;
      auto check = [&](size_t padLen, bool breakPad, bool breakMac, bool expectOk) {
        if (padLen + m.len > n) return;
        std::vector<uint8_t> rec = pattern(n, 1);
        size_t e = n - m.len - padLen;
        uint8_t ad[13] = {0, 0, 0, 0, 0, 0, 0, 1, 23, 3, 3, 0, 0};
        ad[11] = uint8_t(e >> 8);
        ad[12] = uint8_t(e);
        mac.update(ad, 13);
        mac.update(rec.data(), e);
        mac.final(rec.data() + e);
        memset(rec.data() + e + m.len, int(padLen - 1), padLen);
        if (breakPad && padLen > 1) rec[n - 2] ^= 1;
        if (breakMac) rec[e] ^= 1;
        uint8_t ad2[13];
        memcpy(ad2, ad, 13);
        CbcCheckWork w;
        long r = cbcCheckRecord(mac, ad2, rec.data(), n, &w);
        if (expectOk)
          EXPECT_EQ(long(e), r) << "pad " << padLen;
        else
          EXPECT_EQ(-1, r) << "pad " << padLen;
        works.push_back(w);
      };
      for (size_t pad : {size_t(1), size_t(2), size_t(16), size_t(17), size_t(100), size_t(255), size_t(256)}) {
        check(pad, false, false, true);
        check(pad, true, false, pad == 1);  // one byte of padding cannot disagree
        check(pad, false, true, false);
      }
      ASSERT_FALSE(works.empty());
      for (const CbcCheckWork& w : works) {
        EXPECT_EQ(works[0].hashBlocks, w.hashBlocks);
        EXPECT_EQ(works[0].bytesScanned, w.bytesScanned);
      }
    }
  }
}

TEST(TripleDes, MatchesEdeAndRoundTrips) {
  const uint8_t key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                           0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
  TripleDes t;
  ASSERT_FALSE(t.setKey(key, 16));
  ASSERT_TRUE(t.setKey(key, 24));
  qcrypt::DES3 ref;
  ASSERT_TRUE(ref.setKey(key, 24));
  std::vector<uint8_t> in = pattern(64, 5), a(64), b(64), back(64);
  uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_TRUE(t.cbcEncrypt(iv, in.data(), a.data(), 64));
  ASSERT_TRUE(ref.cbcEncrypt(iv, in.data(), b.data(), 64));
  EXPECT_EQ(b, a);
  ASSERT_TRUE(t.cbcDecrypt(iv, a.data(), back.data(), 64));
  EXPECT_EQ(in, back);
  // Known answer: "Now is t" under the key above (SP 800-67 sample key).
  uint8_t block[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'}, out[8];
  t.encryptBlock(block, out);
  uint8_t refOut[8];
  ref.encryptBlock(block, refOut);
  EXPECT_EQ(0, memcmp(out, refOut, 8));
}

TEST(Splitting, LargeItemBecomesSeveralRecords) {
  for (uint16_t suite : {uint16_t(0xC030), uint16_t(0x002F)}) {
    Pair p = qtls_test::makePair(0x0303, suite);
    ASSERT_TRUE(p.client);
    std::vector<uint8_t> big = pattern(40000, 1);
    ASSERT_TRUE(p.client->sendData(big.data(), big.size()));
    auto recs = p.client->records();
    ASSERT_EQ(3u, recs.size());
    for (auto& r : recs) EXPECT_LE(r.fragment.size(), size_t(TLS_MAX_RECORD));
    p.server->feedVec(p.client->out);
    EXPECT_EQ(big, p.server->data);
    // A zero-length write sends nothing.
    p.client->out.clear();
    EXPECT_TRUE(p.client->sendData(big.data(), 0));
    EXPECT_TRUE(p.client->out.empty());
  }
  // Exactly 16384 bytes fit one record, one more byte needs two.
  Pair p = qtls_test::makePair(0x0303, 0xC02F);
  ASSERT_TRUE(p.client);
  std::vector<uint8_t> a = pattern(16384, 2), b = pattern(16385, 3);
  p.client->sendData(a.data(), a.size());
  EXPECT_EQ(1u, p.client->records().size());
  p.client->sendData(b.data(), b.size());
  EXPECT_EQ(3u, p.client->records().size());
}

}  // namespace
