// The Init checker: a proof binds the sender's key to the receiver's key,
// the sender's role, both cookies and the TLS session's randoms.
#include <string.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/qcrypt/keys.h"
#include "services/quorrel/init.h"

using namespace quorrel;

namespace {

// A key pair whose 32 private bytes all equal the seed, with the public key derived from them.
// Equal seeds give equal pairs and runs are repeatable; the cases need different seeds for parties
// that must differ.
struct Key {
  unsigned char priv[32];
  Bytes pub;
  explicit Key(unsigned char seed) {
    memset(priv, seed, sizeof priv);
    pub = qcrypt::eddsa::get_public_key(priv, 32);
  }
};

Bytes zeros(size_t n) {
  Bytes b;
  b.resize(n, 0);
  return b;
}

const unsigned char kVersion[8] = {0, 0, 0, 7, 0, 0, 0, 1};

// Fills each 32-byte random with one repeated byte, so two sessions can differ in one half alone:
// (0xaa, 0xbb) and (0xaa, 0xbc) share the client random and differ only in the server's.
TlsRandoms randoms(unsigned char c, unsigned char s) {
  TlsRandoms r;
  memset(r.client, c, 32);
  memset(r.server, s, 32);
  return r;
}

// The body of an Init from `from` to `to` in the given role.
Bytes initBody(const Key& from, const Key& to, uint8_t role, const TlsRandoms& r, uint32_t peerCookie = 0) {
  InitOut o;
  // The command follows the role, but it sits in the header that is cut off below. The checker
  // gets only the body, so a role mismatch has to show up through the proof.
  o.cmd = role == ROLE_CONNECTING ? CMD_INIT : (CMD_INIT | CMD_RESPONSE);
  o.role = role;
  o.version8 = kVersion;
  o.host = "router-a";
  // The pointers set in o borrow from the two keys and kVersion, which must stay alive until
  // buildInit returns.
  o.receiver = to.pub.data();
  o.cookie = 0x01020304;
  o.peerCookie = peerCookie;
  Bytes frame = buildInit(o, from.pub.data(), from.priv, r);
  return Bytes(frame.begin() + kHeaderSize, frame.end());
}

// Rewrites the first entry of `type` with `value` (appends when absent).
Bytes withEntry(const Bytes& body, uint16_t type, const Bytes& value, bool drop = false) {
  // The builder needs a command to start a frame; the choice doesn't matter here because the
  // header is stripped again before returning.
  FrameBuilder b;
  b.start(CMD_INIT, 0);
  EntryWalker w(body.data(), body.size());
  Entry e;
  bool done = false;
  while (w.next(e)) {
    // Only the first match is replaced or dropped. Later entries of the same type are copied
    // unchanged, and the order is kept. The proof is not recomputed, so changing a signed value
    // leaves the old proof in place.
    if (e.type == type && !done) {
      done = true;
      if (!drop) b.add(type, value.data(), value.size());
      continue;
    }
    b.add(e.type, e.data, e.len);
  }
  // An absent type goes after all existing entries, as 0x77 does in the unknown-entry case.
  // Dropping an absent type leaves the entries as they were.
  if (!done && !drop) b.add(type, value.data(), value.size());
  b.finish();
  Bytes f = b.take();
  return Bytes(f.begin() + kHeaderSize, f.end());
}

TEST(VerifyInit, ProofBindsKeysRoleCookiesAndSession) {
  Key a(1), b(2), c(3);
  TlsRandoms session = randoms(0xaa, 0xbb);
  Bytes zero = zeros(32);
  // The peer cookie is nonzero so that the case removing its entry really takes away a signed
  // value.
  Bytes good = initBody(a, b, ROLE_CONNECTING, session, 0x0a0b0c0d);

  // The expected pointers refer to zero, a.pub and c.pub, locals that must outlive the table.
  struct Case {
    const char* name;
    Bytes body;
    uint8_t role;           // the role the receiver expects of the sender
    const Bytes* expected;  // the peer key the receiver expects (zero: unknown)
    TlsRandoms seen;        // the receiver's view of the TLS session
    InitCheck want;
  } cases[] = {
      {"good, key unknown", good, ROLE_CONNECTING, &zero, session, INIT_OK},
      {"good, key expected", good, ROLE_CONNECTING, &a.pub, session, INIT_OK},
      {"other key expected", good, ROLE_CONNECTING, &c.pub, session, INIT_WRONG_ID},
      {"proof from another session", good, ROLE_CONNECTING, &zero, randoms(0xaa, 0xbc), INIT_BAD_PROOF},
      {"answer replayed as a request", initBody(a, b, ROLE_LISTENING, session), ROLE_CONNECTING, &zero, session,
       INIT_BAD_PROOF},
      {"proof made for another receiver", initBody(a, c, ROLE_CONNECTING, session), ROLE_CONNECTING, &zero, session,
       INIT_BAD_PROOF},
      {"claimed key without its private key", withEntry(good, E_ID, c.pub), ROLE_CONNECTING, &zero, session,
       INIT_BAD_PROOF},
      {"cookie changed after signing", withEntry(good, E_COOKIE, Bytes{9, 9, 9, 9}), ROLE_CONNECTING, &zero, session,
       INIT_BAD_PROOF},
      {"peer cookie dropped after signing", withEntry(good, E_PEER_COOKIE, Bytes(), true), ROLE_CONNECTING, &zero,
       session, INIT_BAD_PROOF},
      {"no proof", withEntry(good, E_PROOF, Bytes(), true), ROLE_CONNECTING, &zero, session, INIT_NO_PROOF},
      {"proof of 63 bytes", withEntry(good, E_PROOF, zeros(63)), ROLE_CONNECTING, &zero, session, INIT_NO_PROOF},
      {"key of 31 bytes", withEntry(good, E_ID, Bytes(a.pub.begin(), a.pub.begin() + 31)), ROLE_CONNECTING, &zero,
       session, INIT_NO_ID},
      {"no cookie", withEntry(good, E_COOKIE, Bytes(), true), ROLE_CONNECTING, &zero, session, INIT_NO_COOKIE},
      {"unknown entries skipped", withEntry(good, 0x77, Bytes{1, 2, 3}), ROLE_CONNECTING, &zero, session, INIT_OK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InitExpect x;
    x.senderRole = k.role;
    // The receiver is b in every case, which is why a proof a made for c must fail.
    x.ourKey = b.pub.data();
    x.peerKey = k.expected->data();
    x.randoms = k.seen;
    Bytes key;
    EXPECT_EQ(verifyInit(k.body.data(), k.body.size(), x, key), k.want);
    // An accepted Init must also hand back the sender's key, whether or not the receiver expected
    // a particular one.
    if (k.want == INIT_OK) {
      EXPECT_EQ(key.size(), 32u);
      EXPECT_EQ(memcmp(key.data(), a.pub.data(), 32), 0);
    }
  }
}

TEST(VerifyInit, RefusalCarriesOnlyTheError) {
  Bytes f = buildInitRefusal(string("already connected"));
  FrameHeader h = parseHeader(f.data());
  EXPECT_EQ(h.cmd, CMD_INIT | CMD_RESPONSE);
  EXPECT_EQ(h.reqId, 0u);
  // Entry lookups take the body alone, bounded by the length parsed from the header.
  const unsigned char* body = f.data() + kHeaderSize;
  EXPECT_EQ(std::string(readText(findEntry(body, h.bodyLen, E_ERROR)).c_str()), "already connected");
  EXPECT_FALSE(findEntry(body, h.bodyLen, E_ID).present);
}

}  // namespace
