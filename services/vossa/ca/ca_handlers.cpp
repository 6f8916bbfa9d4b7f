/*
 * Answers three commands on one shared CertStore: a paged walk over its CA certificates, and the
 * signing and revoking of issued ones. Signing turns an X.509 request into a new object, runs the
 * refusal checks, gives the object a place in the store, and only then has createCert fill in the
 * certificate. Revoking marks the object before the CRL is rebuilt and takes the mark back if that
 * fails. The store is told of a change only once the work has succeeded.
 */
#include "services/vossa/ca/ca_handlers.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/table_core.h"
#include "platform/qmsg/util.h"
#include "services/vossa/crl/ca_crl.h"
#include "services/vossa/store/cert_files.h"
#include "services/vossa/certs/key_strength.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/certs/request_parse.h"

namespace vossa {

namespace {
const unsigned kPageBytes = 0x4000;
}

zl::message CaListing::cmdGetAll(const zl::message& req) {
  // Both 0 and anything above 100 become 100.
  uint32_t limit = req.get(STD_LIMIT, 0u);
  if (limit < 1 || limit > 100) limit = 100;
  // These two bits are cleared whatever the caller sends, so a listing request cannot select
  // either form.
  unsigned flags = req.get(STD_FLAGS, uint32_t(SAVE_DEFAULT)) & ~(SAVE_STORE | kFormCertWithKey);
  const vector<Object*>& all = store_.objects();
  unsigned i = 0;
  uint32_t cookie = req.get(STD_COOKIE, kNone);
  // The cookie is the id at which the previous page stopped. The find comes first because the loop
  // below has no bound of its own; if that object has gone, the walk starts again from the
  // beginning.
  if (cookie != kNone && store_.find(cookie))
    while (all[i]->id() != cookie) ++i;
  while (i < all.size() && static_cast<CertObject*>(all[i])->kind != KIND_CA) ++i;
  if (i == all.size()) return zl::errorMsg(ERR_NOTFOUND, "");
  zl::message reply;
  vector<zl::message> list;
  unsigned bytes = 0, walked = 0;
  // The limit counts objects walked, not CAs found, so a page may be short although more CAs
  // follow. The walk starts on a CA, so the page holds at least one entry.
  for (; i < all.size() && walked < limit; ++i) {
    CertObject* obj = static_cast<CertObject*>(all[i]);
    if (obj->kind == KIND_CA) {
      zl::message m;
      obj->save(m, flags);
      m.set(STD_ID, obj->id());
      unsigned size = m.max_length();
      // The first entry is taken whatever its size, or the paging could stop advancing. With
      // 0x3f00 bytes used, an entry of 0x200 would make 0x4100, so it is left and its id becomes
      // the cookie.
      if (!list.empty() && bytes + size > kPageBytes) break;
      bytes += size;
      list.push_back(m);
    }
    ++walked;
  }
  reply.set(STD_LIST, list);
  // The cookie may name an object that is not a CA, as the next call skips forward from it. If no
  // CA follows, that call answers ERR_NOTFOUND.
  if (i < all.size()) reply.set(STD_COOKIE, all[i]->id());
  return reply;
}

CaSigner::CaSigner(CertStore& store) : store_(store) {
  set_policy(1, 0x80);
  set_policy(2, 0x80);
}

zl::message CaSigner::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 1) return sign(req);
  if (cmd == 2) return revoke(req);
  return zl::errorMsg(ERR_NOTIMP, "");
}

zl::message CaSigner::revoke(const zl::message& req) {
  CertObject* obj = store_.object(req.get(STD_ID, kNone));
  if (!obj) return zl::errorMsg(ERR_NOTFOUND, "");
  if (obj->caId == kNone) return zl::errorMsg(ERR_FAILED, "Not an issued certificate!");
  // The earlier value is kept rather than assuming 0, since the certificate may already have been
  // revoked.
  uint32_t before = obj->revoked;
  obj->revoked = uint32_t(time(nullptr));
  zl::message err = rebuildCaCrlById(store_, obj->caId);
  if (zl::isError(err)) {
    obj->revoked = before;
    return err;
  }
  store_.changed(obj);
  return zl::message();
}

