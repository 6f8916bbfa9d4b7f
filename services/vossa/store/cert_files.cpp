#include "services/vossa/store/cert_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/vossa/store/cert_object.h"

namespace vossa {

string certFilePath(const CertObject& obj) { return zl::rootPath("/var/cm/cert/" + obj.fileName()); }

bool writeCertFile(const CertObject& obj) {
  if (obj.params.certDer.empty()) return true;
  // Base64 in lines of 64 characters.
  string body;
  string b64 = zl::base64Encode(obj.params.certDer);
  for (unsigned i = 0; i < b64.size(); i += 64) {
    body.append(b64.data() + i, b64.size() - i < 64 ? b64.size() - i : 64);
    body += "\n";
  }
  string pem = "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
  return zl::writeFile(certFilePath(obj), pem);
}

bool certFileUsable(const CertObject& obj) {
  struct stat st;
  return stat(certFilePath(obj).c_str(), &st) == 0 && st.st_size > 0;
}

void deleteCertFile(const CertObject& obj) { unlink(certFilePath(obj).c_str()); }

}  // namespace vossa
