// The Init exchange's frames: building an Init (or its answer) with the
// proof of key possession, and checking a received one.
//
// Proof (entry 10): the sender's Ed25519 signature over
//   "quorrel-init-v1" | role (0 connecting, 1 listening) | sender's key |
//   receiver's key | entry 4 cookie (be32) | entry 5 cookie (be32, 0 when
//   absent) | TLS client random (32) | TLS server random (32)
// Tying it to both keys and to this TLS session's randoms means neither a
// claimed key nor a proof seen on another session is accepted.
#pragma once

#include <stdint.h>

#include "services/quorrel/frame.h"

namespace quorrel {

enum : uint8_t { ROLE_CONNECTING = 0, ROLE_LISTENING = 1 };
constexpr size_t kProofSize = 64;

struct TlsRandoms {
  unsigned char client[32] = {};
  unsigned char server[32] = {};
};

Bytes initProofMessage(uint8_t role, const unsigned char* sender, const unsigned char* receiver,
                       uint32_t cookie, uint32_t peerCookie, const TlsRandoms& r);

struct InitOut {
  uint16_t cmd = CMD_INIT;  // CMD_INIT, or CMD_INIT | CMD_RESPONSE for the answer
  uint8_t role = ROLE_CONNECTING;
  const unsigned char* version8 = nullptr;  // 8 bytes
  string host;
  const unsigned char* receiver = nullptr;  // 32 bytes
  uint32_t cookie = 0;
  uint32_t peerCookie = 0;  // 0: entry 5 left out
};

// The whole frame; empty when signing failed.
Bytes buildInit(const InitOut& o, const unsigned char* pub, const unsigned char* priv, const TlsRandoms& r);
// The listening side's refusal: an answer holding only entry 7.
Bytes buildInitRefusal(const string& text);

enum InitCheck {
  INIT_OK = 0,
  INIT_NO_ID,
  INIT_WRONG_ID,
  INIT_NO_COOKIE,
  INIT_NO_PROOF,
  INIT_BAD_PROOF,
};

struct InitExpect {
  uint8_t senderRole = ROLE_CONNECTING;
  const unsigned char* ourKey = nullptr;    // 32 bytes: the receiver's key in the proof
  const unsigned char* peerKey = nullptr;   // 32 bytes; all zero when not known yet
  TlsRandoms randoms;
};

// Checks an Init body; on INIT_OK peerKey holds the sender's key. Prints the
// reason of a refusal.
InitCheck verifyInit(const unsigned char* body, size_t n, const InitExpect& x, Bytes& peerKey);

}  // namespace quorrel
