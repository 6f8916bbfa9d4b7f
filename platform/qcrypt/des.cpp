// Single DES, 3DES and RC4 through libcrypto's low-level functions: their
// EVP forms exist only in the legacy provider, these work without one.
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/rc4.h>

#include "platform/qcrypt/cipher.h"

namespace qcrypt {

// The header stores key schedules as plain byte arrays, so it needs no OpenSSL DES or RC4 header.
// These checks stop the build if a library type outgrows its array.
static_assert(sizeof(DES_key_schedule) <= 128, "DES schedule storage");
static_assert(sizeof(RC4_KEY) <= 1040, "RC4 state storage");

namespace {

// The cast relies on the alignas(8) of the byte arrays in the class.
DES_key_schedule* sched(unsigned char* p) { return reinterpret_cast<DES_key_schedule*>(p); }

// The unchecked call accepts weak keys and wrong parity, which the checked one would refuse. The
// local key copy is wiped because the schedule is all that is needed afterwards.
void setDesKey(const uint8_t* key, unsigned char* schedule) {
  DES_cblock k;
  memcpy(k, key, 8);
  DES_set_key_unchecked(&k, sched(schedule));
  OPENSSL_cleanse(k, sizeof k);
}

}  // namespace

DES::DES() { memset(mSchedule, 0, sizeof mSchedule); }
DES::~DES() { OPENSSL_cleanse(mSchedule, sizeof mSchedule); }

// A wrong length clears mKeyed, so CBC refuses to run even if an earlier key was accepted.
bool DES::setKey(const void* key, size_t len) {
  mKeyed = len == 8;
  if (mKeyed) setDesKey(static_cast<const uint8_t*>(key), mSchedule);
  return mKeyed;
}

// The const_cast only satisfies the library's parameter type; the input block is read, not
// changed.
void DES::encryptBlock(const uint8_t* in, uint8_t* out) {
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in)), reinterpret_cast<DES_cblock*>(out), sched(mSchedule),
                  DES_ENCRYPT);
}

void DES::decryptBlock(const uint8_t* in, uint8_t* out) {
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in)), reinterpret_cast<DES_cblock*>(out), sched(mSchedule),
                  DES_DECRYPT);
}

bool DES::cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  // The library would fill a partial last block and write it whole: n = 12 would produce 16 bytes.
  // Such lengths are refused before the call.
  if (!mKeyed || n % 8) return false;
  DES_cblock v;
  // DES_ncbc_encrypt overwrites its IV with the last ciphertext block, so it works on a copy and
  // the caller's iv stays as it was.
  memcpy(v, iv, 8);
  DES_ncbc_encrypt(in, out, long(n), sched(mSchedule), &v, DES_ENCRYPT);
  return true;
}

bool DES::cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  if (!mKeyed || n % 8) return false;
  DES_cblock v;
  memcpy(v, iv, 8);
  // Decryption uses the same schedule as encryption; the flag makes the library apply the round
  // keys in reverse.
  DES_ncbc_encrypt(in, out, long(n), sched(mSchedule), &v, DES_DECRYPT);
  return true;
}

DES3::DES3() { memset(mSchedule, 0, sizeof mSchedule); }
DES3::~DES3() { OPENSSL_cleanse(mSchedule, sizeof mSchedule); }

// Only the 24-byte form is accepted, so a two-key caller must pass k1 || k2 || k1. If k1 equals k2
// the first two steps cancel and the result is single DES under k3.
bool DES3::setKey(const void* key, size_t len) {
  mKeyed = len == 24;
  if (!mKeyed) return false;
  const uint8_t* k = static_cast<const uint8_t*>(key);
  // The parts start at bytes 0, 8 and 16 and fill schedules 0, 1 and 2.
  for (int i = 0; i < 3; ++i) setDesKey(k + 8 * i, mSchedule[i]);
  return true;
}

void DES3::encryptBlock(const uint8_t* in, uint8_t* out) {
  DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in)), reinterpret_cast<DES_cblock*>(out), sched(mSchedule[0]),
                   sched(mSchedule[1]), sched(mSchedule[2]), DES_ENCRYPT);
}

// The schedules are passed in the same order as for encryption; the flag makes the library undo k3
// first, then k2, then k1.
void DES3::decryptBlock(const uint8_t* in, uint8_t* out) {
  DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in)), reinterpret_cast<DES_cblock*>(out), sched(mSchedule[0]),
                   sched(mSchedule[1]), sched(mSchedule[2]), DES_DECRYPT);
}

// Chaining wraps around the whole triple operation, so there is one 8-byte iv, not one for each
// key.
bool DES3::cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  if (!mKeyed || n % 8) return false;
  DES_cblock v;
  memcpy(v, iv, 8);
  DES_ede3_cbc_encrypt(in, out, long(n), sched(mSchedule[0]), sched(mSchedule[1]), sched(mSchedule[2]), &v,
                       DES_ENCRYPT);
  return true;
}

bool DES3::cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  if (!mKeyed || n % 8) return false;
  DES_cblock v;
  memcpy(v, iv, 8);
  DES_ede3_cbc_encrypt(in, out, long(n), sched(mSchedule[0]), sched(mSchedule[1]), sched(mSchedule[2]), &v,
                       DES_DECRYPT);
  return true;
}

RC4::RC4() { memset(mState, 0, sizeof mState); }
RC4::~RC4() { OPENSSL_cleanse(mState, sizeof mState); }

// Setting a key, even the same one, restarts the key stream from its beginning.
void RC4::setKey(const void* key, size_t len) {
  RC4_set_key(reinterpret_cast<RC4_KEY*>(mState), int(len), static_cast<const unsigned char*>(key));
}

// The state moves on by n bytes, so calls of 10 and 20 bytes equal one of 30. Two directions
// sharing a key need separate objects. The leading :: selects the library function, which the
// class name would otherwise hide.
void RC4::encrypt(const void* in, void* out, size_t n) {
  ::RC4(reinterpret_cast<RC4_KEY*>(mState), n, static_cast<const unsigned char*>(in),
        static_cast<unsigned char*>(out));
}

}  // namespace qcrypt
