#include "services/vossa/worker.h"

#include <openssl/evp.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/vossa/certs/keygen.h"

namespace vossa {

namespace {

const zl::raw_id kKeyDer(202);
const zl::u32_id kKeyParam(103);

zl::message newKeyReply(const zl::message& req, const char* failure) {
  EVP_PKEY* key = generateKey(req.get(kKeyParam, kDefaultKeyParam));
  vector<unsigned char> der = privateKeyDer(key);
  EVP_PKEY_free(key);
  if (der.empty()) return zl::failedMsg(failure);
  zl::message reply;
  reply.set(kKeyDer, der);
  return reply;
}

}  // namespace

zl::message KeyWorker::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 1) {
    if (const vector<unsigned char>* given = req.find(kKeyDer)) {
      EVP_PKEY* key = parsePrivateKeyDer(*given);
      if (!key) return zl::failedMsg("bad key provided");
      EVP_PKEY_free(key);
      return zl::message();
    }
    return newKeyReply(req, "failed to generate key");
  }
  if (cmd == 2) return newKeyReply(req, "failed to generate private key");
  return zl::errorMsg(ERR_NOTIMP, "");
}

}  // namespace vossa
