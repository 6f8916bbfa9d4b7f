// Small certificate helpers the CRL and SCEP code share: ASN.1 times as
// seconds, the issued-by check, names as text, and the parts of an HTTP URL.
#pragma once

#include <openssl/types.h>
#include <stdint.h>

#include "core/string.h"

namespace vossa {

// Seconds since the epoch of a UTCTime or GeneralizedTime, read as UTC
// with its offset; years after 2037 become 2038-01-01 (same time of day),
// and results from 2147397248 on are capped to 2147397247. 0 for other
// types or malformed text.
uint32_t asn12time(const ASN1_TIME* t);
// The name printed with components separated by ", " ("" for none).
string name2str(const X509_NAME* name);
// True when issuer issued cert and cert is valid now; otherwise `why`
// says what failed.
bool checkIssuedBy(X509* cert, X509* issuer, string& why);
// "http://host[:port]/path": host (brackets of an IPv6 literal removed),
// path (without its leading "/"; unchanged when there is none) and port
// (unchanged when there is none; port may be null). False for a text
// without "//" after its first character or with an empty host.
bool splitUrl(const string& url, string& host, string& path, int* port);

}  // namespace vossa
