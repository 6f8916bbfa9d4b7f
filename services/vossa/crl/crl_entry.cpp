/*
 * Converts one CRL record to and from messages in two forms, chosen by the flags. The store form
 * carries the raw fields and is what load reads back in full; the reply form adds display values
 * worked out at call time, using the file path and zone offset from the table's Context.
 */
#include "services/vossa/crl/crl_entry.h"

#include <sys/stat.h>
#include <time.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"

namespace vossa {

namespace {
const zl::u32_id kSource(1);
const zl::u32_id kIssuerHash(3);
const zl::string_id kUrl(4);
const zl::raw_id kFingerprint(5);
const zl::raw_id kSignature(6);
const zl::u32_id kRevoked(7);
const zl::u32_id kNumber(8);
const zl::u32_id kNext(9);
const zl::bool_id kExpired(10);
const zl::u32_id kLast(11);
const zl::string_id kSignatureText(20);
const zl::string_id kFingerprintText(21);

}  // namespace

void CrlEntry::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_DYNAMIC, source != kCrlNoSource);
  msg.set(kSource, source);
  msg.set(kIssuerHash, issuerHash);
  msg.set(kFingerprint, fingerprint);
  msg.set(kSignature, signature);
  msg.set(kRevoked, revoked);
  msg.set(kNumber, crlNumber);
  msg.set(kUrl, url);
  // Times go to the store as UTC, so the zone shift and file check below must not run for this
  // form.
  if (flags & SAVE_STORE) {
    msg.set(kNext, nextUpdate);
    msg.set(kLast, lastUpdate);
    return;
  }
  // A flush resets revoked but leaves the dates, so this test keeps a deleted CRL's dates out of
  // replies.
  if (revoked != kCrlNoCount) {
    int tz = ctx_->timezone();
    if (nextUpdate) msg.set(kNext, uint32_t(nextUpdate + tz));
    if (lastUpdate) msg.set(kLast, uint32_t(lastUpdate + tz));
    // Compared without the zone shift, since time() is UTC; a nextUpdate of 0 counts as passed.
    msg.set(kExpired, nextUpdate < uint32_t(time(nullptr)));
  }
  struct stat st;
  msg.set(STD_INVALID, stat(filePath().c_str(), &st) != 0);
  if (!signature.empty()) msg.set(kSignatureText, zl::hexdump(signature, 32));
  if (!fingerprint.empty()) msg.set(kFingerprintText, zl::hexdump(fingerprint, 32));
}

void CrlEntry::load(const zl::message& msg, unsigned flags) {
  url = msg.get(kUrl, url);
  // Only the URL is the user's; the rest describes the stored download.
  if (!(flags & LOAD_STORE)) return;
  source = msg.get(kSource, source);
  issuerHash = msg.get(kIssuerHash, issuerHash);
  // A missing key leaves the field as it was.
  if (const vector<unsigned char>* v = msg.find(kFingerprint)) fingerprint = *v;
  if (const vector<unsigned char>* v = msg.find(kSignature)) signature = *v;
  revoked = msg.get(kRevoked, revoked);
  crlNumber = msg.get(kNumber, crlNumber);
  nextUpdate = msg.get(kNext, nextUpdate);
  lastUpdate = msg.get(kLast, lastUpdate);
}

}  // namespace vossa
