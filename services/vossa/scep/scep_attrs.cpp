/*
 * Translates between SCEP attributes in a PKCS#7 signer info and plain strings, byte vectors and
 * ints. Typed readers and writers go through one shared pair of helpers, which ask for the
 * attribute's NID and so trigger the registration with libcrypto. Readers copy the value out and
 * on failure leave the reason in `why`; numbers are read as printable text first and then parsed.
 */
#include "services/vossa/scep/scep_attrs.h"

#include <openssl/objects.h>

#include "core/utility.h"

namespace vossa {

namespace {

// Indexed by ScepAttr, as is the name table below, so both must keep the enum's order:
// SCEP_FAIL_INFO is 2 and picks the OID ending in 9.4 and "failInfo".
const char* const kOids[SCEP_ATTR_COUNT] = {
    "2.16.840.1.113733.1.9.2", "2.16.840.1.113733.1.9.3", "2.16.840.1.113733.1.9.4",
    "2.16.840.1.113733.1.9.5", "2.16.840.1.113733.1.9.6", "2.16.840.1.113733.1.9.7",
    "2.16.840.1.113733.1.9.8",
};
const char* const kNames[SCEP_ATTR_COUNT] = {
    "messageType", "pkiStatus", "failInfo", "senderNonce", "recipientNonce", "transactionID", "extensionReq",
};

bool addString(PKCS7_SIGNER_INFO* si, ScepAttr a, int type, const void* data, size_t n) {
  ASN1_STRING* s = ASN1_STRING_type_new(type);
  if (!s) return false;
  // The signer info owns the string once the attribute is added, so it is freed here on failure
  // alone.
  if (!ASN1_STRING_set(s, data, static_cast<int>(n)) || !PKCS7_add_signed_attribute(si, scepNid(a), type, s)) {
    ASN1_STRING_free(s);
    return false;
  }
  return true;
}

const ASN1_STRING* getString(PKCS7_SIGNER_INFO* si, ScepAttr a, int type, string& why) {
  ASN1_TYPE* t = PKCS7_get_signed_attribute(si, scepNid(a));
  if (!t) {
    why = "attribute missing: ";
    why += kNames[a];
    return nullptr;
  }
  // The value is a union, so the type has to be checked before the string member is read. The
  // returned string still belongs to the signer info.
  if (t->type != type) {
    why = "wrong attribute type: ";
    why += kNames[a];
    return nullptr;
  }
  return t->value.asn1_string;
}

}  // namespace

int scepNid(ScepAttr a) {
  static int nids[SCEP_ATTR_COUNT] = {};
  static bool done = false;
  if (!done) {
    for (int i = 0; i < SCEP_ATTR_COUNT; ++i) {
      // The lookup comes first, so an OID libcrypto already knows keeps its NID and is not created
      // twice.
      nids[i] = OBJ_txt2nid(kOids[i]);
      // No long name: libcrypto refuses a second object with the same one.
      if (nids[i] == NID_undef) nids[i] = OBJ_create(kOids[i], kNames[i], nullptr);
    }
    done = true;
  }
  return nids[a];
}

bool addPrintable(PKCS7_SIGNER_INFO* si, ScepAttr a, const string& text) {
  return addString(si, a, V_ASN1_PRINTABLESTRING, text.data(), text.size());
}

bool addOctets(PKCS7_SIGNER_INFO* si, ScepAttr a, const vector<unsigned char>& bytes) {
  return addString(si, a, V_ASN1_OCTET_STRING, bytes.data(), bytes.size());
}

bool getPrintable(PKCS7_SIGNER_INFO* si, ScepAttr a, string& out, string& why) {
  const ASN1_STRING* s = getString(si, a, V_ASN1_PRINTABLESTRING, why);
  if (!s) return false;
  out = string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), unsigned(ASN1_STRING_length(s)));
  return true;
}

bool getOctets(PKCS7_SIGNER_INFO* si, ScepAttr a, vector<unsigned char>& out, string& why) {
  const ASN1_STRING* s = getString(si, a, V_ASN1_OCTET_STRING, why);
  if (!s) return false;
  const unsigned char* p = ASN1_STRING_get0_data(s);
  out = vector<unsigned char>(p, p + ASN1_STRING_length(s));
  return true;
}

bool getNumber(PKCS7_SIGNER_INFO* si, ScepAttr a, int& out, string& why) {
  string text;
  if (!getPrintable(si, a, text, why)) return false;
  // Nine digits give at most 999999999, which fits an int; a tenth could overflow the sum below.
  if (text.empty() || text.size() > 9) {
    why = "bad number in ";
      why += kNames[a];
    return false;
  }
  int v = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') {
      why = "bad number in ";
      why += kNames[a];
      return false;
    }
    v = v * 10 + (c - '0');
  }
  // Written after the whole text has passed, so a bad number leaves the caller's value as it was.
  out = v;
  return true;
}

}  // namespace vossa
