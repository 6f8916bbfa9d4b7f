// The certificate files below /var/cm/cert: one PEM "CERTIFICATE" block per
// store object, named after the object's id in hexadecimal. The store is
// what counts: a file is replaced whole (temporary file, rename) but not
// synced, and at start every file is checked against the store and
// rewritten when it differs, so a file cut short by a crash before it
// reached the disk never outlives the restart.
#pragma once

#include "core/string.h"

namespace vossa {

class CertObject;

string certFilePath(const CertObject& obj);
bool writeCertFile(const CertObject& obj);
// True when the file holds exactly the object's certificate.
bool certFileCurrent(const CertObject& obj);
void deleteCertFile(const CertObject& obj);

}  // namespace vossa
