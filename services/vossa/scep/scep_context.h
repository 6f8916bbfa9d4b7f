// What the SCEP servlet knows of one HTTP request: the operation, the
// certificates and keys of the CA (or RA) it is addressed to, and the
// decoded PKI message.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdint.h>

#include "core/addr.h"
#include "services/vossa/store/cert_object.h"
#include "services/vossa/scep/scep_message.h"

namespace vossa {

enum ScepOperation { OP_NONE = 0, OP_CACAPS = 1, OP_CACERT = 2, OP_NEXTCACERT = 3, OP_PKI = 4 };

struct ScepContext {
  int op = OP_NONE;
  uint32_t raId = 0;  // an RA's request when set
  X509* raCert = nullptr;
  EVP_PKEY* raKey = nullptr;
  X509* raNextCert = nullptr;
  EVP_PKEY* raNextKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* caKey = nullptr;
  X509* next = nullptr;
  EVP_PKEY* nextKey = nullptr;
  uint32_t caId = kNone, nextCaId = kNone, serverId = kNone;
  IPAddr6 client{};  // the HTTP client's address
  PkiMessage msg;
  ~ScepContext() {
    X509_free(raCert);
    X509_free(raNextCert);
    EVP_PKEY_free(raKey);
    EVP_PKEY_free(raNextKey);
    X509_free(ca);
    X509_free(next);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(nextKey);
  }
};

}  // namespace vossa
