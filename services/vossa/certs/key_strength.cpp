/*
 * Decides by key family whether a key may be certified, and returns the text of the refusal or an
 * empty string. RSA is judged by its size and EC by how its curve is encoded.
 */
#include "services/vossa/certs/key_strength.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <string.h>


namespace vossa {

string weakKeyReason(EVP_PKEY* key) {
  if (!key) return "no key in request";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      int bits = EVP_PKEY_get_bits(key);
      // The limit itself passes: 2047 bits are refused and 2048 accepted.
      if (bits < kMinRsaBits)
        return "RSA key of " + to_string(bits) + " bits refused: at least " + to_string(kMinRsaBits) + " required";
      return string();
    }
    case EVP_PKEY_EC: {
      char encoding[32] = {0};
      size_t len = 0;
      // A failed query counts as a refusal too, so a key whose encoding cannot be read is not let
      // through.
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, &len) != 1 ||
          strcmp(encoding, OSSL_PKEY_EC_ENCODING_GROUP) != 0)
        return "EC key without a named curve refused";
      char group[64] = {0};
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
        return "EC key without a named curve refused";
      return string();
    }
    default:
      return string();
  }
}

}  // namespace vossa
