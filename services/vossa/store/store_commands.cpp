/*
 * Answers the store's numbered commands. handle picks the action by number; some are done here,
 * others go to the request, job and export code. import stores a certificate carried in the
 * message, with or without its key, and without one turns to files, whose reply may come later
 * through the import jobs. Failures return as error messages.
 */
#include "services/vossa/store/store_commands.h"

#include <openssl/evp.h>

#include "core/iostream.h"
#include "platform/qcrypt/init.h"
#include "platform/qcrypt/keys.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/store/der_import.h"
#include "services/vossa/dirs.h"
#include "services/vossa/store/export.h"
#include "services/vossa/store/key_at_rest.h"

namespace vossa {

namespace {

const zl::raw_id kCertDer(129);
const zl::raw_id kKeyDer(143);
const zl::bool_id kTrusted(12);
const zl::string_id kFileName(10);
const zl::string_id kObjectKey(16);

// The private key of a certificate's key type: RSA (PKCS#1) or EC (SEC 1).
EVP_PKEY* keyOfType(uint32_t keyType, const vector<unsigned char>& der) {
  // The type comes from the certificate and is not guessed from the bytes. Any other type, or DER
  // that does not parse as that type, gives null.
  EVP_PKEY* key = nullptr;
  if (keyType == KEY_RSA) {
    if (std::unique_ptr<qcrypt::RsaPrivateKey> k = qcrypt::RsaPrivateKey::parse(der)) {
      key = k->handle();
      // The parsed wrapper is destroyed at the end of this block, so the returned handle needs its
      // own reference, which the caller frees.
      EVP_PKEY_up_ref(key);
    }
  } else if (keyType == KEY_EC) {
    if (std::unique_ptr<qcrypt::EcPrivateKey> k = qcrypt::EcPrivateKey::parse(der)) {
      key = k->handle();
      EVP_PKEY_up_ref(key);
    }
  }
  return key;
}

zl::message withId(zl::message m, uint32_t id) {
  m.set(STD_ID, id);
  return m;
}

}  // namespace

zl::message StoreCommands::import(const zl::message& req) {
  cerr << "import" << endl;
  // Drops OpenSSL errors left from earlier work, so that they are not printed as errors of this
  // import.
  qcrypt::clearErrors();
  const vector<unsigned char>* der = req.find(kCertDer);
  // No certificate in the message means the import is from files.
  if (!der) return importFiles(req);
  const vector<unsigned char>* keyDer = req.find(kKeyDer);
  string name = req.get(STD_NAME, string());
  DerImport run(store_);
  CertObject* target = nullptr;
  CertObject* named = name.empty() ? nullptr : store_.byName(name);
  // A template of the same name does not stand in the way of a new certificate.
  if (named && !named->isTemplate()) {
    // A name already in use is accepted only to add a missing key, and the stored certificate is
    // then the target. Otherwise the error carries the id of the object that holds the name.
    if (named->hasKey() || !keyDer) return withId(zl::errorMsg(ERR_EXISTS, ""), named->id());
    target = named;
  } else {
    CertObject* existing = nullptr;
    // The run is new and its count is 0, so the label is the plain name; without a name it is
    // empty.
    target = run.importCert(*der, run.nextLabel(name, string()), &existing);
    if (!target && !keyDer) return zl::failedMsg("certificate import failed");
    // A certificate already stored is an error when it comes alone, but with a key the stored
    // object becomes the target, so a key can be sent later than its certificate.
    if (!target) target = existing;
    if (!target) return zl::failedMsg("certificate import failed");
  }
  if (keyDer) {
    EVP_PKEY* key = keyOfType(target->params.keyType, *keyDer);
    if (!key) return zl::failedMsg("bad key der data");
    // Only the certificate of this request takes the key.
    uint32_t wanted = target->id();
    // giveKey may fall back to another matching certificate, so the match with the target is
    // checked before it is called.
    CertObject* got = store_.byKey(key, target) == target ? run.giveKey(key, target) : nullptr;
    // The object holds an encrypted copy of the key, so the handle is not needed any more.
    EVP_PKEY_free(key);
    // (A certificate that became a CA is a new object under the same id.)
    if (!got || got->id() != wanted) return zl::failedMsg("key import failed");
    // If the certificate became a CA, the old object has left the store; the code below must use
    // the new one.
    target = got;
  }
  if (const bool* t = req.find(kTrusted)) {
    // An unchanged flag is not reported to the store as a change.
    if (*t != target->trusted) {
      target->trusted = *t;
      store_.changed(target);
    }
  }
  store_.syncTrust(*target);
  zl::message reply;
  reply.set(STD_ID, target->id());
  return reply;
}

zl::message StoreCommands::importFiles(const zl::message& req) {
  if (const string* file = req.find(kFileName)) {
    // An empty result means the name was not accepted as a user file.
    string path = lookupUserFile(*file);
    if (path.empty()) return zl::failedMsg("bad file name");
    return imports_.start(req, vector<string>{path}, vector<string>{*file}, false);
  }
  // Every package file, each named after itself.
  vector<string> paths, shown;
  string dir = zl::rootPath("/var/pckg/");
  // Entries starting with a dot are left out.
  for (const string& entry : listDirectory(dir))
    if (entry[0] != '.') {
      // The two lists run in step: the full path is for reading, the bare name for labels.
      paths.push_back(dir + entry);
      shown.push_back(entry);
    }
  // As a directory run, keys that come before their certificates get another try at the end.
  return imports_.start(req, paths, shown, true);
}

zl::message StoreCommands::certAndKey(const zl::message& req) {
  CertObject* obj = store_.object(req.get(STD_ID, kNone));
  if (!obj) return zl::errorMsg(ERR_NOTFOUND, "");
  zl::message reply;
  obj->save(reply, kFormCertWithKey);
  // The key that opens 143 goes only with a key to open.
  if (obj->hasKey()) reply.set(kObjectKey, objectKey(obj->id()));
  return reply;
}

zl::message StoreCommands::handle(const zl::message& req, unsigned cmd) {
  switch (cmd) {
    case 1:
      return import(req);
    case 2:
      return requests_.fromParameters(req);
    case 3:
      return certAndKey(req);
    case 5:
      return exportCertificate(store_, req);
    case 6:
      return requests_.fromTemplate(req);
    case 7:
    case 8:
      return card(req, cmd);
    case 9:
      return jobs_.add(req);
    case 10:
      // A running process cannot be stopped, so the request is refused while the id is busy;
      // otherwise there is nothing to stop and an empty message reports success.
      if (idBusy(req.get(STD_ID, kNone)))
        return zl::failedMsg("Process is uninterruptible, it will finish in background");
      return zl::message();
    case 11:
      return progress(req);
    case 12:
      // The handler is optional; without it the command is answered like an unknown one.
      if (scepAdd_) return scepAdd_(req);
      cerr << "notimp: " << zl::str("%x", cmd) << endl;
      return zl::errorMsg(ERR_NOTIMP, "");
    case 13:
      return parseRequest(req);
    case 14:
      return trustChain(req);
    default:
      cerr << "notimp: " << zl::str("%x", cmd) << endl;
      return zl::errorMsg(ERR_NOTIMP, "");
  }
}

zl::message StoreCommands::card(const zl::message& req, unsigned cmd) {
  cerr << (cmd == 7 ? "card install" : "card verify") << endl;
  const string* pin = req.find(zl::string_id(36));
  if (!pin) return zl::failedMsg("no PIN specefied!");
  // Lengths 4 to 20 pass, both ends included.
  if (pin->size() < 4) return zl::failedMsg("PIN must be at least 4 digits long!");
  if (pin->size() > 20) return zl::failedMsg("PIN must be at most 20 digits long!");
  if (cmd == 8 && store_.looper()) store_.looper()->setupLeave(0);
  return zl::message();
}

zl::message StoreCommands::progress(const zl::message& req) {
  static const char kSpin[] = "|/-\\";
  zl::message reply;
  if (idBusy(req.get(STD_ID, kNone))) {
    // Sends the one character at the current position. The position belongs to this object and not
    // to an id, so polls for different ids move the same spinner.
    reply.set(zl::string_id(37), string(kSpin + spinner_, 1));
    // After position 3 the count returns to 0, which keeps it inside the four characters.
    spinner_ = (spinner_ + 1) % 4;
    reply.set(STD_FINAL, false);
  } else {
    // An id that is not busy is shown as done; the reply does not tell how the work ended.
    reply.set(zl::string_id(37), "done");
    reply.set(STD_FINAL, true);
  }
  return reply;
}

}  // namespace vossa
