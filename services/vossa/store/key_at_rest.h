// Private keys at rest: each stored key is RC4-encrypted under its own
// 20-byte object key,
//   SHA-1(salt and its NUL, seed (u32 LE), per-device value, id (u32 LE)
//         [, slot (u32 LE) when slot is not 0])
// The slot keeps a second key of the same object (a "next" key) off the
// keystream of the first. The plain text is PKCS#1 RSAPrivateKey (key type
// 1) or SEC 1 ECPrivateKey (3), or for an EC object without private part
// the SubjectPublicKeyInfo.
#pragma once

#include <openssl/types.h>
#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace vossa {

string objectKey(uint32_t id, uint32_t slot = 0);
// The encrypted DER of an RSA or EC key; false (out empty) for other keys.
bool encryptKey(uint32_t id, EVP_PKEY* key, vector<unsigned char>& out, uint32_t slot = 0);
// The key, or null (empty field, unknown key type, or bytes that do not
// parse, which prints "decrypt key failed").
EVP_PKEY* decryptKey(uint32_t id, uint32_t keyType, const vector<unsigned char>& stored, uint32_t slot = 0);

}  // namespace vossa
