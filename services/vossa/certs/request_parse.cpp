/*
 * Turns the bytes of a PKCS#10 request into an OpenSSL object and copies what it asks for into a
 * CertParams. A caller parses first and passes the X509_REQ on to be read into a parameter set or
 * to have its public key taken out. No state is kept between calls, so what matters is ownership:
 * the request and the extracted key belong to the caller, while objects decoded along the way are
 * freed here. Absent or unusable fields are left unset rather than failing the whole read.
 */
#include "services/vossa/certs/request_parse.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/init.h"
#include "services/vossa/certs/cert_parse.h"

namespace vossa {

namespace {

// The text of the request attribute `nid` when it is ASCII.
bool attributeText(X509_REQ* req, int nid, string& out) {
  // Only the first attribute with this NID and its first value are read. `out` is written just
  // before a true return, so on false the caller's string keeps its content.
  int at = X509_REQ_get_attr_by_NID(req, nid, -1);
  if (at < 0) return false;
  ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(req, at), 0);
  if (!v) return false;
  int type = v->type;
  if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
      type != V_ASN1_BMPSTRING) {
    cerr << "warn: " << (type == V_ASN1_T61STRING || type == V_ASN1_UNIVERSALSTRING ? "legacy" : "invalid")
         << " string type: " << type << " for NID: " << nid << endl;
    // The value is read as an ASN1_STRING below, so types whose union member is something else,
    // such as a boolean or an object, must leave here. The rest, T61String for one, go on with
    // only the warning and still have to pass the byte check.
    if (type < 0 || type > 30 || type == V_ASN1_SEQUENCE || type == V_ASN1_SET || type == V_ASN1_OBJECT ||
        type == V_ASN1_BOOLEAN || type == V_ASN1_NULL)
      return false;
  }
  const ASN1_STRING* s = v->value.asn1_string;
  const unsigned char* p = ASN1_STRING_get0_data(s);
  int n = ASN1_STRING_length(s);
  if (type == V_ASN1_BMPSTRING) {
    string ascii;
    // BMPString holds two bytes per character, high byte first: 00 41 gives 'A', while 01 41 is
    // refused because its high byte is not zero.
    for (int i = 0; i + 1 < n; i += 2) {
      if (p[i] != 0 || p[i + 1] < 0x20 || p[i + 1] > 0x7e) {
        cout << "ASN1_STRING contains non ASCII caracters" << endl;
        return false;
      }
      ascii += char(p[i + 1]);
    }
    out = ascii;
    return true;
  }
  for (int i = 0; i < n; ++i)
    if (p[i] < 0x20 || p[i] > 0x7e) {
      cout << "ASN1_STRING contains non ASCII caracters" << endl;
      return false;
    }
  out.assign(reinterpret_cast<const char*>(p), unsigned(n));
  return true;
}

uint32_t requestedUsage(STACK_OF(X509_EXTENSION) * exts) {
  // Collects both extensions in one word: key usage in the low 16 bits, extended usage from bit 16
  // up. digitalSignature (0x80), keyEncipherment (0x20) and serverAuth (0x10000) give 0x100a0,
  // which usageFromReport then converts.
  uint32_t report = 0;
  if (ASN1_BIT_STRING* ku = static_cast<ASN1_BIT_STRING*>(X509V3_get_d2i(exts, NID_key_usage, nullptr, nullptr))) {
    // DER drops trailing zero bits, so the string may have one byte, or none; the length guards
    // each read.
    if (ku->length > 0) report |= ku->data[0];
    if (ku->length > 1) report |= uint32_t(ku->data[1]) << 8;
    ASN1_BIT_STRING_free(ku);
  }
  if (EXTENDED_KEY_USAGE* eku =
          static_cast<EXTENDED_KEY_USAGE*>(X509V3_get_d2i(exts, NID_ext_key_usage, nullptr, nullptr))) {
    static const struct {
      int nid;
      uint32_t bit;
    } kMap[] = {{NID_server_auth, 0x10000},   {NID_client_auth, 0x20000}, {NID_code_sign, 0x40000},
                {NID_email_protect, 0x80000}, {NID_time_stamp, 0x100000}, {NID_OCSP_sign, 0x200000},
                {NID_dvcs, 0x400000}};
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
      for (const auto& m : kMap)
        if (m.nid == nid) report |= m.bit;
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  // (The crypto library reports decipherOnly, the second byte's top bit,
  // as 0x8000.)
  return usageFromReport(report);
}

vector<AltName> requestedAltNames(STACK_OF(X509_EXTENSION) * exts) {
  vector<AltName> out;
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    AltName a;
    if (g->type == GEN_EMAIL || g->type == GEN_DNS) {
      string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.ia5)),
                  unsigned(ASN1_STRING_length(g->d.ia5)));
      a.kind = g->type == GEN_EMAIL ? 3 : 2;
      (a.kind == 3 ? a.email : a.dns) = text;
    } else if (g->type == GEN_IPADD && (g->d.iPAddress->length == 4 || g->d.iPAddress->length == 16)) {
      a.kind = 1;
      if (g->d.iPAddress->length == 4) {
        uint32_t v4;
        // Copied as raw bytes, so v4 holds the address in network order whatever the host's byte
        // order.
        memcpy(&v4, g->d.iPAddress->data, 4);
        a.addr.setIPv4(v4);
      } else {
        memcpy(a.addr.b, g->d.iPAddress->data, 16);
      }
    } else {
      continue;
    }
    out.push_back(a);
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

