// A point in time in whole seconds since the Unix epoch (UTC), as certificate
// and CRL validity compare it. 64 bits, so dates past 2038 stay exact.
#pragma once

#include <stdint.h>

#include <openssl/types.h>

#include "core/string.h"

namespace qcrypt {

class TimePoint {
 public:
  TimePoint() : m_secs(0) {}
  explicit TimePoint(int64_t secs) : m_secs(secs) {}

  static TimePoint now();
  // Reads an ASN.1 UTCTime or GeneralizedTime; false (value unchanged) when
  // it is missing or malformed.
  bool fromAsn1(const ASN1_TIME* t);
  // A new ASN1_TIME for this point (the caller frees it), or null.
  ASN1_TIME* toAsn1() const;

  int64_t seconds() const { return m_secs; }
  TimePoint operator+(int64_t secs) const { return TimePoint(m_secs + secs); }
  TimePoint operator-(int64_t secs) const { return TimePoint(m_secs - secs); }

  bool operator==(const TimePoint& o) const { return m_secs == o.m_secs; }
  bool operator!=(const TimePoint& o) const { return m_secs != o.m_secs; }
  bool operator<(const TimePoint& o) const { return m_secs < o.m_secs; }
  bool operator<=(const TimePoint& o) const { return m_secs <= o.m_secs; }
  bool operator>(const TimePoint& o) const { return m_secs > o.m_secs; }
  bool operator>=(const TimePoint& o) const { return m_secs >= o.m_secs; }

  // "YYYY-MM-DD HH:MM:SS UTC".
  string str() const;

 private:
  int64_t m_secs;
};

}  // namespace qcrypt
