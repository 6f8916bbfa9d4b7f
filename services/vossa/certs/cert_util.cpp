/*
 * Turns ASN.1 times into 32-bit epoch seconds, prints names, checks that a certificate was issued
 * by a given CA, and takes URLs apart. The issue check builds on the other helpers, reading both
 * validity bounds through asn12time and wording its refusal with name2str. Failure shows in the
 * result: 0, an empty string or false. An unreadable end of validity thus counts as expired.
 */
#include "services/vossa/certs/cert_util.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/addr.h"
#include "core/iostream.h"
#include "platform/qcrypt/init.h"
#include "platform/qmsg/format.h"

namespace vossa {

namespace {

const int64_t kCapFrom = 2147397248;
const uint32_t kCap = 2147397247u;

// Does not know where the text ends, so the caller must make sure that n characters are there.
bool digits(const char* p, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    out = out * 10 + (p[i] - '0');
  }
  return true;
}

}  // namespace

uint32_t asn12time(const ASN1_TIME* t) {
  if (!t) return 0;
  int type = ASN1_STRING_type(t);
  const char* s = reinterpret_cast<const char*>(ASN1_STRING_get0_data(t));
  int len = ASN1_STRING_length(t);
  int year = 0, mon, day, hour, min, sec, at;
  if (type == V_ASN1_UTCTIME) {
    if (len < 12 || !digits(s, 2, year)) return 0;
    year += year <= 69 ? 2000 : 1900;
    at = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    if (len < 14 || !digits(s, 4, year)) return 0;
    at = 4;
  } else {
    cout << "unsupported time type: " << type << endl;
    return 0;
  }
  if (!digits(s + at, 2, mon) || !digits(s + at + 2, 2, day) || !digits(s + at + 4, 2, hour) ||
      !digits(s + at + 6, 2, min) || !digits(s + at + 8, 2, sec))
    return 0;
  at += 10;
  int64_t offset = 0;
  // "+0100" gives 3600, which is subtracted at the end: 12:00 at +0100 is 11:00 UTC. The length
  // test stands before the digits are read. Text with neither an offset nor a "Z", such as
  // fractional seconds, is refused.
  if (at < len && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (at + 5 > len || !digits(s + at + 1, 2, oh) || !digits(s + at + 3, 2, om)) return 0;
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
  } else if (at >= len || s[at] != 'Z') {
    return 0;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return 0;
  // Runs after the range check and before the conversion, so a malformed date is still refused and
  // the time of day is kept.
  if (year > 2037) {
    cerr << "tm_year overflow: " << (year - 1900) << endl;
    year = 2038;
    mon = 1;
    day = 1;
  }
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Certificate times are UTC, whatever the local time zone.
  time_t utc = timegm(&tm);
  if (utc == time_t(-1)) {
    cerr << "asn12time failed " << year << endl;
    return 0;
  }
  int64_t v = int64_t(utc) - offset;
  if (v >= kCapFrom) {
    cout << "cert validity capped" << endl;
    return kCap;
  }
  return v < 0 ? 0 : uint32_t(v);
}

string name2str(const X509_NAME* name) {
  if (!name) return string();
  BIO* bio = BIO_new(BIO_s_mem());
  string out;
  if (bio && X509_NAME_print_ex(bio, name, 0, XN_FLAG_SEP_COMMA_PLUS) >= 0) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    if (n > 0) out.assign(data, unsigned(n));
  } else {
    qcrypt::printErrors(cerr, "name2str failed");
  }
  BIO_free(bio);
  return out;
}

bool checkIssuedBy(X509* cert, X509* issuer, string& why) {
  // A null issuer skips this step but fails at the signature step for want of a key, so it can
  // never lead to true.
  if (issuer) {
    // Compares names and key identifiers but not the signature, which is why X509_verify is still
    // needed below.
    int code = X509_check_issued(issuer, cert);
    if (code != X509_V_OK) {
      why = zl::str("signer not matching %d", code) + "\n issuer: " + name2str(X509_get_subject_name(issuer)) +
            "\n subject: " + name2str(X509_get_subject_name(cert));
      return false;
    }
  }
  uint32_t now = uint32_t(time(nullptr));
  if (asn12time(X509_get0_notAfter(cert)) < now) {
    why = "certificate expired";
    return false;
  }
  if (now < asn12time(X509_get0_notBefore(cert))) {
    why = "certificate not valid yet";
    return false;
  }
  EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer) : nullptr;
  if (!key || X509_verify(cert, key) != 1) {
    // A failed verification leaves entries in OpenSSL's error queue, which would otherwise turn up
    // in the report of some later, unrelated failure.
    qcrypt::clearErrors();
    why = "certificate not issued from this CA";
    return false;
  }
  return true;
}

// The host is assigned only on success, but path and port may already have been changed when the
// result is false.
bool splitUrl(const string& url, string& host, string& path, int* port) {
  int slashes = string_view(url).find("//");
  if (url.size() <= 4 || slashes <= 0) return false;
  unsigned start = unsigned(slashes) + 2;
  int slash = string_view(url).find('/', start);
  string h;
  if (slash < 0) {
    h = string(url, start);
  } else {
    h = string(url, start, unsigned(slash) - start);
    path = string(url, unsigned(slash) + 1);
  }
  if (h.empty()) return false;
  int sep = -1;
  if (h[0] == '[') {
    int close = string_view(h).find(']');
    if (close < 0) return false;
    string inner(h, 1, unsigned(close) - 1);
    // For "[a]:80" the bracket closes at index 2 and the port digits start at index 4, hence close
    // + 2.
    if (unsigned(close) + 1 < h.size() && h[unsigned(close) + 1] == ':' && port) *port = atoi(h.c_str() + close + 2);
    h = inner;
  } else {
    IPAddr6 a6;
    IPAddr a4;
    // A bare IPv6 literal is full of colons, so it must be recognised before the last colon is
    // taken for a port separator.
    bool literal = a4.fromStr(h.c_str(), h.size()) || a6.fromStr(h.c_str(), h.size());
    if (!literal) sep = string_view(h).rfind(':');
  }
  if (sep >= 0) {
    // The port is read before the next line cuts it off the host.
    if (port) *port = atoi(h.c_str() + sep + 1);
    h = string(h, 0, unsigned(sep));
  }
  if (h.empty()) return false;
  host = h;
  return true;
}

}  // namespace vossa
