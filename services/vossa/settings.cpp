/*
 * Saves and loads the three CRL settings and reacts when the in-RAM choice changes, calling the
 * flush hook that the service installs.
 */
#include "services/vossa/settings.h"

namespace vossa {

namespace {
const zl::bool_id kDownload(1);
const zl::bool_id kCheck(2);
const zl::u32_id kInRam(3);
}  // namespace

void CertSettings::save(zl::message& msg, unsigned) const {
  msg.set(kDownload, crlDownload);
  msg.set(kCheck, crlCheck);
  msg.set(kInRam, crlInRam);
}

// The current value is the default, so a missing field leaves its setting unchanged.
void CertSettings::load(const zl::message& msg, unsigned) {
  crlDownload = msg.get(kDownload, crlDownload);
  crlCheck = msg.get(kCheck, crlCheck);
  crlInRam = msg.get(kInRam, crlInRam);
}

SettingsHolder::SettingsHolder(const char* storePath) : AHolder(storePath) {}

void SettingsHolder::copyObject(Object* dst, const Object* src) {
  *static_cast<CertSettings*>(dst) = *static_cast<const CertSettings*>(src);
}

zl::message SettingsHolder::check(Object* before, Object* now) {
  // Without an earlier record there is nothing to compare.
  if (!before) return zl::message();
  // `now` is the live record, which the CRL code reads.
  CertSettings* live = static_cast<CertSettings*>(now);
  uint32_t wanted = live->crlInRam;
  if (wanted == static_cast<CertSettings*>(before)->crlInRam) return zl::message();
  if (flush_) flush_();
  // Flushes under both modes: a change from 0 to 1 flushes with 1, then with 0, and ends at 1.
  live->crlInRam = wanted ? 0 : 1;
  if (flush_) flush_();
  live->crlInRam = wanted;
  return zl::message();
}

}  // namespace vossa
