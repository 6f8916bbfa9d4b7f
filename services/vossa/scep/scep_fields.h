// The SCEP client fields of a store entry of kind 4, kept as a message of
// their bus keys: settings a user may give (323 URL, 317 CA identity, 303
// challenge, 304 fingerprint algorithm, 322 automatic renewal, 324 pinned CA
// fingerprint, 325 trust the CA: its store object <name>_CA is trusted), what the client keeps (305 transaction id, 315 CA
// fingerprint, the certificates 306, 307, 318-321 and the next certificate
// and key 310, 311) and the status text 301 of replies. The challenge and
// every certificate and key field are never sent on the bus.
#pragma once

#include "platform/qmsg/message.h"

namespace vossa {

namespace scepkey {
const zl::string_id kStatus(301), kChallenge(303), kTransaction(305), kFingerprint(315), kIdentity(317),
    kUrl(323), kPinned(324);
const zl::u32_id kFingerprintAlg(304);
const zl::bool_id kAutoRenew(322), kOnCard(211), kTrustCa(325);
const zl::raw_id kCaCert(306), kNextCaCert(307), kNextCert(310), kNextKey(311), kRaSign(318), kRaEnc(319),
    kNextRaSign(320), kNextRaEnc(321);
}  // namespace scepkey

// The fields for a reply (store = false) or the store record.
void saveScepFields(const zl::message& fields, zl::message& out, bool store);
// Takes the user's settings from a request, or every field from the store.
void loadScepFields(zl::message& fields, const zl::message& in, bool fromStore);

}  // namespace vossa
