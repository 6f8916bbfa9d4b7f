// Identities: an Ed25519 key pair (public key, then private key), shared by
// reference count between a connection source and its connections; the
// process's default identity.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/cfgman.h"

struct Identity {
  unsigned refs = 1;
  unsigned char pub[32];
  unsigned char priv[32];

  // Neither half all zero.
  bool usable() const;
  // Same key pair.
  bool same(const Identity& o) const;
};

// Reference counting (null is harmless).
Identity* identityRef(Identity* id);
void identityUnref(Identity* id);

// An identity from a private key (public half derived); null when the key is
// not 32 bytes or gives no usable identity.
Identity* identityFromPrivate(const unsigned char* priv, unsigned n);

// Reads a `local-id` value: 32 bytes = the private key; 64 bytes = public
// key then private key, taken only when the public half is the one the
// private key gives. Anything else: null.
Identity* identityFromLocalId(const vector<unsigned char>& value);

// The process's default identity (made once from getDefaultRng; prints
// "idGetDefaultLocal: generated <public hex>"). A new reference each call.
Identity* idGetDefaultLocal();
// Replaces the default identity (start-up reuse of a stored one, tests).
void idSetDefaultLocal(Identity* id);
// Drops the default identity (tests).
void idResetDefaultLocal();

// The identity of a conn item: its usable `local-id`, else the default one.
// `storeDefault` is set when the item has no usable local-id: the caller then
// writes the default identity's 32-byte private key into `local-id`.
Identity* identityForItem(const CfgItem* item, bool& storeDefault);
