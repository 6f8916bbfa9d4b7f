/*
 * Checks one signer of a PKCS#7 signed message against a certificate chosen by the caller. The
 * signature covers only the signed attributes, and a digest among these covers the content, so
 * both links have to hold. The first step that fails ends the check and puts its reason in `why`.
 */
#include "services/vossa/scep/scep_verify.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string.h>

namespace vossa {

namespace {

// A null or empty list gives false, as the loop then has no entry to visit.
bool listed(STACK_OF(X509_ALGOR) * algs, int nid) {
  for (int i = 0; i < sk_X509_ALGOR_num(algs); ++i) {
    if (OBJ_obj2nid(sk_X509_ALGOR_value(algs, i)->algorithm) == nid) return true;
  }
  return false;
}

// The content digest; empty for algorithms other than the three accepted.
bool contentDigest(int nid, const ASN1_OCTET_STRING* data, unsigned char* md, unsigned* len) {
  if (nid != NID_md5 && nid != NID_sha1 && nid != NID_sha256) return false;
  const EVP_MD* type = EVP_get_digestbynid(nid);
  return type && EVP_Digest(ASN1_STRING_get0_data(data), size_t(ASN1_STRING_length(data)), md, len, type, nullptr);
}

bool verifyAttrs(PKCS7_SIGNER_INFO* si, const EVP_MD* md, X509* signer, string& why) {
  unsigned char* abuf = nullptr;
  // The signature is made over the attributes encoded as an explicit SET OF, while the message
  // carries them under an implicit tag. They are therefore encoded anew here, into a buffer that
  // OpenSSL allocates and this function frees.
  int alen = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &abuf, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (alen <= 0 || !abuf) {
    why = "unable to convert signed attributes";
    return false;
  }
  EVP_PKEY* pub = X509_get0_pubkey(signer);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL can return negative values for errors, so only 1 counts as success.
  bool ok = pub && ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pub) == 1 &&
            EVP_DigestVerify(ctx, si->enc_digest->data, size_t(si->enc_digest->length), abuf, size_t(alen)) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(abuf);
  if (!ok) why = "signed attribute signature not matching";
  return ok;
}

}  // namespace

bool verifySignerInfo(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* signer, string& why) {
  int nid = OBJ_obj2nid(si->digest_alg->algorithm);
  if (!listed(p7->d.sign->md_algs, nid)) {
    why = "can't match signer info MD to signature";
    return false;
  }
  ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(si->auth_attr);
  if (!expected) {
    why = "unable to find message digest";
    return false;
  }
  // A detached signature, which has no embedded content, is refused.
  PKCS7* content = p7->d.sign->contents;
  if (!content || !PKCS7_type_is_data(content) || !content->d.data) {
    why = "no content or type not data";
    return false;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The lengths are compared before memcmp, so it cannot read past a shorter digest attribute.
  if (!contentDigest(nid, content->d.data, md, &len) || len != unsigned(ASN1_STRING_length(expected)) ||
      memcmp(md, ASN1_STRING_get0_data(expected), len) != 0) {
    why = "content digest mismatch";
    return false;
  }
  const EVP_MD* type = EVP_get_digestbyname(OBJ_nid2sn(nid));
  if (!type) {
    why = "digest algo not found";
    return false;
  }
  return verifyAttrs(si, type, signer, why);
}

}  // namespace vossa
