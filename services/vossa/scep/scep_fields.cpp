/*
 * Copies SCEP settings between messages by key lists, so a field's list decides whether it reaches
 * replies, requests or the store. Saving fills in defaults for four settings, while loading copies
 * just what is present.
 */
#include "services/vossa/scep/scep_fields.h"

namespace vossa {

using namespace scepkey;

namespace {

const zl::string_id kUserStrings[] = {kUrl, kIdentity, kChallenge, kPinned};
const zl::string_id kKeptStrings[] = {kTransaction, kFingerprint};
const zl::raw_id kKeptBytes[] = {kCaCert, kNextCaCert, kNextCert, kNextKey, kRaSign, kRaEnc, kNextRaSign, kNextRaEnc};

template <class Id>
void copy(const zl::message& from, zl::message& to, Id id) {
  // An absent key leaves the target as it was, so a partial request changes the fields it names
  // and keeps the rest.
  if (const auto* v = from.find(id)) to.set(id, *v);
}

}  // namespace

void saveScepFields(const zl::message& f, zl::message& out, bool store) {
  for (const zl::string_id& k : kUserStrings)
    copy(f, out, k);
  for (const zl::string_id& k : kKeptStrings) copy(f, out, k);
  out.set(kFingerprintAlg, f.get(kFingerprintAlg, 3u));
  out.set(kAutoRenew, f.get(kAutoRenew, true));
  out.set(kTrustCa, f.get(kTrustCa, false));
  out.set(kOnCard, f.get(kOnCard, false));
  if (store) {
    for (const zl::raw_id& k : kKeptBytes) copy(f, out, k);
  } else {
    copy(f, out, kStatus);
    // The challenge is write-only: a reply only says whether one is set.
    out.remove(kChallenge);
  }
}

void loadScepFields(zl::message& f, const zl::message& in, bool fromStore) {
  for (const zl::string_id& k : kUserStrings) copy(in, f, k);
  copy(in, f, kFingerprintAlg);
  copy(in, f, kAutoRenew);
  copy(in, f, kTrustCa);
  // A request stops here: it cannot set the on-card flag, transaction id, CA fingerprint,
  // certificates or next key.
  if (!fromStore) return;
  copy(in, f, kOnCard);
  for (const zl::string_id& k : kKeptStrings) copy(in, f, k);
  for (const zl::raw_id& k : kKeptBytes) copy(in, f, k);
}

}  // namespace vossa
