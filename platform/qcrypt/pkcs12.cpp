#include "platform/qcrypt/pkcs12.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "platform/qcrypt/init.h"
#include "platform/qcrypt/pbe_cost.h"

namespace qcrypt {

namespace {
// Nested safeContents bags deeper than this are refused (hostile files).
const int kMaxNesting = 4;

const char kTooCostly[] = "iteration count above 1000000";
const char kWrongPassphrase[] = "wrong passphrase or damaged file";
const char kDamaged[] = "damaged file";

bool withinCost(const X509_ALGOR* alg) { return pbeIterations(alg) <= kMaxPbeIterations; }
}  // namespace

PKCS12PFX::~PKCS12PFX() {
  clear();
  PKCS12_free(mP12);
}

void PKCS12PFX::clear() {
  for (EVP_PKEY* k : mKeys) EVP_PKEY_free(k);
  mKeys.clear();
  mCerts.clear();
}

RefPtr<PKCS12PFX> PKCS12PFX::parse(const vector<unsigned char>& der) {
  init();
  if (der.empty()) return RefPtr<PKCS12PFX>();
  const unsigned char* p = der.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(der.size()));
  if (!p12 || p != der.data() + der.size()) {
    PKCS12_free(p12);
    ERR_clear_error();
    return RefPtr<PKCS12PFX>();
  }
  return RefPtr<PKCS12PFX>(new PKCS12PFX(p12));
}

bool PKCS12PFX::readBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const char* pass, int passLen, int depth,
                         string& why) {
  why = kDamaged;
  if (depth > kMaxNesting) return false;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        EVP_PKEY* k = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
        if (!k) return false;
        mKeys.push_back(k);
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
        const X509_ALGOR* alg = nullptr;
        if (sig) X509_SIG_get0(sig, &alg, nullptr);
        if (!withinCost(alg)) {
          why = kTooCostly;
          return false;
        }
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, passLen);
        EVP_PKEY* k = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (!k) return false;
        mKeys.push_back(k);
        break;
      }
      case NID_certBag: {
        // Only X.509 certificates; SDSI certificates are skipped.
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509* x = PKCS12_SAFEBAG_get1_cert(bag);
        RefPtr<X509Certificate> c = X509Certificate::fromHandle(x);
        X509_free(x);
        if (!c) return false;
        mCerts.push_back(c);
        break;
      }
      case NID_safeContentsBag:
        if (!readBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLen, depth + 1, why)) return false;
        break;
      default:  // CRL and secret bags carry nothing this system imports
        break;
    }
  }
  return true;
}

bool PKCS12PFX::decrypt(const string& passphrase, string* why) {
  init();
  clear();
  string reason;
  bool ok = open(passphrase, reason);
  ERR_clear_error();
  if (!ok) clear();
  if (why) *why = ok ? string() : reason;
  return ok;
}

bool PKCS12PFX::open(const string& passphrase, string& why) {
  // An empty passphrase may stand for an empty or an absent password; the
  // MAC tells which one the file was made with.
  const char* pass = passphrase.c_str();
  int passLen = int(passphrase.size());
  if (PKCS12_mac_present(mP12)) {
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, mP12);
    if (macIterations(iter) > kMaxPbeIterations) {
      why = kTooCostly;
      return false;
    }
    if (PKCS12_verify_mac(mP12, pass, passLen) != 1) {
      why = kWrongPassphrase;
      if (!passphrase.empty() || PKCS12_verify_mac(mP12, nullptr, 0) != 1) return false;
      pass = nullptr;
    }
  }
  why = kDamaged;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(mP12);
  bool ok = safes != nullptr;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data)
      bags = PKCS12_unpack_p7data(p7);
    else if (nid == NID_pkcs7_encrypted) {
      const PKCS7_ENC_CONTENT* enc = p7->d.encrypted ? p7->d.encrypted->enc_data : nullptr;
      if (!enc || !withinCost(enc->algorithm)) {
        why = enc ? kTooCostly : kDamaged;
        ok = false;
        break;
      }
      bags = PKCS12_unpack_p7encdata(p7, pass, pass ? passLen : 0);
      if (!bags) why = kWrongPassphrase;
    } else {
      continue;  // enveloped safes (public-key privacy) are not supported
    }
    ok = bags && readBags(bags, pass, pass ? passLen : 0, 0, why);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return ok;
}

}  // namespace qcrypt
