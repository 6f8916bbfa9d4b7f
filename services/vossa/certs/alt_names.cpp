/*
 * Copies the e-mail, DNS and IP entries of a certificate's subjectAltName extension into AltName
 * values, in certificate order.
 */
#include "services/vossa/certs/alt_names.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>

namespace vossa {

vector<AltName> readAltNames(X509* x) {
  vector<AltName> out;
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  // OpenSSL gives null when the extension is absent or cannot be decoded; both yield an empty
  // list.
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    AltName a;
    if (g->type == GEN_EMAIL || g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.ia5;
      // The length comes from the ASN.1 string, as its data need not end in a zero byte.
      string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), unsigned(ASN1_STRING_length(s)));
      a.kind = g->type == GEN_EMAIL ? 3 : 2;
      (a.kind == 3 ? a.email : a.dns) = text;
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      int n = ASN1_STRING_length(s);
      // Only 4 and 16 byte addresses are kept; an 8 byte value, for example, is skipped.
      if (n == 4) {
        uint32_t v4;
        memcpy(&v4, ASN1_STRING_get0_data(s), 4);
        a.addr.setIPv4(v4);
      } else if (n == 16) {
        memcpy(a.addr.b, ASN1_STRING_get0_data(s), 16);
      } else {
        continue;
      }
      a.kind = 1;
    } else {
      continue;
    }
    out.push_back(a);
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace vossa
