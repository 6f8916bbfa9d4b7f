/*
 * Renders a store object's certificate as PEM text and writes, compares or removes the file
 * holding it. Writing and comparing build the text with the same helper, so a file counts as
 * current only when it matches byte for byte what a write would produce.
 */
#include "services/vossa/store/cert_files.h"

#include <string.h>
#include <unistd.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/vossa/dirs.h"
#include "services/vossa/store/cert_object.h"

namespace vossa {

string certFilePath(const CertObject& obj) { return zl::rootPath("/var/cm/cert/" + obj.fileName()); }

namespace {

string certFileText(const CertObject& obj) {
  // Base64 in lines of 64 characters.
  string body;
  string b64 = zl::base64Encode(obj.params.certDer);
  for (unsigned i = 0; i < b64.size(); i += 64) {
    // The last line takes what is left: 130 characters give lines of 64, 64 and 2.
    body.append(b64.data() + i, b64.size() - i < 64 ? b64.size() - i : 64);
    body += "\n";
  }
  return "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
}

}  // namespace

bool writeCertFile(const CertObject& obj) {
  if (obj.params.certDer.empty()) return true;
  return replaceFile(certFilePath(obj), certFileText(obj));
}

bool certFileCurrent(const CertObject& obj) {
  if (obj.params.certDer.empty()) return true;
  string want = certFileText(obj);
  vector<unsigned char> have = zl::readFile(certFilePath(obj));
  return have.size() == want.size() && memcmp(have.data(), want.data(), want.size()) == 0;
}

void deleteCertFile(const CertObject& obj) { unlink(certFilePath(obj).c_str()); }

}  // namespace vossa
