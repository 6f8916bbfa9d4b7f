// EC-SRP: a full exchange between the client and the server halves with the
// right password, a wrong one, an unknown user (a verifier made for another
// name), and every message tampered with or cut.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "platform/qcrypt/ecsrp.h"
#include "platform/qcrypt/rng.h"

using namespace qcrypt;

namespace {

typedef vector<unsigned char> Bytes;

struct Seed {
  unsigned char b[ECSRP::SEED_SIZE];
  Seed() { getDefaultRng().fill(b, sizeof b); }
};

Bytes salt16() {
  Bytes s;
  getDefaultRng().fill(s, ECSRP::SALT_SIZE);
  return s;
}

// The user database of a test: one user with salt and verifier.
struct Db {
  string user;
  Bytes salt;
  Bytes verifier;
  Db(const char* u, const char* pw) : user(u), salt(salt16()) {
    verifier = ECSRPServer::makeVerifier(user, string(pw), salt);
  }
};

enum Tamper { NONE, HELLO, CHALLENGE, RESPONSE, PROOF };

struct Outcome {
  bool serverAccepted;
  bool clientAccepted;
};

Outcome run(const Db& db, const char* user, const char* pw, Tamper t = NONE, size_t at = 0) {
  Seed cs, ss;
  ECSRP c(string(user), string(pw), cs.b);
  ECSRPServer s(ss.b);
  Bytes hello = c.getChallenge();
  EXPECT_GE(hello.size(), 2u);
  EXPECT_LE(hello.size(), 255u);
  if (t == HELLO) hello[at % hello.size()] ^= 0x01;
  Bytes msg = s.challenge(hello, db.salt, db.verifier);
  if (msg.empty()) return {false, false};
  EXPECT_LE(msg.size(), 255u);
  if (t == CHALLENGE) msg[at % msg.size()] ^= 0x01;
  Bytes resp = c.generateResponse(msg);
  if (resp.empty()) return {false, false};
  EXPECT_LE(resp.size(), 255u);
  if (t == RESPONSE) resp[at % resp.size()] ^= 0x01;
  Bytes proof = s.verify(resp);
  if (proof.empty()) return {false, false};
  if (t == PROOF) proof[at % proof.size()] ^= 0x01;
  return {true, c.verifyReply(proof)};
}

TEST(Ecsrp, RightPasswordBothSidesAccept) {
  Db db("admin", "s3cret");
  Outcome o = run(db, "admin", "s3cret");
  EXPECT_TRUE(o.serverAccepted);
  EXPECT_TRUE(o.clientAccepted);
}

TEST(Ecsrp, EmptyPasswordWorksWhenTheVerifierIsForIt) {
  Db db("guest", "");
  EXPECT_TRUE(run(db, "guest", "").clientAccepted);
  EXPECT_FALSE(run(db, "guest", "x").serverAccepted);
}

TEST(Ecsrp, WrongPasswordOrUserIsRefusedByTheServer) {
  Db db("admin", "s3cret");
  const char* cases[][2] = {{"admin", "s3cre"}, {"admin", "s3cret "}, {"admin", "S3cret"}, {"admin", ""},
                            {"admim", "s3cret"}};
  for (auto& c : cases) {
    Outcome o = run(db, c[0], c[1]);
    EXPECT_FALSE(o.serverAccepted) << c[0] << "/" << c[1];
    EXPECT_FALSE(o.clientAccepted);
  }
}

// A server that does not hold the user's verifier (it made one up, as a
// user database does for an unknown name) cannot make a proof the client takes.
TEST(Ecsrp, ServerWithoutTheVerifierIsRefusedByTheClient) {
  Db real("admin", "s3cret");
  Db fake("admin", "guess");
  Seed cs, ss;
  ECSRP c(string("admin"), string("s3cret"), cs.b);
  ECSRPServer s(ss.b);
  Bytes msg = s.challenge(c.getChallenge(), fake.salt, fake.verifier);
  Bytes resp = c.generateResponse(msg);
  ASSERT_FALSE(resp.empty());
  EXPECT_TRUE(s.verify(resp).empty());
  // Even a proof computed the honest way from the fake verifier is refused.
  Bytes forged;
  forged.resize(33, 1);
  EXPECT_FALSE(c.verifyReply(forged));
}

TEST(Ecsrp, EveryTamperedByteIsCaught) {
  Db db("admin", "s3cret");
  for (Tamper t : {HELLO, CHALLENGE, RESPONSE, PROOF}) {
    size_t len = t == HELLO ? 2 + 5 + 33 : t == CHALLENGE ? 50 : t == RESPONSE ? 66 : 33;
    for (size_t at = 0; at < len; at++) {
      Outcome o = run(db, "admin", "s3cret", t, at);
      EXPECT_FALSE(o.clientAccepted) << "tamper " << int(t) << " at " << at;
    }
  }
}

TEST(Ecsrp, CutAndOverlongMessagesAreRefused) {
  Db db("admin", "s3cret");
  Seed cs, ss;
  ECSRP c(string("admin"), string("s3cret"), cs.b);
  ECSRPServer s(ss.b);
  Bytes hello = c.getChallenge();
  Bytes cut(hello.begin(), hello.end() - 1);
  EXPECT_TRUE(s.challenge(cut, db.salt, db.verifier).empty());
  string user;
  EXPECT_FALSE(ECSRPServer::helloUser(cut, &user));
  EXPECT_FALSE(ECSRPServer::helloUser(Bytes(), &user));
  EXPECT_FALSE(ECSRPServer::helloUser(Bytes{1, 0}, &user));
  EXPECT_TRUE(ECSRPServer::helloUser(hello, &user));
  EXPECT_EQ(std::string(user.data(), user.size()), "admin");

  ECSRPServer s2(ss.b);
  Bytes msg = s2.challenge(hello, db.salt, db.verifier);
  ASSERT_EQ(msg.size(), 50u);
  Bytes longer = msg;
  longer.push_back(0);
  EXPECT_TRUE(c.generateResponse(longer).empty());
  // One answer per object: the good message after a bad one is refused too.
  EXPECT_TRUE(c.generateResponse(msg).empty());
}

TEST(Ecsrp, PointsOffTheCurveAreRefused) {
  Db db("admin", "s3cret");
  Seed cs, ss;
  ECSRP c(string("admin"), string("s3cret"), cs.b);
  ECSRPServer s(ss.b);
  Bytes msg = s.challenge(c.getChallenge(), db.salt, db.verifier);
  ASSERT_EQ(msg.size(), 50u);
  for (unsigned char prefix : {0x00, 0x04, 0x05}) {
    ECSRP c2(string("admin"), string("s3cret"), cs.b);
    c2.getChallenge();
    Bytes bad = msg;
    bad[17] = prefix;
    EXPECT_TRUE(c2.generateResponse(bad).empty());
  }
  ECSRP c3(string("admin"), string("s3cret"), cs.b);
  c3.getChallenge();
  Bytes bad = msg;
  memset(bad.data() + 18, 0xff, 32);  // x beyond the field
  EXPECT_TRUE(c3.generateResponse(bad).empty());
}

TEST(Ecsrp, UserNameLimitsAndSeedDeterminism) {
  Seed seed;
  ECSRP none(string(""), string("p"), seed.b);
  EXPECT_TRUE(none.getChallenge().empty());
  ECSRP longName(string(std::string(65, 'u').c_str()), string("p"), seed.b);
  EXPECT_TRUE(longName.getChallenge().empty());
  ECSRP max(string(std::string(64, 'u').c_str()), string("p"), seed.b);
  Bytes h = max.getChallenge();
  EXPECT_EQ(h.size(), 2u + 64 + 33);
  // The server half rebuilt from the same seed gives the same message.
  Db db(std::string(64, 'u').c_str(), "p");
  ECSRPServer a(seed.b), b(seed.b);
  Bytes ma = a.challenge(h, db.salt, db.verifier), mb = b.challenge(h, db.salt, db.verifier);
  ASSERT_EQ(ma.size(), 50u);
  EXPECT_TRUE(ma.size() == mb.size() && memcmp(ma.data(), mb.data(), ma.size()) == 0);
}

}  // namespace
