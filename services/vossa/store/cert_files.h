// The certificate files below /var/cm/cert: one PEM "CERTIFICATE" block per
// store object, named after the object's id in hexadecimal.
#pragma once

#include "core/string.h"

namespace vossa {

class CertObject;

string certFilePath(const CertObject& obj);
bool writeCertFile(const CertObject& obj);
bool certFileUsable(const CertObject& obj);
void deleteCertFile(const CertObject& obj);

}  // namespace vossa