X509_REQ* readRequest(const vector<unsigned char>& bytes) {
  if (bytes.empty()) return nullptr;
  const unsigned char* p = bytes.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(bytes.size()));
  // d2i moves p past what it parsed, so DER counts only if it uses up the whole buffer. With
  // trailing bytes the result is freed and the input is tried as PEM.
  if (req && p == bytes.data() + bytes.size()) return req;
  X509_REQ_free(req);
  BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
  req = bio ? PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // The failed DER attempt leaves entries in OpenSSL's error queue, which a later, unrelated check
  // could take for its own.
  qcrypt::clearErrors();
  return req;
}

EVP_PKEY* requestKey(X509_REQ* req) {
  // This call takes a reference of its own, so the key outlives the request, and the branch that
  // refuses it must free it.
  EVP_PKEY* key = X509_REQ_get_pubkey(req);
  int id = key ? EVP_PKEY_get_base_id(key) : 0;
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC) return key;
  if (key) {
    cerr << "pkeypub rsa key" << endl;
    cerr << "pkeypub ec key" << endl;
  }
  EVP_PKEY_free(key);
  return nullptr;
}

void paramsFromRequest(X509_REQ* req, CertParams& p) {
  // Resets the whole set, so nothing from an earlier use survives. Size and key type are then
  // cleared so that defaults don't pass for requested values; days stays 0, as a request carries
  // no validity period.
  p = CertParams();
  p.keySize = 0;
  p.days = 0;
  p.keyType = KEY_NONE;
  X509_NAME* name = X509_REQ_get_subject_name(req);
  // Indexed by SubjectName::Attr: the order and number of entries must match that enum up to
  // ATTR_COUNT.
  static const int kNids[] = {NID_countryName,      NID_stateOrProvinceName,    NID_localityName,
                              NID_organizationName, NID_organizationalUnitName, NID_commonName,
                              NID_serialNumber};
  for (int a = 0; a < SubjectName::ATTR_COUNT; ++a) {
    int at = X509_NAME_get_index_by_NID(name, kNids[a], -1);
    if (at < 0) continue;
    unsigned char* utf8 = nullptr;
    // A negative length means the conversion failed; the attribute is then left unset, and utf8 is
    // still null, which OPENSSL_free accepts.
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (n >= 0) p.subject.set(SubjectName::Attr(a), string(reinterpret_cast<const char*>(utf8), unsigned(n)));
    OPENSSL_free(utf8);
  }
  attributeText(req, NID_pkcs9_challengePassword, p.challengePassword);
  attributeText(req, NID_pkcs9_unstructuredName, p.unstructuredName);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  if (exts) {
    p.altNames = requestedAltNames(exts);
    p.keyUsage = requestedUsage(exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // A borrowed pointer, unlike the one in requestKey: it must not be freed here.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  int id = key ? EVP_PKEY_get_base_id(key) : 0;
  if (id == EVP_PKEY_RSA) {
    p.keyType = KEY_RSA;
    p.keySize = uint32_t(EVP_PKEY_get_bits(key));
  } else if (id == EVP_PKEY_EC) {
    p.keyType = KEY_EC;
    char group[64];
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) p.curve = uint32_t(OBJ_txt2nid(group));
  } else {
    cout << "unsupported key" << endl;
  }
}

}  // namespace vossa
