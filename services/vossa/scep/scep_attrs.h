// The SCEP signed attributes: their object identifiers (registered with
// libcrypto once per process) and reading and writing their values.
#pragma once

#include <openssl/pkcs7.h>

#include "core/string.h"
#include "core/vector.h"

namespace vossa {

enum ScepAttr {
  SCEP_MESSAGE_TYPE,
  SCEP_PKI_STATUS,
  SCEP_FAIL_INFO,
  SCEP_SENDER_NONCE,
  SCEP_RECIPIENT_NONCE,
  SCEP_TRANSACTION_ID,
  SCEP_EXTENSION_REQ,
  SCEP_ATTR_COUNT
};

// The NID of an attribute; registers all of them on first use.
int scepNid(ScepAttr a);

// Adds a PrintableString or OCTET STRING attribute; false on failure.
bool addPrintable(PKCS7_SIGNER_INFO* si, ScepAttr a, const string& text);
bool addOctets(PKCS7_SIGNER_INFO* si, ScepAttr a, const vector<unsigned char>& bytes);

// Reads an attribute of the expected type; false when it is absent or of
// another type (`why` then says which).
bool getPrintable(PKCS7_SIGNER_INFO* si, ScepAttr a, string& out, string& why);
bool getOctets(PKCS7_SIGNER_INFO* si, ScepAttr a, vector<unsigned char>& out, string& why);
// A PrintableString holding a decimal number up to 9 digits.
bool getNumber(PKCS7_SIGNER_INFO* si, ScepAttr a, int& out, string& why);

}  // namespace vossa
