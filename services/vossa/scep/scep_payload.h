// The payloads SCEP messages envelope: the issuer-and-subject pair of a
// polling request, the issuer-and-serial of a certificate or CRL query,
// and the certificates-only PKCS#7 of a reply. All in DER.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "core/string.h"
#include "core/vector.h"

namespace vossa {

// SEQUENCE { issuer Name, subject Name }.
bool encodeIssuerSubject(X509_NAME* issuer, X509_NAME* subject, vector<unsigned char>& out);
// Owned copies of the two names; false (nothing set) when the bytes are not
// exactly one such sequence.
bool decodeIssuerSubject(const vector<unsigned char>& der, X509_NAME** issuer, X509_NAME** subject);

// IssuerAndSerialNumber.
bool encodeIssuerSerial(X509_NAME* issuer, const ASN1_INTEGER* serial, vector<unsigned char>& out);
bool decodeIssuerSerial(const vector<unsigned char>& der, X509_NAME** issuer, ASN1_INTEGER** serial);

// A signed-data without signers carrying the certificates, then the CRLs
// (either stack may be null).
bool encodeCertsOnly(STACK_OF(X509) * certs, STACK_OF(X509_CRL) * crls, vector<unsigned char>& out);
// Reads one: new stacks with their own references. When it holds
// certificates only they are returned (crls stays null); otherwise its
// CRLs. False with `why` set when it is not such a PKCS#7 or is empty.
bool decodeCertsOnly(const unsigned char* der, size_t len, STACK_OF(X509) * *certs, STACK_OF(X509_CRL) * *crls,
                     string& why);

}  // namespace vossa
