/*
 * Makes, shares and wipes Ed25519 key pairs, and keeps one default pair for the process in
 * gDefault. A function that returns an identity hands the caller one reference, to be given back
 * with identityUnref(); gDefault holds a reference of its own. identityForItem() serves
 * configuration: it tries the item's key and falls back to the default.
 */
#include "services/quorrel/identity.h"

#include <openssl/crypto.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/rng.h"
#include "services/quorrel/fields.h"
#include "services/quorrel/frame.h"

namespace {
Identity* gDefault = nullptr;
}

bool Identity::usable() const { return !quorrel::allZero(pub, 32) && !quorrel::allZero(priv, 32); }

bool Identity::same(const Identity& o) const {
  // The private halves are compared in constant time, so timing does not tell where they differ.
  return memcmp(pub, o.pub, 32) == 0 && CRYPTO_memcmp(priv, o.priv, 32) == 0;
}

Identity* identityRef(Identity* id) {
  if (id) ++id->refs;
  return id;
}

void identityUnref(Identity* id) {
  if (!id || --id->refs) return;
  // Wiped through OpenSSL because a plain memset just before delete may be optimised away.
  OPENSSL_cleanse(id->priv, sizeof id->priv);
  delete id;
}

Identity* identityFromPrivate(const unsigned char* priv, unsigned n) {
  if (n != 32) return nullptr;
  vector<unsigned char> pub = qcrypt::eddsa::get_public_key(priv, n);
  if (pub.size() != 32) return nullptr;
  Identity* id = new Identity;
  memcpy(id->priv, priv, 32);
  memcpy(id->pub, pub.data(), 32);
  if (!id->usable()) {
    identityUnref(id);
    return nullptr;
  }
  return id;
}

Identity* identityFromLocalId(const vector<unsigned char>& v) {
  if (v.size() == 32) return identityFromPrivate(v.data(), 32);
  if (v.size() != 64) return nullptr;
  Identity* id = identityFromPrivate(v.data() + 32, 32);
  if (id && memcmp(id->pub, v.data(), 32) != 0) {
    identityUnref(id);
    return nullptr;
  }
  return id;
}

Identity* idGetDefaultLocal() {
  // A failed random draw or an unusable key is tried again, up to 16 times; after that the result
  // is null and the next call starts over.
  for (int tries = 0; !gDefault && tries < 16; ++tries) {
    unsigned char priv[32];
    if (qcrypt::getDefaultRng().fill(priv, sizeof priv)) gDefault = identityFromPrivate(priv, 32);
    OPENSSL_cleanse(priv, sizeof priv);
    if (gDefault) cout << "idGetDefaultLocal: generated " << quorrel::hexOf(gDefault->pub, 32) << endl;
  }
  return identityRef(gDefault);
}

void idSetDefaultLocal(Identity* id) {
  // The new reference is taken first: if id already is the default with a single reference,
  // dropping that one first would free it.
  identityRef(id);
  identityUnref(gDefault);
  gDefault = id;
}

void idResetDefaultLocal() {
  identityUnref(gDefault);
  gDefault = nullptr;
}

Identity* identityForItem(const CfgItem* item, bool& storeDefault) {
  storeDefault = false;
  if (const vector<unsigned char>* v = item->find(qf::CONN_LOCAL_ID)) {
    if (Identity* id = identityFromLocalId(*v)) return id;
  }
  storeDefault = true;
  return idGetDefaultLocal();
}
