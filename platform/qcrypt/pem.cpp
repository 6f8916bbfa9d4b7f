#include "platform/qcrypt/pem.h"

#include <stdio.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/qcrypt/init.h"
#include "platform/qcrypt/pbe_cost.h"
#include "platform/qcrypt/x509util.h"

namespace qcrypt {

namespace {

// Trust-store directories may hold anything; files beyond this size are not
// certificates or CRLs this system reads whole.
const long kMaxFileSize = 64L * 1024 * 1024;

bool readWholeFile(const string& path, vector<unsigned char>& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  unsigned char buf[8192];
  size_t n;
  long total = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    total += long(n);
    if (total > kMaxFileSize) {
      fclose(f);
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

BIO* memBio(const void* p, size_t n) { return BIO_new_mem_buf(p, int(n)); }

// Looks like PEM: a "-----BEGIN " line somewhere in the bytes.
bool hasPemMarker(const vector<unsigned char>& data) {
  static const char kBegin[] = "-----BEGIN ";
  size_t m = sizeof kBegin - 1;
  for (size_t i = 0; i + m <= data.size(); ++i)
    if (memcmp(data.data() + i, kBegin, m) == 0) return true;
  return false;
}

// Hands the passphrase to OpenSSL; an empty one refuses, so an encrypted key
// without a passphrase fails instead of prompting on a terminal.
int passCallback(char* buf, int size, int, void* u) {
  const string* pass = static_cast<const string*>(u);
  if (!pass || pass->empty() || int(pass->size()) > size) return -1;
  memcpy(buf, pass->data(), pass->size());
  return int(pass->size());
}

int noPassCallback(char*, int, int, void*) { return -1; }

}  // namespace

RefPtr<X509Certificate> readCert(const vector<unsigned char>& data) {
  init();
  if (data.empty()) return RefPtr<X509Certificate>();
  if (!hasPemMarker(data)) return X509Certificate::parse(data);
  BIO* bio = memBio(data.data(), data.size());
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, noPassCallback, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  RefPtr<X509Certificate> cert = X509Certificate::fromHandle(x);
  X509_free(x);
  // DER that merely contains the marker bytes somewhere.
  return cert ? cert : X509Certificate::parse(data);
}

RefPtr<X509Crl> readCrl(const vector<unsigned char>& data) {
  init();
  if (data.empty()) return RefPtr<X509Crl>();
  if (!hasPemMarker(data)) return X509Crl::parse(data);
  BIO* bio = memBio(data.data(), data.size());
  X509_CRL* crl = bio ? PEM_read_bio_X509_CRL(bio, nullptr, noPassCallback, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  RefPtr<X509Crl> out = X509Crl::fromHandle(crl);
  X509_CRL_free(crl);
  return out ? out : X509Crl::parse(data);
}

RefPtr<X509Certificate> readCertFromFile(const string& path) {
  vector<unsigned char> data;
  if (!readWholeFile(path, data)) return RefPtr<X509Certificate>();
  return readCert(data);
}

RefPtr<X509Crl> readCrlFromFile(const string& path) {
  vector<unsigned char> data;
  if (!readWholeFile(path, data)) return RefPtr<X509Crl>();
  return readCrl(data);
}

CertificateList readCertChain(const string& text) {
  init();
  CertificateList out;
  BIO* bio = memBio(text.data(), text.size());
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) break;
    bool more = true;
    if (strcmp(name, PEM_STRING_X509) == 0) {
      RefPtr<X509Certificate> c = X509Certificate::parse(der, size_t(len));
      if (c)
        out.push_back(c);
      else
        more = false;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!more) break;
  }
  BIO_free(bio);
  // The reader ends with "no start line" at the end of the text.
  ERR_clear_error();
  return out;
}

namespace {

// True when no PKCS#8 "ENCRYPTED PRIVATE KEY" block of the text asks for
// more key derivation than the bound.
bool encryptedKeysWithinCost(const string& text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") < 0) return true;
  BIO* bio = memBio(text.data(), text.size());
  if (!bio) return false;
  bool ok = true;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (ok && PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    if (strcmp(name, PEM_STRING_PKCS8) == 0) {
      const unsigned char* p = data;
      X509_SIG* sig = d2i_X509_SIG(nullptr, &p, len);
      const X509_ALGOR* alg = nullptr;
      if (sig) X509_SIG_get0(sig, &alg, nullptr);
      ok = pbeIterations(alg) <= kMaxPbeIterations;
      X509_SIG_free(sig);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

}  // namespace

EVP_PKEY* readPrivateKeyHandle(const string& text, const string& passphrase) {
  init();
  if (!encryptedKeysWithinCost(text)) return nullptr;
  BIO* bio = memBio(text.data(), text.size());
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, passCallback, const_cast<string*>(&passphrase));
  BIO_free(bio);
  ERR_clear_error();
  return key;
}

string encodePemType(const vector<unsigned char>& der, const char* type) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return string();
  string out;
  if (PEM_write_bio(bio, type, "", der.data(), long(der.size())) > 0) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    if (n > 0) out = string(p, unsigned(n));
  }
  BIO_free(bio);
  return out;
}

}  // namespace qcrypt
