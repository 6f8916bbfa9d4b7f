// User-based security for SNMPv3: keys from passwords (RFC 3414 A.2),
// localized to an engine ID, HMAC-MD5-96 and HMAC-SHA-96 authentication,
// DES-CBC (RFC 3414) and AES-128-CFB (RFC 3826) privacy.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace usm {

enum : unsigned { AUTH_MD5 = 0, AUTH_SHA = 1 };
enum : unsigned { PRIV_DES = 0, PRIV_AES = 1 };
static const unsigned kAuthParamsLen = 12;
static const unsigned kMinPassword = 8;

// Ku: the password repeated over 1 MiB, hashed. The digest is MD5 for
// AUTH_MD5 and SHA-1 otherwise; an empty password gives an empty key.
string passwordToKey(const string& password, unsigned authProto);
// Kul = digest(Ku, engine ID, Ku).
string localizeKey(const string& ku, const string& engineId, unsigned authProto);

// The first 12 bytes of the HMAC of `msg` with its authentication parameters
// (12 bytes at `authOffset`) taken as zero.
bool sign(const string& authKey, unsigned authProto, const vector<unsigned char>& msg, unsigned authOffset,
          unsigned char out[kAuthParamsLen]);
// True when the 12 bytes at authOffset are the message's signature.
bool verify(const string& authKey, unsigned authProto, const vector<unsigned char>& msg, unsigned authOffset);

// A fresh salt (privacy parameters) from the random source.
string makeSalt(unsigned privProto, uint32_t engineBoots);
// Encrypts or decrypts `in` into `out`; false for short keys or salts, or a
// DES ciphertext that is not a whole number of blocks.
bool crypt(bool encrypt, unsigned privProto, const string& privKey, uint32_t boots, uint32_t time, const string& salt,
           const vector<unsigned char>& in, vector<unsigned char>& out);

}  // namespace usm
