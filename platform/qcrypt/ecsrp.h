// EC-SRP: an augmented password-authenticated key exchange over the NIST
// P-256 curve (SRP-6a carried over to an elliptic-curve group). The server
// keeps only a salt and a verifier point V = x·G of each user, never the
// password; a passive listener learns nothing it could try passwords
// against. The construction and its messages are described in the EC-SRP
// section of platform/README.md. It interoperates with itself only.
//
// Client:                                     server (user database):
//   ECSRP c(user, password, seed32);
//   hello = c.getChallenge()          ->      ECSRPServer s(seed32);
//                                             ECSRPServer::helloUser(hello, &user)
//                                             msg = s.challenge(hello, salt, verifier)
//   resp = c.generateResponse(msg)    <-
//                                     ->      proof = s.verify(resp)
//   c.verifyReply(proof)              <-
//
// Every message is at most 255 bytes and at least 2. The 32 seed bytes give
// the side's ephemeral secret: the same seed gives the same messages, so a
// caller passes fresh random bytes for every exchange (a stateless server
// may keep the seed to rebuild its half for the second step).
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace qcrypt {

struct EcsrpState;

class ECSRP {
 public:
  enum { SEED_SIZE = 32, SALT_SIZE = 16, MAX_USER = 64, MAX_MESSAGE = 255 };

  ECSRP(const string& user, const string& password, const unsigned char* seed);
  ~ECSRP();
  ECSRP(const ECSRP&) = delete;
  ECSRP& operator=(const ECSRP&) = delete;

  // The first client message (version, user name, A); empty when the user
  // name is empty or longer than MAX_USER bytes.
  vector<unsigned char> getChallenge();
  // The answer to the server's message (version, A, M1); empty when the
  // message is malformed, its point is not on the curve or degenerate, or
  // getChallenge was not called first.
  vector<unsigned char> generateResponse(const vector<unsigned char>& serverMsg);
  // True when the server's proof shows that it knew the verifier.
  bool verifyReply(const vector<unsigned char>& proof);

 private:
  EcsrpState* st_;
  string user_;
  string password_;
  int step_ = 0;
};

class ECSRPServer {
 public:
  explicit ECSRPServer(const unsigned char* seed);
  ~ECSRPServer();
  ECSRPServer(const ECSRPServer&) = delete;
  ECSRPServer& operator=(const ECSRPServer&) = delete;

  // The user name a client's first message names; false when malformed.
  static bool helloUser(const vector<unsigned char>& hello, string* user);
  // The verifier (33 bytes, a compressed point) of a user's password with
  // a salt of SALT_SIZE bytes; empty on a bad argument.
  static vector<unsigned char> makeVerifier(const string& user, const string& password,
                                            const vector<unsigned char>& salt);

  // The server message (version, salt, B) for the client's first message
  // and the user's salt and verifier; empty when anything is malformed.
  vector<unsigned char> challenge(const vector<unsigned char>& hello, const vector<unsigned char>& salt,
                                  const vector<unsigned char>& verifier);
  // The proof (version, M2) when the client's response shows the right
  // password; empty otherwise (and for a response out of order).
  vector<unsigned char> verify(const vector<unsigned char>& response);

 private:
  EcsrpState* st_;
  string user_;
  int step_ = 0;
};

}  // namespace qcrypt
