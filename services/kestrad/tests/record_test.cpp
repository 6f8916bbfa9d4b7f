// Record layer: framing limits, partial records, alerts in both directions,
// ChangeCipherSpec and unknown types, handshake message assembly and limits.
#include <gtest/gtest.h>

#include "services/kestrad/include/qtls/tls.h"
#include "services/kestrad/tests/record_util.h"

using namespace qtls;
using qtls_test::handshakeMessage;
using qtls_test::record;
using qtls_test::TestConnection;

namespace {

// Feeds hand-built records into a connection and checks what comes out: the handshake messages its
// hook stored, the bytes it wrote, its error code and its closed flag. The hooks in TestConnection
// just record, so no real handshake runs and messages with filler bodies are good enough. Table
// cases start from a fresh, unkeyed server, because a closed connection processes nothing more and
// keeps its first error code. Tests that need encryption set the keys directly from a fixed
// premaster and feed one side's output to the other.
std::unique_ptr<TestConnection> plainServer() {
  return std::unique_ptr<TestConnection>(new TestConnection(TlsConnection::SERVER, qtls_test::makeConfig()));
}

// The one alert the connection sent: {level, description}.
std::vector<uint8_t> sentAlert(const TestConnection& c) {
  auto recs = c.records();
  // No record, several records or a record of another type all give an empty vector. A match with
  // {2, x} therefore also proves that nothing else was written, while an empty result alone does
  // not prove silence.
  if (recs.size() != 1 || recs[0].type != CT_ALERT) return {};
  return recs[0].fragment;
}

TEST(Framing, RecordLengthLimit) {
  // 18432 bytes are accepted (a handshake record, kept in pieces).
  auto c = plainServer();
  std::vector<uint8_t> body(18432, 0);
  c->feedVec(record(CT_HANDSHAKE, body));
  EXPECT_FALSE(c->closed);
  // 18433 bytes: record_overflow, as soon as the header is in.
  auto d = plainServer();
  // The last two bytes are the length, high byte first: 0x4801 is 18433. No body follows, so the
  // close shows that the check does not wait for the fragment.
  std::vector<uint8_t> hdr = {CT_HANDSHAKE, 3, 3, 0x48, 0x01};
  d->feedVec(hdr);
  EXPECT_TRUE(d->closed);
  EXPECT_EQ(uint32_t(TLS_ERR_RECORD_OVERFLOW), d->errorCode);
  EXPECT_EQ((std::vector<uint8_t>{2, ALERT_RECORD_OVERFLOW}), sentAlert(*d));
  EXPECT_EQ("record overflow", std::string(d->errorString().c_str()));
}

TEST(Framing, PartialRecordsAndMessagesAreKept) {
  auto c = plainServer();
  std::vector<uint8_t> msg = handshakeMessage(HS_CLIENT_HELLO, 300);
  std::vector<uint8_t> wire = record(CT_HANDSHAKE, msg);
  // One byte at a time, then the message split over two records.
  for (uint8_t b : wire) c->feed(&b, 1);
  ASSERT_EQ(1u, c->messages.size());
  EXPECT_EQ(msg, c->messages[0]);
  // The cut after 2 bytes falls inside the 4-byte handshake header, so even the message length has
  // to be put together from two records.
  std::vector<uint8_t> a(msg.begin(), msg.begin() + 2), b(msg.begin() + 2, msg.end());
  std::vector<uint8_t> two = record(CT_HANDSHAKE, a);
  std::vector<uint8_t> rb = record(CT_HANDSHAKE, b);
  two.insert(two.end(), rb.begin(), rb.end());
  c->feedVec(two);
  ASSERT_EQ(2u, c->messages.size());
  EXPECT_EQ(msg, c->messages[1]);
  // Two messages in one record.
  std::vector<uint8_t> m1 = handshakeMessage(HS_CERTIFICATE, 10), m2 = handshakeMessage(HS_SERVER_HELLO_DONE, 0);
  std::vector<uint8_t> both = m1;
  both.insert(both.end(), m2.begin(), m2.end());
  // The second message is a bare 4-byte header with length 0. It has to be delivered at once,
  // without waiting for body bytes.
  c->feedVec(record(CT_HANDSHAKE, both));
  ASSERT_EQ(4u, c->messages.size());
  EXPECT_EQ(m2, c->messages[3]);
  EXPECT_FALSE(c->closed);
  EXPECT_TRUE(c->out.empty());
}

TEST(Framing, HandshakeMessageLimits) {
  struct {
    uint8_t type;
    // Body length as the message header states it. The 4 header bytes are not counted, so 16384
    // stands for a message of 16388 bytes.
    size_t len;
    uint32_t code;  // 0 = accepted
  } cases[] = {
      {HS_CLIENT_HELLO, 16384, 0},
      {HS_CLIENT_HELLO, 16385, TLS_ERR_CLIENT_HELLO_TOO_BIG},
      {HS_CERTIFICATE, 16385, 0},
      {HS_CERTIFICATE, 0x40000, 0},
      {HS_CERTIFICATE, 0x40001, TLS_ERR_ILLEGAL_PARAMETER},
      {HS_SERVER_KEX, 0x10000, 0},
      {HS_SERVER_KEX, 0x10001, TLS_ERR_ILLEGAL_PARAMETER},
      {HS_FINISHED, 0xffffff, TLS_ERR_ILLEGAL_PARAMETER},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(testing::Message() << int(t.type) << " " << t.len);
    auto c = plainServer();
    std::vector<uint8_t> msg = handshakeMessage(t.type, t.len);
    // Sent in records of 16384 bytes; a refused message is refused at its header.
    for (size_t off = 0; off < msg.size() && !c->closed; off += 16384) {
      // A body of 0x40000 bytes makes 262148 bytes in all: 16 full records and one of 4 bytes. For
      // the refused rows the first record already holds the header, so the loop ends after one
      // pass.
      std::vector<uint8_t> part(msg.begin() + off, msg.begin() + std::min(msg.size(), off + 16384));
      c->feedVec(record(CT_HANDSHAKE, part));
    }
    if (t.code == 0) {
      EXPECT_FALSE(c->closed);
      ASSERT_EQ(1u, c->messages.size());
      EXPECT_EQ(msg.size(), c->messages[0].size());
    } else {
      EXPECT_TRUE(c->closed);
      EXPECT_EQ(t.code, c->errorCode);
      EXPECT_TRUE(c->messages.empty());
      // Both error codes go out as the same alert; the difference between them shows in the local
      // code alone.
      EXPECT_EQ((std::vector<uint8_t>{2, ALERT_ILLEGAL_PARAMETER}), sentAlert(*c));
    }
  }
}

TEST(Framing, FailedHandshakeStopsProcessing) {
  auto c = plainServer();
  // The hook stores the message before it returns false. A count of 1 thus means that the first
  // message was delivered and the second, complete in the same record, was not.
  c->handshakeResult = false;
  std::vector<uint8_t> both = handshakeMessage(HS_CLIENT_HELLO, 4);
  std::vector<uint8_t> m2 = handshakeMessage(HS_CLIENT_KEX, 4);
  both.insert(both.end(), m2.begin(), m2.end());
  c->feedVec(record(CT_HANDSHAKE, both));
  EXPECT_EQ(1u, c->messages.size());
}

TEST(Alerts, ReceivedAlerts) {
  struct {
    std::vector<uint8_t> payload;
    bool closed;
    uint32_t code;
    // Alert expected in reply, empty for none. A fatal alert and an ordinary warning get no
    // answer, close_notify is answered in kind, and a payload that is not exactly 2 bytes gets
    // decode_error.
    std::vector<uint8_t> answer;
  } cases[] = {
      {{2, 40}, true, TLS_ERR_FATAL_ALERT_HANDSHAKE, {}},
      {{2, 70}, true, TLS_ERR_NO_COMMON_VERSION, {}},
      {{2, 20}, true, TLS_ERR_FATAL_ALERT, {}},
      {{3, 0}, true, TLS_ERR_FATAL_ALERT, {}},  // any level but 1 is fatal
      {{1, 0}, true, TLS_ERR_CLOSE_NOTIFY, {1, 0}},
      {{1, 90}, false, 0, {}},
      {{1, 90, 0}, true, TLS_ERR_ALERT_STRUCTURE, {2, ALERT_DECODE_ERROR}},
      {{1}, true, TLS_ERR_ALERT_STRUCTURE, {2, ALERT_DECODE_ERROR}},
  };
  for (auto& t : cases) {
    auto c = plainServer();
    c->feedVec(record(CT_ALERT, t.payload));
    EXPECT_EQ(t.closed, c->closed);
    EXPECT_EQ(t.code, c->errorCode);
    EXPECT_EQ(t.answer, sentAlert(*c));
  }
  auto c = plainServer();
  c->feedVec(record(CT_ALERT, {2, 70}));
  EXPECT_EQ("no common version", std::string(c->errorString().c_str()));
  EXPECT_TRUE(c->out.empty());
  // Nothing is processed after the connection closed.
  c->feedVec(record(CT_HANDSHAKE, handshakeMessage(HS_CLIENT_HELLO, 1)));
  EXPECT_TRUE(c->messages.empty());
}

TEST(Alerts, WarningCounter) {
  auto c = plainServer();
  // Four warnings in a row are tolerated and the fifth closes. Description 90 is used because a
  // warning with description 0 would close the connection at once.
  for (int i = 0; i < 4; ++i) c->feedVec(record(CT_ALERT, {1, 90}));
  EXPECT_FALSE(c->closed);
  // A non-empty handshake record resets the count; an empty one does not.
  c->feedVec(record(CT_HANDSHAKE, handshakeMessage(HS_CLIENT_HELLO, 1)));
  // Eight warnings have arrived after this loop, so the connection is still open only because the
  // message in between reset the count.
  for (int i = 0; i < 4; ++i) c->feedVec(record(CT_ALERT, {1, 90}));
  c->feedVec(record(CT_HANDSHAKE, {}));
  EXPECT_FALSE(c->closed);
  // Fifth of the run: four came before the empty handshake record, which reset nothing.
  c->feedVec(record(CT_ALERT, {1, 90}));
  EXPECT_TRUE(c->closed);
  EXPECT_EQ(uint32_t(TLS_ERR_TOO_MANY_WARNINGS), c->errorCode);
  EXPECT_EQ((std::vector<uint8_t>{2, ALERT_UNEXPECTED_MESSAGE}), sentAlert(*c));
  EXPECT_EQ("too many warnings received", std::string(c->errorString().c_str()));
}

TEST(Alerts, SentAlertsCarryVersionAndGoEncrypted) {
  // Before any version: record version 0x0000.
  auto c = plainServer();
  c->sendAlert(ALERT_HANDSHAKE_FAILURE, TLS_ERR_NO_COMMON_CIPHERS);
  EXPECT_EQ((std::vector<uint8_t>{CT_ALERT, 0, 0, 0, 2, 2, 40}), c->out);
  EXPECT_EQ("no common ciphers", std::string(c->errorString().c_str()));
  // A second alert is not sent; the first code stays.
  c->sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
  // 5 header bytes and 2 alert bytes, the size after the first alert.
  EXPECT_EQ(7u, c->out.size());
  EXPECT_EQ(uint32_t(TLS_ERR_NO_COMMON_CIPHERS), c->errorCode);
  // The error text replaces the table text.
  auto d = plainServer();
  d->sendAlert(ALERT_CERTIFICATE_EXPIRED, TLS_ERR_CERT_EXPIRED, "certificate has expired");
  EXPECT_EQ("certificate has expired", std::string(d->errorString().c_str()));
  // Once writing is encrypted, the alert is protected and the peer reads it.
  qtls_test::Pair p = qtls_test::makePair(0x0303, 0xC02F);
  // makePair drops the client when keying either side fails, so this check covers the server too.
  ASSERT_TRUE(p.client);
  p.server->sendAlert(ALERT_DECRYPT_ERROR, TLS_ERR_FINISHED_HASH);
  auto recs = p.server->records();
  ASSERT_EQ(1u, recs.size());
  // The 2 alert bytes plus the 8-byte explicit nonce and the 16-byte tag that AES-GCM adds in TLS
  // 1.2.
  EXPECT_EQ(2u + 8 + 16, recs[0].fragment.size());
  EXPECT_EQ(0x0303, recs[0].version);
  p.client->feedVec(p.server->out);
  EXPECT_TRUE(p.client->closed);
  // This description has no code of its own, unlike 40 and 70, so the client reports the general
  // one.
  EXPECT_EQ(uint32_t(TLS_ERR_FATAL_ALERT), p.client->errorCode);
}

TEST(Records, TypesAndOrder) {
  struct {
    uint8_t type;
    std::vector<uint8_t> payload;
    uint32_t code;
    uint8_t alert;
  } cases[] = {
      {CT_APP_DATA, {1, 2, 3}, TLS_ERR_UNEXPECTED_MESSAGE, ALERT_UNEXPECTED_MESSAGE},
      {CT_CHANGE_CIPHER_SPEC, {2}, TLS_ERR_CCS_STRUCTURE, ALERT_DECODE_ERROR},
      {CT_CHANGE_CIPHER_SPEC, {1, 1}, TLS_ERR_CCS_STRUCTURE, ALERT_DECODE_ERROR},
      {CT_CHANGE_CIPHER_SPEC, {}, TLS_ERR_CCS_STRUCTURE, ALERT_DECODE_ERROR},
      {24, {0}, TLS_ERR_UNKNOWN_CONTENT_TYPE, ALERT_UNEXPECTED_MESSAGE},
      {0, {}, TLS_ERR_UNKNOWN_CONTENT_TYPE, ALERT_UNEXPECTED_MESSAGE},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(int(t.type));
    auto c = plainServer();
    c->feedVec(record(t.type, t.payload));
    EXPECT_TRUE(c->closed);
    EXPECT_EQ(t.code, c->errorCode);
    EXPECT_EQ((std::vector<uint8_t>{2, t.alert}), sentAlert(*c));
  }
  auto c = plainServer();
  c->feedVec(record(CT_CHANGE_CIPHER_SPEC, {1}));
  // The single byte 1 is the one valid payload; it reaches the hook and leaves the connection
  // open.
  EXPECT_EQ(1, c->ccsCount);
  EXPECT_FALSE(c->closed);
  EXPECT_EQ("unexpected message", std::string(errorCodeText(7)));
  EXPECT_EQ("decryption error", std::string(errorCodeText(35)));
  EXPECT_EQ("", std::string(errorCodeText(36)));
}

TEST(Records, SendingAndVersions) {
  auto c = plainServer();
  EXPECT_FALSE(c->sendData((const uint8_t*)"x", 1));  // not established
  c->version = 0x0302;
  std::vector<uint8_t> msg = handshakeMessage(HS_SERVER_HELLO, 40000);
  c->queueHandshake(msg.data(), msg.size());
  // These 10 bytes would fit behind the 7236 in the third record, but their own version puts them
  // in a separate one. The false argument keeps them out of the transcript, which stays at 40004
  // bytes.
  c->queueHandshake(msg.data(), 10, false, 0x0301);
  c->flush();
  auto recs = c->records();
  ASSERT_EQ(4u, recs.size());  // 40004 bytes in three records, then one more
  EXPECT_EQ(16384u, recs[0].fragment.size());
  EXPECT_EQ(0x0302, recs[0].version);
  EXPECT_EQ(0x0301, recs[3].version);
  EXPECT_EQ(40004u, c->transcript.raw().size());
  c->out.clear();
  c->queueChangeCipherSpec();
  // Encryption is switched on as soon as the message is queued, yet the ChangeCipherSpec itself
  // must leave in plain form: the 6 bytes below carry no nonce or tag.
  EXPECT_TRUE(c->writeEncrypted);
  c->flush();
  EXPECT_EQ((std::vector<uint8_t>{CT_CHANGE_CIPHER_SPEC, 3, 2, 0, 1, 1}), c->out);

  EXPECT_EQ("TLSv1", std::string(versionName(0x0301)));
  // DTLS versions go by the name of the TLS version they are based on: 0xfeff is DTLS 1.0, built
  // on TLS 1.1. 0xfefe was never assigned and has no name.
  EXPECT_EQ("TLSv1.1", std::string(versionName(0xfeff)));
  EXPECT_EQ("TLSv1.2", std::string(versionName(0xfefd)));
  EXPECT_EQ("", std::string(versionName(0xfefe)));
  EXPECT_EQ("SERVER_KEX", std::string(handshakeTypeName(12).c_str()));
  EXPECT_EQ("unkown(99)", std::string(handshakeTypeName(99).c_str()));
  EXPECT_EQ("APP_DATA", std::string(contentTypeName(23).c_str()));

  TlsConfig dtls;
  // DTLS numbers fall as the version rises, so the minimum is the larger number here. A plain min
  // <= max check would reject this range.
  dtls.minVersion = 0xfeff;
  dtls.maxVersion = 0xfefd;
  EXPECT_TRUE(dtls.isDatagram());
  dtls.minVersion = 0xfefd;
  EXPECT_TRUE(dtls.isDatagram());
  EXPECT_FALSE(TlsConfig().isDatagram());
}

// A connection destroyed from inside its data callback is not touched again.
TEST(Records, DestroyedInsideCallback) {
  qtls_test::Pair p = qtls_test::makePair(0x0303, 0xC02F);
  ASSERT_TRUE(p.client);
  // Two sends make two records, so feed still has one left when the callback deletes the
  // connection during the first.
  p.client->sendData((const uint8_t*)"ab", 2);
  p.client->sendData((const uint8_t*)"cd", 2);
  auto conf = qtls_test::makeConfig();
  int calls = 0;
  // TestConnection fixes its data callback to append to a vector; this subclass lets the test pass
  // its own and discards the output.
  struct Victim : TlsConnection {
    Victim(std::shared_ptr<const TlsConfig> c, function<void(const uint8_t*, size_t)> d)
        : TlsConnection(SERVER, c, [](const uint8_t*, size_t) {}, std::move(d)) {}
    bool processHandshake(const uint8_t*, size_t) override { return true; }
    void processChangeCipherSpec() override {}
  };
  Victim* v = nullptr;
  // v is captured by reference because it gets its value after the constructor returns; the
  // callback runs later, from feed.
  v = new Victim(conf, [&](const uint8_t*, size_t) {
    ++calls;
    delete v;
  });
  v->version = 0x0303;
  v->suite = findCipherSuite(0xC02F);
  ASSERT_TRUE(v->keys.init(true, 0x0303, v->suite));
  // The key derivation mixes in both randoms, so they have to match the pair's before deriveKeys
  // runs.
  memcpy(v->clientRandom, p.server->clientRandom, 32);
  memcpy(v->serverRandom, p.server->serverRandom, 32);
  uint8_t premaster[48];
  premaster[0] = 3;
  premaster[1] = 3;
  // Same bytes as in keyConnection, 0x40 up to 0x6d after the two version bytes. With any other
  // premaster the client's records would not decrypt and the callback would never run.
  for (int i = 2; i < 48; ++i) premaster[i] = uint8_t(0x40 + i - 2);
  ASSERT_TRUE(v->deriveKeys(premaster, 48));
  v->readEncrypted = v->writeEncrypted = v->established = true;
  v->feed(p.client->out.data(), p.client->out.size());
  // v is freed by now and must not be used. One call for two records shows that feed stopped after
  // the first.
  EXPECT_EQ(1, calls);
}

}  // namespace
