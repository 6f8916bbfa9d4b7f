/*
 * Answers key requests from the bus, each from its message alone, with no state kept between
 * calls. The command number selects the work: checking or generating a private key, or unpacking a
 * PKCS#12 file into separate lists of certificates and keys. Results travel back as DER bytes in
 * the reply, and problems as failure messages with a text.
 */
#include "services/vossa/worker.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/iostream.h"
#include "platform/qcrypt/pkcs12.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/vossa/certs/keygen.h"

namespace vossa {

namespace {

const zl::raw_id kKeyDer(202);
const zl::u32_id kKeyParam(103);
const zl::string_id kPassphrase(16);
const zl::raw_array_id kCertDers(129);
const zl::raw_array_id kKeyDers(143);

// An empty DER is the one sign of failure tested here; the caller supplies the text because two
// commands share this path.
zl::message newKeyReply(const zl::message& req, const char* failure) {
  EVP_PKEY* key = generateKey(req.get(kKeyParam, kDefaultKeyParam));
  vector<unsigned char> der = privateKeyDer(key);
  EVP_PKEY_free(key);
  if (der.empty()) return zl::failedMsg(failure);
  zl::message reply;
  reply.set(kKeyDer, der);
  return reply;
}

zl::message openPkcs12Reply(const zl::message& req) {
  qcrypt::RefPtr<qcrypt::PKCS12PFX> p12 = qcrypt::PKCS12PFX::parse(req.get(kKeyDer, vector<unsigned char>()));
  if (!p12) return zl::failedMsg("not a PKCS#12 file");
  string why;
  if (!p12->decrypt(req.get(kPassphrase, string()), &why)) return zl::failedMsg(why.c_str());
  vector<vector<unsigned char>> certs, keys;
  for (const qcrypt::RefPtr<qcrypt::X509Certificate>& c : p12->certificates()) certs.push_back(c->serialize());
  for (EVP_PKEY* k : p12->privateKeyHandles()) {
    // A null pointer makes i2d allocate the buffer itself. A key that can't be encoded is left out
    // of the list.
    unsigned char* der = nullptr;
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
    int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n > 0) keys.push_back(vector<unsigned char>(der, der + n));
    // Wipes the plain key bytes before freeing them; the list holds its own copy.
    OPENSSL_clear_free(der, n > 0 ? size_t(n) : 0);
  }
  zl::message reply;
  reply.set(kCertDers, certs);
  reply.set(kKeyDers, keys);
  return reply;
}

}  // namespace

zl::message KeyWorker::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 1) {
    // Presence decides, not content: a 202 that is given but unusable is refused and never
    // replaced by a new key.
    if (const vector<unsigned char>* given = req.find(kKeyDer)) {
      EVP_PKEY* key = parsePrivateKeyDer(*given);
      if (!key) return zl::failedMsg("bad key provided");
      EVP_PKEY_free(key);
      return zl::message();
    }
    return newKeyReply(req, "failed to generate key");
  }
  if (cmd == 2) return newKeyReply(req, "failed to generate private key");
  if (cmd == 3) return openPkcs12Reply(req);
  return zl::errorMsg(ERR_NOTIMP, "");
}

}  // namespace vossa