zl::message CaSigner::sign(const zl::message& req) {
  CertObject* ca = store_.object(req.get(zl::u32_id(118), kNone));
  if (!ca || ca->kind != KIND_CA) return zl::errorMsg(ERR_NOTFOUND, "CA not found or not specified");
  X509_REQ* request = nullptr;
  const vector<unsigned char>* der = req.find(zl::raw_id(403));
  // A file name wins over request DER when both are given.
  if (const string* file = req.find(zl::string_id(10))) {
    if (file->empty()) return zl::errorMsg(ERR_BADARG, "please specify X509 request file");
    string path = lookupUserFile(*file);
    if (path.empty()) return zl::errorMsg(ERR_FAILED, "bad file name");
    request = readRequest(zl::readFile(path));
    if (!request) return zl::failedMsg("format not supported or file corrupt");
  } else if (der) {
    request = readRequest(*der);
    if (!request) return zl::errorMsg(ERR_FAILED, "bad request");
  } else {
    return zl::errorMsg(ERR_FAILED, "request not specified");
  }
  CertObject* obj = new CertObject(KIND_ISSUED);
  paramsFromRequest(request, obj->params);
  // The order matters: the message is loaded over what the X.509 request supplied, and the
  // defaults below fill only what is still 0.
  obj->params.load(req, 0);
  if (obj->params.digest == 0) obj->params.digest = kDigestSha256;
  if (obj->params.days == 0) obj->params.days = 365;
  if (req.get(zl::bool_id(130), false)) {
    obj->params.notBefore = ca->params.notBefore;
    obj->params.notAfter = ca->params.notAfter;
    obj->params.days = ca->params.days;
  }
  obj->caId = ca->id();
  // The key may be null here. It is tested further down, and EVP_PKEY_free accepts null on the
  // returns before that.
  EVP_PKEY* key = requestKey(request);
  X509_REQ_free(request);
  uint64_t now = uint64_t(time(nullptr));
  for (CertObject* c : store_.issuedWithSubject(ca->id(), obj->params)) {
    if (!c->revoked && c->params.notAfter >= now) {
      delete obj;
      EVP_PKEY_free(key);
      zl::message err = zl::errorMsg(ERR_EXISTS, "a valid certificate with the same common name already exists!");
      err.set(STD_ID, c->id());
      return err;
    }
  }
  if (obj->params.sameSubject(ca->params)) {
    delete obj;
    EVP_PKEY_free(key);
    return zl::errorMsg(ERR_EXISTS, "certificate cannot have same subject as issuer!");
  }
  if (!key) {
    delete obj;
    return zl::errorMsg(ERR_FAILED, "no key in request");
  }
  string weak = weakKeyReason(key);
  if (!weak.empty()) {
    delete obj;
    EVP_PKEY_free(key);
    return zl::errorMsg(ERR_FAILED, weak.c_str());
  }
  // Up to this point a failure deletes obj directly; once addNew succeeds, it has to leave through
  // store_.remove.
  if (!store_.addNew(obj)) {
    delete obj;
    EVP_PKEY_free(key);
    return zl::errorMsg(ERR_FAILED, "no free id");
  }
  // The last argument is false because a request carries only a public key, so there is no private
  // key to keep.
  zl::message err = createCert(*obj, *ca, key, false);
  EVP_PKEY_free(key);
  if (zl::isError(err)) {
    store_.remove(obj);
    return err;
  }
  store_.nameIfEmpty(*obj, string());
  // createCert has raised the CA's issuedCount, so the CA is reported as changed too.
  store_.changed(ca);
  writeCertFile(*obj);
  store_.changed(obj);
  zl::message reply;
  obj->save(reply, kFormSigning);
  reply.set(STD_ID, obj->id());
  if (der) reply.set(STD_LIST, store_.trustChain(*obj));
  return reply;
}

}  // namespace vossa
