/*
 * Converts between a count of seconds, the system clock, OpenSSL's ASN1_TIME and printable text,
 * in UTC throughout, so the local time zone has no influence.
 */
#include "platform/qcrypt/timepoint.h"

#include <stdio.h>
#include <time.h>

#include <openssl/asn1.h>

namespace qcrypt {

TimePoint TimePoint::now() { return TimePoint(int64_t(time(nullptr))); }

bool TimePoint::fromAsn1(const ASN1_TIME* t) {
  if (!t) return false;
  struct tm tm = {};
  // Checks the syntax too: a malformed time gives 0.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // timegm takes the fields as UTC, where mktime would apply the local zone. m_secs is written
  // only after both checks have passed.
  m_secs = int64_t(timegm(&tm));
  return true;
}

ASN1_TIME* TimePoint::toAsn1() const { return ASN1_TIME_adj(nullptr, time_t(m_secs), 0, 0); }

string TimePoint::str() const {
  time_t t = time_t(m_secs);
  struct tm tm = {};
  gmtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return string(buf);
}

}  // namespace qcrypt
