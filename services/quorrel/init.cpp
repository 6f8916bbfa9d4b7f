/*
 * Builds and checks the Init frames in which a side proves that it holds its private key. Both
 * directions go through initProofMessage(): buildInit() signs its bytes, and verifyInit() rebuilds
 * them from the received entries and the receiver's own key, so a change to field order or width
 * must reach both ends of a link. A build that fails to sign gives empty Bytes, and a check
 * reports the first rule that was broken.
 */
#include "services/quorrel/init.h"

#include <string.h>

#include <memory>

#include "core/iostream.h"
#include "platform/qcrypt/keys.h"

namespace quorrel {

namespace {
const char kProofLabel[] = "quorrel-init-v1";

void appendRaw(Bytes& b, const void* p, size_t n) {
  const unsigned char* c = static_cast<const unsigned char*>(p);
  b.insert(b.end(), c, c + n);
}

void appendBe32(Bytes& b, uint32_t v) {
  unsigned char x[4];
  putBe32(x, v);
  appendRaw(b, x, 4);
}
}  // namespace

Bytes initProofMessage(uint8_t role, const unsigned char* sender, const unsigned char* receiver,
                       uint32_t cookie, uint32_t peerCookie, const TlsRandoms& r) {
  Bytes m;
  // The label counts 15 bytes without its closing zero, so the total is 15 + 1 + 64 + 8 + 64 =
  // 152.
  m.reserve(sizeof kProofLabel - 1 + 1 + 64 + 8 + 64);
  appendRaw(m, kProofLabel, sizeof kProofLabel - 1);
  m.push_back(role);
  appendRaw(m, sender, 32);
  appendRaw(m, receiver, 32);
  appendBe32(m, cookie);
  appendBe32(m, peerCookie);
  appendRaw(m, r.client, 32);
  appendRaw(m, r.server, 32);
  return m;
}

Bytes buildInit(const InitOut& o, const unsigned char* pub, const unsigned char* priv, const TlsRandoms& r) {
  std::unique_ptr<qcrypt::Ed25519PrivateKey> k = qcrypt::Ed25519PrivateKey::fromRaw(priv);
  if (!k) return Bytes();
  Bytes sig = k->sign(initProofMessage(o.role, pub, o.receiver, o.cookie, o.peerCookie, r));
  if (sig.size() != kProofSize) return Bytes();
  FrameBuilder b;
  b.start(o.cmd, 0);
  b.open(E_VERSION);
  b.raw(o.version8, 8);
  b.close();
  string host = o.host;
  if (host.size() > 255) host.resize(255);
  b.addText(E_NAME, host);
  b.addKey(E_ID, pub);
  b.addU32(E_COOKIE, o.cookie);
  // Leaving out a zero cookie keeps the proof valid: readU32() gives 0 for the absent entry, the
  // same value that was signed.
  if (o.peerCookie) b.addU32(E_PEER_COOKIE, o.peerCookie);
  b.add(E_PROOF, sig.data(), sig.size());
  if (!b.finish()) return Bytes();
  return b.take();
}

Bytes buildInitRefusal(const string& text) {
  FrameBuilder b;
  b.start(CMD_INIT | CMD_RESPONSE, 0);
  b.addText(E_ERROR, text);
  b.finish();
  return b.take();
}

InitCheck verifyInit(const unsigned char* body, size_t n, const InitExpect& x, Bytes& peerKey) {
  // An absent ID and one of the wrong length both read as zero bytes, so the one test below
  // refuses both.
  Bytes key = readKey(findEntry(body, n, E_ID));
  if (allZero(key.data(), 32)) {
    cout << "verifyInit: no ID" << endl;
    return INIT_NO_ID;
  }
  if (!allZero(x.peerKey, 32) && memcmp(key.data(), x.peerKey, 32) != 0) {
    cout << "verifyInit: wrong ID {" << hexOf(key.data(), 32) << "} expected {" << hexOf(x.peerKey, 32) << "}"
         << endl;
    return INIT_WRONG_ID;
  }
  uint32_t cookie = readU32(findEntry(body, n, E_COOKIE));
  if (cookie == 0) {
    cout << "verifyInit: no cookie" << endl;
    return INIT_NO_COOKIE;
  }
  Entry proof = findEntry(body, n, E_PROOF);
  if (!proof.present || proof.len != kProofSize) {
    cout << "verifyInit: no proof" << endl;
    return INIT_NO_PROOF;
  }
  uint32_t peerCookie = readU32(findEntry(body, n, E_PEER_COOKIE));
  std::unique_ptr<qcrypt::Ed25519PublicKey> pk = qcrypt::Ed25519PublicKey::fromRaw(key.data());
  // The receiver's place takes our own key, not one from the body, so a proof made for another
  // receiver fails.
  Bytes msg = initProofMessage(x.senderRole, key.data(), x.ourKey, cookie, peerCookie, x.randoms);
  if (!pk || !pk->verify(msg.data(), msg.size(), proof.data, proof.len)) {
    cout << "verifyInit: bad proof" << endl;
    return INIT_BAD_PROOF;
  }
  // Set last, so a refusal leaves the caller's peerKey untouched.
  peerKey = key;
  return INIT_OK;
}

}  // namespace quorrel
