/*
 * Holds the key, signature and cipher steps of SNMPv3 user security, with no state kept between
 * calls. A password becomes a key in passwordToKey(), localizeKey() binds that key to one engine,
 * and the result serves sign(), verify() or crypt(). The same authentication protocol must be
 * given at every step, since it selects the digest. When sending, encryption comes before signing,
 * because the signature covers the bytes as they go out.
 */
#include "services/snmp/usm.h"

#include <string.h>

#include "platform/qcrypt/cipher.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/hmac.h"
#include "platform/qcrypt/rng.h"

namespace usm {

// Any value other than AUTH_MD5 means SHA-1.
static qcrypt::HashID hashOf(unsigned authProto) {
  return authProto == AUTH_MD5 ? qcrypt::HASH_MD5 : qcrypt::HASH_SHA1;
}

string passwordToKey(const string& password, unsigned authProto) {
  // Also keeps the modulo below from dividing by zero.
  if (password.empty()) return string();
  qcrypt::Digest* d = qcrypt::newDigest(hashOf(authProto));
  unsigned char block[64];
  // The position carries over from block to block, so the repetition is not cut at 64 bytes: with
  // a 10-character password the second block starts at index 4.
  unsigned at = 0;
  for (unsigned done = 0; done < 1048576; done += 64) {
    for (unsigned i = 0; i < 64; ++i) block[i] = (unsigned char)password[at++ % password.size()];
    at %= password.size();
    d->update(block, 64);
  }
  vector<unsigned char> ku = d->final();
  delete d;
  memset(block, 0, sizeof block);
  return string(reinterpret_cast<const char*>(ku.data()), unsigned(ku.size()));
}

// The key goes in on both sides of the engine ID, so the same password gives a different key on
// each engine. The result is 16 bytes for MD5 and 20 for SHA-1.
string localizeKey(const string& ku, const string& engineId, unsigned authProto) {
  qcrypt::Digest* d = qcrypt::newDigest(hashOf(authProto));
  d->update(ku.data(), ku.size());
  d->update(engineId.data(), engineId.size());
  d->update(ku.data(), ku.size());
  vector<unsigned char> kul = d->final();
  delete d;
  return string(reinterpret_cast<const char*>(kul.data()), unsigned(kul.size()));
}

bool sign(const string& authKey, unsigned authProto, const vector<unsigned char>& msg, unsigned authOffset,
          unsigned char out[kAuthParamsLen]) {
  // The 12-byte field must lie wholly inside the message, as the pointer arithmetic below relies
  // on it.
  if (authKey.empty() || authOffset + kAuthParamsLen > msg.size()) return false;
  qcrypt::HMAC h(hashOf(authProto), authKey.data(), authKey.size());
  if (!h.valid()) return false;
  static const unsigned char zeros[kAuthParamsLen] = {};
  // Three pieces feed the HMAC as if the field were zero, without copying or changing the message.
  // So verify() can pass a received message with its signature still in place.
  h.update(msg.data(), authOffset);
  h.update(zeros, kAuthParamsLen);
  h.update(msg.data() + authOffset + kAuthParamsLen, msg.size() - authOffset - kAuthParamsLen);
  vector<unsigned char> mac = h.final();
  memcpy(out, mac.data(), kAuthParamsLen);
  return true;
}

// Recomputes the signature and compares. The bounds check in sign() also covers the reads at
// authOffset below.
bool verify(const string& authKey, unsigned authProto, const vector<unsigned char>& msg, unsigned authOffset) {
  unsigned char mac[kAuthParamsLen];
  if (!sign(authKey, authProto, msg, authOffset, mac)) return false;
  // Every byte compared, so the time taken tells nothing.
  unsigned char diff = 0;
  for (unsigned i = 0; i < kAuthParamsLen; ++i) diff |= (unsigned char)(mac[i] ^ msg[authOffset + i]);
  return diff == 0;
}

// All eight bytes are random for AES; for DES the first four are replaced by the boot count, high
// byte first, and the last four stay random. If the random source fails the salt is empty, which
// crypt() then refuses.
string makeSalt(unsigned privProto, uint32_t engineBoots) {
  unsigned char s[8];
  if (!qcrypt::getDefaultRng().fill(s, sizeof s)) return string();
  if (privProto == PRIV_DES) {
    s[0] = (unsigned char)(engineBoots >> 24);
    s[1] = (unsigned char)(engineBoots >> 16);
    s[2] = (unsigned char)(engineBoots >> 8);
    s[3] = (unsigned char)engineBoots;
  }
  return string(reinterpret_cast<const char*>(s), 8);
}

bool crypt(bool encrypt, unsigned privProto, const string& privKey, uint32_t boots, uint32_t time, const string& salt,
           const vector<unsigned char>& in, vector<unsigned char>& out) {
  // Both ciphers use 16 key bytes: DES takes 8 as key and 8 for the IV, AES takes all 16. Further
  // bytes, as in a 20-byte SHA-1 key, are ignored.
  if (salt.size() != 8 || privKey.size() < 16) return false;
  const unsigned char* key = reinterpret_cast<const unsigned char*>(privKey.data());
  const unsigned char* s = reinterpret_cast<const unsigned char*>(salt.data());
  out.clear();
  if (privProto == PRIV_DES) {
    // Applies to encryption too, so the caller must pad beforehand.
    if (in.size() % 8) return false;
    unsigned char iv[8];
    for (unsigned i = 0; i < 8; ++i) iv[i] = key[8 + i] ^ s[i];
    qcrypt::DES des;
    if (!des.setKey(key, 8)) return false;
    out.resize(in.size());
    if (in.empty()) return true;
    return encrypt ? des.cbcEncrypt(iv, in.data(), out.data(), in.size())
                   : des.cbcDecrypt(iv, in.data(), out.data(), in.size());
  }
  if (privProto == PRIV_AES) {
    // The IV is boots, time and salt, the numbers high byte first. Decryption therefore needs the
    // same boots and time values that the sender used.
    unsigned char iv[16] = {(unsigned char)(boots >> 24), (unsigned char)(boots >> 16), (unsigned char)(boots >> 8),
                            (unsigned char)boots,         (unsigned char)(time >> 24),  (unsigned char)(time >> 16),
                            (unsigned char)(time >> 8),   (unsigned char)time};
    memcpy(iv + 8, s, 8);
    qcrypt::AES128 aes;
    if (!aes.setKey(key, 16)) return false;
    out.resize(in.size());
    if (in.empty()) return true;
    return encrypt ? aes.cfbEncrypt(iv, in.data(), out.data(), in.size())
                   : aes.cfbDecrypt(iv, in.data(), out.data(), in.size());
  }
  return false;
}

}  // namespace usm
