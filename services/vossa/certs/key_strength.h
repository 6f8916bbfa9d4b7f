// The keys this CA certifies: RSA keys of 2048 bits or more, and EC keys
// on a named curve (a key with explicit curve parameters names no curve a
// verifier knows, and openssl refuses such certificates). Other key types
// are not judged here.
#pragma once

#include <openssl/types.h>

#include "core/string.h"

namespace vossa {

const int kMinRsaBits = 2048;

// Why the CA refuses to certify the key; empty when it does not.
string weakKeyReason(EVP_PKEY* key);

}  // namespace vossa
