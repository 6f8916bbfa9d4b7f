// Key schedule: PRFs, the handshake transcript, the key block, the read and
// write ciphers and the Finished verify data.
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "core/iostream.h"
#include "services/kestrad/include/qtls/key_material.h"
#include "services/kestrad/include/qtls/cbc_hmac_cipher.h"
#include "services/kestrad/include/qtls/tls.h"

namespace qtls {

// Turns a handshake's premaster secret into record ciphers and Finished values. KeyMaterial::init
// fixes the lengths for a version and suite; TlsConnection::deriveKeys then picks the PRF, makes
// the master secret, expands it into the key block and builds the write and read ciphers.
// HandshakeBuffer gathers the handshake messages, raw at first and then in a running digest, and
// finishedVerifyData puts their hash through the stored PRF. So init must precede deriveKeys, and
// deriveKeys must precede finishedVerifyData. The key block and the PRF's scratch blocks are
// cleared with OPENSSL_cleanse, since a plain memset before release may be optimised away.
void secureWipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

// abort runs no destructors and control never returns to the caller.
void tlsAssertFail(const char* expr, const char* func) {
  cerr << "assertion failed: " << expr << " in " << func << endl;
  abort();
}

// ---------------------------------------------------------------------------
// PRF

bool pHash(qcrypt::HashID hash, const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed,
           size_t seedLen, uint8_t* out, size_t outLength, bool xorInto) {
  // One keyed object serves every HMAC below, so each final must leave it ready for a new message
  // under the same key.
  qcrypt::HMAC mac(hash, secret, secretLen);
  if (!mac.valid()) return false;
  const size_t hlen = mac.size();
  const size_t labelLen = strlen(label);
  // Both buffers take a whole digest, so the hash may be at most 64 bytes long.
  uint8_t a[64];
  uint8_t block[64];
  // A(1) = HMAC(label || seed)
  mac.update(label, labelLen);
  mac.update(seed, seedLen);
  mac.final(a);
  size_t done = 0;
  while (done < outLength) {
    mac.update(a, hlen);
    mac.update(label, labelLen);
    mac.update(seed, seedLen);
    mac.final(block);
    // The last block is cut to fit: 48 bytes from SHA-256 take 32 from the first block and 16 from
    // the second.
    size_t take = outLength - done < hlen ? outLength - done : hlen;
    for (size_t i = 0; i < take; ++i) out[done + i] = xorInto ? uint8_t(out[done + i] ^ block[i]) : block[i];
    done += take;
    // A(i+1) = HMAC(A(i)), skipped after the last block because nothing would use it.
    if (done < outLength) {
      mac.update(a, hlen);
      mac.final(a);
    }
  }
  secureWipe(a, sizeof(a));
  secureWipe(block, sizeof(block));
  return true;
}

bool Tls10Prf::prf(const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed, size_t seedLen,
                   uint8_t* out, size_t outLength) const {
  // Rounds up, so an odd secret shares its middle byte: 5 bytes give halves 0-2 and 2-4, while 48
  // bytes split into 24 and 24.
  const size_t half = (secretLen + 1) / 2;
  // MD5 must go first, as it overwrites out; the SHA-1 pass then XORs its stream into those bytes.
  if (!pHash(qcrypt::HASH_MD5, secret, half, label, seed, seedLen, out, outLength, false)) return false;
  return pHash(qcrypt::HASH_SHA1, secret + (secretLen - half), half, label, seed, seedLen, out, outLength, true);
}

bool Tls12Prf::prf(const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed, size_t seedLen,
                   uint8_t* out, size_t outLength) const {
  return pHash(mHash, secret, secretLen, label, seed, seedLen, out, outLength, false);
}

// ---------------------------------------------------------------------------
// Transcript

namespace {

qcrypt::HashID hashOfKind(int kind) {
  switch (kind) {
    case HandshakeBuffer::MD5_SHA1:
      return qcrypt::HASH_MD5_SHA1;
    case HandshakeBuffer::SHA256:
      return qcrypt::HASH_SHA256;
    case HandshakeBuffer::SHA384:
      return qcrypt::HASH_SHA384;
  }
  return qcrypt::HASH_NONE;
}

}  // namespace

HandshakeBuffer::HandshakeBuffer() {}
HandshakeBuffer::~HandshakeBuffer() {}

// For TLS 1.2 this must name the same hash as the PRF chosen in deriveKeys, since Finished uses
// both. Earlier versions hash with MD5 and SHA-1 together, 36 bytes.
int HandshakeBuffer::kindFor(uint16_t version, const CipherSuite& suite) {
  if (!isTls12(version)) return MD5_SHA1;
  return suite.mac == MAC_SHA384 ? SHA384 : SHA256;
}

void HandshakeBuffer::add(const uint8_t* msg, size_t n) {
  // The hash depends on the negotiated version and suite, so messages stay raw until stopBuffering
  // can pick it from mKind.
  if (mBuffering) {
    mRaw.insert(mRaw.end(), msg, msg + n);
  } else if (mHash) {
    mHash->update(msg, n);
  }
}

// mKind must be set before this call. The stored bytes are replayed in order into the new digest,
// so the result equals hashing from the first message; a second call does nothing.
void HandshakeBuffer::stopBuffering() {
  if (!mBuffering) return;
  qcrypt::HashID id = hashOfKind(mKind);
  TLS_ASSERT(id != qcrypt::HASH_NONE);
  mHash.reset(qcrypt::newDigest(id));
  TLS_ASSERT(mHash);
  mHash->update(mRaw.data(), mRaw.size());
  mRaw.clear();
  mBuffering = false;
}

vector<unsigned char> HandshakeBuffer::currentHash() const {
  if (!mBuffering) {
    // Finalising a copy leaves the running digest open, so messages added later still extend the
    // same transcript.
    qcrypt::Digest copy(*mHash);
    return copy.final();
  }
  return qcrypt::calcDigest(hashOfKind(mKind), mRaw.data(), mRaw.size());
}

// ---------------------------------------------------------------------------
// Key block

KeyMaterial::~KeyMaterial() { secureWipe(keyBlock.data(), keyBlock.size()); }

// On false, some fields may already hold the new values, so the caller must not go on to derive
// keys.
bool KeyMaterial::init(bool isServer, uint16_t v, const CipherSuite& suite) {
  server = isServer;
  version = v;
  mode = suite.mode;
  writeNonce = readNonce = 0;
  encKeyLength = suite.keyBits / 8;
  if (suite.mode == MODE_GCM) {
    // GCM suites exist only from TLS 1.2 on.
    if (v == VERSION_TLS10 || v == VERSION_DTLS10) return false;
    if (suite.cipher != CIPHER_AES || (suite.keyBits != 128 && suite.keyBits != 256)) return false;
    // The 12-byte nonce is 4 fixed bytes from the key block plus 8 explicit bytes sent in each
    // record. GCM authenticates by itself, hence no MAC key.
    ivLength = 12;
    explicitLength = 8;
    macKeyLength = 0;
    fixedIvLength = 4;
  } else {
    size_t block = suite.cipher == CIPHER_AES ? 16 : 8;
    if (suite.cipher == CIPHER_AES && suite.keyBits != 128 && suite.keyBits != 256) return false;
    // Triple DES keys carry parity bits: a strength of 168 bits would give 21 bytes by the
    // division above, but the key takes 24.
    if (suite.cipher != CIPHER_AES) encKeyLength = 24;
    switch (suite.mac) {
      case MAC_SHA1:
        macKeyLength = 20;
        break;
      case MAC_SHA256:
        macKeyLength = 32;
        break;
      case MAC_SHA384:
        macKeyLength = 48;
        break;
      default:
        return false;
    }
    ivLength = block;
    // TLS 1.0 takes its first CBC IV from the key block and sends none. Later versions, and DTLS
    // 1.0, which follows TLS 1.1, put one block of IV in each record.
    explicitLength = v == VERSION_TLS10 ? 0 : block;
    fixedIvLength = v == VERSION_TLS10 ? block : 0;
  }
  secureWipe(keyBlock.data(), keyBlock.size());
  keyBlock.clear();
  return true;
}

// ---------------------------------------------------------------------------
// Connection key schedule

namespace {

qcrypt::HashID macHash(int mac) {
  switch (mac) {
    case MAC_SHA1:
      return qcrypt::HASH_SHA1;
    case MAC_SHA256:
      return qcrypt::HASH_SHA256;
    case MAC_SHA384:
      return qcrypt::HASH_SHA384;
  }
  return qcrypt::HASH_NONE;
}

// Returns null when the key is refused or a CBC suite has no known MAC hash. The MAC key is used
// for CBC only.
std::unique_ptr<RecordCipher> makeCipher(const CipherSuite& suite, const uint8_t* key, size_t keyLen,
                                         const uint8_t* macKey, size_t macKeyLen) {
  if (suite.mode == MODE_GCM) {
    std::unique_ptr<GcmRecordCipher> c(new GcmRecordCipher);
    if (!c->init(key, keyLen)) return nullptr;
    return c;
  }
  std::unique_ptr<qcrypt::BlockCipher> block;
  if (suite.cipher == CIPHER_AES) {
    if (suite.keyBits == 128)
      block.reset(new qcrypt::AES128);
    else
      block.reset(new qcrypt::AES256);
  } else {
    block.reset(new TripleDes);
  }
  if (!block->setKey(key, keyLen)) return nullptr;
  qcrypt::HashID h = macHash(suite.mac);
  if (h == qcrypt::HASH_NONE) return nullptr;
  std::unique_ptr<CbcHmacCipher> c(new CbcHmacCipher(std::move(block), h, macKey, macKeyLen));
  return c;
}

}  // namespace

bool TlsConnection::deriveKeys(const uint8_t* premaster, size_t n) {
  // For GCM suites too, suite.mac selects the PRF hash, although no MAC key is derived. The object
  // is kept for finishedVerifyData.
  if (isTls12(version))
    prf.reset(new Tls12Prf(suite.mac == MAC_SHA384 ? qcrypt::HASH_SHA384 : qcrypt::HASH_SHA256));
  else
    prf.reset(new Tls10Prf);

  uint8_t seed[64];
  memcpy(seed, clientRandom, 32);
  memcpy(seed + 32, serverRandom, 32);
  if (!prf->prf(premaster, n, "master secret", seed, 64, masterSecret, 48)) return false;

  const size_t len = keys.keyBlockLength();
  if (len == 0) return false;
  // Wiped before resize, which may move the storage and free the old bytes uncleared.
  secureWipe(keys.keyBlock.data(), keys.keyBlock.size());
  keys.keyBlock.resize(len);
  // Key expansion takes the server random first, the reverse of the master secret's seed; both
  // peers must use the same order or their keys differ.
  memcpy(seed, serverRandom, 32);
  memcpy(seed + 32, clientRandom, 32);
  if (!prf->prf(masterSecret, 48, "key expansion", seed, 64, keys.keyBlock.data(), len)) return false;

  writeCipher = makeCipher(suite, keys.writeKey(), keys.encKeyLength, keys.writeMacKey(), keys.macKeyLength);
  readCipher = makeCipher(suite, keys.readKey(), keys.encKeyLength, keys.readMacKey(), keys.macKeyLength);
  return writeCipher && readCipher;
}

// The result covers the messages added so far, so call this at the exact point in the handshake
// that the Finished message must cover. The label separates the two sides' values.
bool TlsConnection::finishedVerifyData(const char* label, uint8_t out[12]) {
  if (!prf) return false;
  vector<unsigned char> digest = transcript.currentHash();
  if (digest.empty()) return false;
  return prf->prf(masterSecret, 48, label, digest.data(), digest.size(), out, 12);
}

}  // namespace qtls
