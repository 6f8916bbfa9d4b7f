// Export of a store object to the user files (command 5): PEM (the
// certificate in <base>.crt, with a passphrase also the key in <base>.key,
// AES-256-CBC encrypted) or PKCS#12 (<base>.p12, the key only with a
// passphrase); <base> is STD_NAME or "cert_export_" and the object's name.
#pragma once

#include "platform/qmsg/message.h"

namespace vossa {

class CertStore;

zl::message exportCertificate(const CertStore& store, const zl::message& req);

}  // namespace vossa
