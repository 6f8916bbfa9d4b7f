#include "platform/qcrypt/pbe_cost.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

namespace qcrypt {

namespace {

const uint64_t kUnreadable = UINT64_MAX;

uint64_t integerValue(const ASN1_INTEGER* v) {
  uint64_t out = 0;
  if (!v || ASN1_INTEGER_get_uint64(&out, v) != 1) return kUnreadable;
  return out;
}

// Product without overflow: saturates at kUnreadable.
uint64_t times(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > kUnreadable / b) return kUnreadable;
  return a * b;
}

uint64_t kdfIterations(const X509_ALGOR* keyfunc) {
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, keyfunc);
  if (ptype != V_ASN1_SEQUENCE) return kUnreadable;
  const ASN1_TYPE* param = keyfunc->parameter;
  int nid = OBJ_obj2nid(obj);
  if (nid == NID_id_pbkdf2) {
    PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), param));
    if (!kdf) return kUnreadable;
    uint64_t n = integerValue(kdf->iter);
    PBKDF2PARAM_free(kdf);
    return n;
  }
  if (nid == NID_id_scrypt) {
    SCRYPT_PARAMS* s = static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), param));
    if (!s) return kUnreadable;
    uint64_t n = times(times(integerValue(s->costParameter), integerValue(s->blockSize)),
                       integerValue(s->parallelizationParameter));
    SCRYPT_PARAMS_free(s);
    return n;
  }
  return kUnreadable;  // no other key derivation is known to PBES2
}

}  // namespace

uint64_t pbeIterations(const X509_ALGOR* alg) {
  if (!alg) return kUnreadable;
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  int nid = OBJ_obj2nid(obj);
  if (ptype != V_ASN1_SEQUENCE) return kUnreadable;
  if (nid == NID_pbes2) {
    PBE2PARAM* p = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (!p) return kUnreadable;
    uint64_t n = p->keyfunc ? kdfIterations(p->keyfunc) : kUnreadable;
    PBE2PARAM_free(p);
    return n;
  }
  // PBES1 and the PKCS#12 schemes: { salt, iterations }.
  PBEPARAM* p = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
  if (!p) return kUnreadable;
  uint64_t n = integerValue(p->iter);
  PBEPARAM_free(p);
  return n;
}

uint64_t macIterations(const ASN1_INTEGER* iter) { return iter ? integerValue(iter) : 1; }

}  // namespace qcrypt
