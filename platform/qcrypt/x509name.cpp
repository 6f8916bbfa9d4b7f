/*
 * Keeps a distinguished name in two forms, seven text attributes and an OpenSSL X509_NAME, and
 * keeps them in step. Parsing or assigning replaces the OpenSSL form and reads the attributes from
 * it; set changes only an attribute and marks the OpenSSL form stale. Methods that need that form
 * call rebuild first, so several set calls cost one rebuild. Even const methods may therefore
 * replace the X509_NAME.
 */
#include "platform/qcrypt/x509name.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace qcrypt {

namespace {

// Indexed by Attr, so the order must match that enum; it is also the order in which rebuild writes
// the entries.
const int kAttrNids[DistinguishedName::ATTR_COUNT] = {
    NID_countryName,      NID_stateOrProvinceName,    NID_localityName, NID_organizationName,
    NID_organizationalUnitName, NID_commonName, NID_serialNumber};

}  // namespace

DistinguishedName::DistinguishedName() : m_name(X509_NAME_new()), m_dirty(false) {}

DistinguishedName::DistinguishedName(const DistinguishedName& o) : m_name(nullptr), m_dirty(false) {
  for (int i = 0; i < ATTR_COUNT; ++i) m_attrs[i] = o.m_attrs[i];
  // Brings the source up to date first, so that the duplicate includes attributes set but not yet
  // encoded.
  o.rebuild();
  m_name = X509_NAME_dup(o.m_name);
  if (!m_name) m_name = X509_NAME_new();
}

DistinguishedName& DistinguishedName::operator=(const DistinguishedName& o) {
  if (this != &o) {
    for (int i = 0; i < ATTR_COUNT; ++i) m_attrs[i] = o.m_attrs[i];
    o.rebuild();
    X509_NAME* n = X509_NAME_dup(o.m_name);
    X509_NAME_free(m_name);
    m_name = n ? n : X509_NAME_new();
    m_dirty = false;
  }
  return *this;
}

DistinguishedName::~DistinguishedName() { X509_NAME_free(m_name); }

bool DistinguishedName::parse(const unsigned char* der, size_t len) {
  const unsigned char* p = der;
  X509_NAME* n = d2i_X509_NAME(nullptr, &p, long(len));
  // The old name is released only after a full parse; trailing bytes count as failure.
  if (!n || p != der + len) {
    X509_NAME_free(n);
    *this = DistinguishedName();
    return false;
  }
  X509_NAME_free(m_name);
  m_name = n;
  m_dirty = false;
  readAttrs();
  return true;
}

bool DistinguishedName::assign(const X509_NAME* name) {
  if (!name) return false;
  X509_NAME* n = X509_NAME_dup(name);
  if (!n) return false;
  X509_NAME_free(m_name);
  m_name = n;
  m_dirty = false;
  readAttrs();
  return true;
}

void DistinguishedName::readAttrs() {
  for (int i = 0; i < ATTR_COUNT; ++i) {
    m_attrs[i] = string();
    // Searching from -1 starts at the first entry, so of two OU values the first one is kept.
    int pos = X509_NAME_get_index_by_NID(m_name, kAttrNids[i], -1);
    if (pos < 0) continue;
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(m_name, pos));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, v);
    if (n >= 0) m_attrs[i] = string(reinterpret_cast<const char*>(utf8), unsigned(n));
    OPENSSL_free(utf8);
  }
}

void DistinguishedName::set(Attr a, const string& value) {
  if (a < 0 || a >= ATTR_COUNT) return;
  m_attrs[a] = value;
  m_dirty = true;
}

void DistinguishedName::rebuild() const {
  if (!m_dirty) return;
  X509_NAME* n = X509_NAME_new();
  // The old form and the dirty mark both stay, so the next use tries again.
  if (!n) return;
  for (int i = 0; i < ATTR_COUNT; ++i) {
    const string& v = m_attrs[i];
    if (v.empty()) continue;
    // Position -1 appends and set 0 starts a new RDN, so each attribute stands alone instead of
    // joining a multi-valued one.
    X509_NAME_add_entry_by_NID(n, kAttrNids[i], MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()), int(v.size()), -1, 0);
  }
  X509_NAME_free(m_name);
  m_name = n;
  m_dirty = false;
}

bool DistinguishedName::empty() const {
  rebuild();
  return X509_NAME_entry_count(m_name) == 0;
}

vector<unsigned char> DistinguishedName::serialize() const {
  rebuild();
  vector<unsigned char> out;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (X509_NAME_get0_der(m_name, &p, &len) == 1) out = vector<unsigned char>(p, p + len);
  return out;
}

// The pointer stays valid only until this name is parsed, assigned or rebuilt after a set, each of
// which frees the old X509_NAME.
X509_NAME* DistinguishedName::handle() const {
  rebuild();
  return m_name;
}

string DistinguishedName::str() const {
  rebuild();
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return string();
  // Without ESC_MSB, UTF-8 bytes above 0x7F are printed as they are instead of as hex escapes.
  unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS |
                        (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  string out;
  if (X509_NAME_print_ex(bio, m_name, 0, flags) >= 0) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    if (n > 0) out = string(p, unsigned(n));
  }
  BIO_free(bio);
  return out;
}

// The canonical comparison ignores letter case and surplus spaces in text values, so "Example
// Org" equals "example org".
bool DistinguishedName::operator==(const DistinguishedName& o) const {
  rebuild();
  o.rebuild();
  return X509_NAME_cmp(m_name, o.m_name) == 0;
}

}  // namespace qcrypt
