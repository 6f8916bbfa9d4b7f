#include "platform/qcrypt/init.h"

#include <stdlib.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace qcrypt {

namespace {
bool gDone = false;
bool gOk = false;
// Kept for the life of the process.
OSSL_PROVIDER* gDefault = nullptr;
OSSL_PROVIDER* gLegacy = nullptr;
void (*gCleanups[16])();
int gCleanupCount = 0;

void runCleanups() {
  while (gCleanupCount > 0) gCleanups[--gCleanupCount]();
  OSSL_PROVIDER_unload(gLegacy);
  OSSL_PROVIDER_unload(gDefault);
  gLegacy = gDefault = nullptr;
}
}  // namespace

bool init() {
  if (gDone) return gOk;
  gDone = true;
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
  // With no configuration file read nothing loads a provider implicitly
  // beyond "default" on first use; "legacy" (RC2-40 PKCS#12 bags, old PEM
  // ciphers) must be asked for. Both stay loaded for the life of the process.
  gDefault = OSSL_PROVIDER_load(nullptr, "default");
  gLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
  gOk = gDefault != nullptr && gLegacy != nullptr;
  // Registered after OpenSSL's own exit handler, so it runs before it.
  atexit(runCleanups);
  return gOk;
}

void printErrors(ostream& os, const char* prefix) {
  for (;;) {
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long e = ERR_get_error_all(&file, &line, &func, &data, &flags);
    if (e == 0) break;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    os << prefix << ": " << text;
    if ((flags & ERR_TXT_STRING) && data) os << " " << data;
    os << endl;
  }
}

void atCleanup(void (*fn)()) {
  init();
  if (gCleanupCount < int(sizeof gCleanups / sizeof gCleanups[0])) gCleanups[gCleanupCount++] = fn;
}

void clearErrors() { ERR_clear_error(); }

void raiseError(const char* text) { ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", text); }

}  // namespace qcrypt
