// A stand-in for the certificate manager in the TLS service's tests, bus
// service 19:
//   [19,1] command 3: certificate FAKECM_DIR/<id>.crt (DER) and its key
//          <id>.key (DER), the key under RC4 with a fresh 20-byte key, as
//          the store hands them out; unknown ids get ERR_NOTFOUND.
//   [19,1] command 100: sends the trust-store notice 0x120005 (STD_ID epoch).
//   [19,1] command 102: STD_COUNT = command-3 requests served so far.
//   [19,13] CMD_GET: field 2 = the CRL check (FAKECM_CRL=0 starts it false).
//   [19,13] command 101: sets field 2 from bool 2 and announces the change.
#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qcrypt/cipher.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"

namespace {

string dirFile(uint32_t id, const char* ext) {
  const char* d = getenv("FAKECM_DIR");
  return ::s("%s/%u.%s", d ? d : ".", unsigned(id), ext);
}

class Store : public zl::Handler {
 public:
  Store() { set_policy(3, zl::policies::SYSTEM); }
  unsigned served = 0;

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == 100) {
      zl::message n;
      n.set(SYS_CMD, 0x120005u);
      n.set(STD_ID, req.get(STD_ID, 1));
      sendNotify(n);
      return zl::message();
    }
    if (cmd == 102) {
      zl::message r;
      r.set(STD_COUNT, served);
      return r;
    }
    if (cmd != 3) return zl::Handler::cmdUnknown(req, cmd);
    ++served;
    uint32_t id = req.get(STD_ID, 0xffffffffu);
    vector<unsigned char> cert = zl::readFile(dirFile(id, "crt"));
    if (cert.empty()) return zl::errorMsg(ERR_NOTFOUND, "");
    vector<unsigned char> key = zl::readFile(dirFile(id, "key"));
    uint8_t rc4key[20];
    qcrypt::getDefaultRng().fill(rc4key, sizeof rc4key);
    vector<unsigned char> enc;
    enc.resize(key.size());
    qcrypt::RC4 rc4;
    rc4.setKey(rc4key, sizeof rc4key);
    if (!key.empty()) rc4.encrypt(key.data(), enc.data(), key.size());
    uint32_t type = 0;
    if (qcrypt::RsaPrivateKey::parse(key)) type = 1;
    else if (qcrypt::EcPrivateKey::parse(key)) type = 3;
    zl::message r;
    r.set(zl::raw_id(129), cert);
    r.set(zl::raw_id(143), enc);
    r.set(zl::u32_id(135), type);
    r.set(zl::string_id(16), string(reinterpret_cast<const char*>(rc4key), sizeof rc4key));
    return r;
  }
};

class Settings : public zl::Handler {
 public:
  bool crl = true;
  zl::message cmdGet(const zl::message&) override {
    zl::message r;
    r.set(zl::bool_id(2), crl);
    return r;
  }
  zl::message getObject(unsigned) override {
    zl::message o;
    o.set(zl::bool_id(2), crl);
    return o;
  }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd != 101) return zl::Handler::cmdUnknown(req, cmd);
    crl = req.get(zl::bool_id(2), crl);
    notifyChange(0xffffffffu);
    return zl::message();
  }
};

}  // namespace

int main() {
  zl::Looper loop;
  Store store;
  Settings settings;
  const char* c = getenv("FAKECM_CRL");
  if (c && c[0] == '0') settings.crl = false;
  loop.addHandler(1, &store);
  loop.addHandler(13, &settings);
  loop.run();
  return 0;
}
