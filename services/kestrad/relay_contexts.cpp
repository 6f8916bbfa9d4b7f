// TLS contexts: the certificate and key fetched from the certificate
// manager, the suite list, the trust store and the engine configuration.
#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/cipher.h"
#include "platform/qcrypt/keys.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "services/kestrad/relay.h"

namespace kestrad {

namespace {
// Builds an SslCtx from a CtxKey, or returns an error text when a step fails; an empty text means
// success. makeContext gets the certificate first, because the default suite list and the need for
// a trust store both depend on whether certChain is filled. Suites, trust store, version range and
// the other settings follow. Stores read from a path are shared between contexts through mStores,
// while anchors given as text get a store of their own.
constexpr zl::raw_id CERT_DER(129);
constexpr zl::raw_id KEY_ENCRYPTED(143);
constexpr zl::string_id KEY_RC4(16);
const char* const kDefaultStore = "/var/cm/hash_sha1";
}  // namespace

// [19,1] command 3: the certificate and its key, which arrives under RC4
// with the key that decrypts it.
string Relay::fetchCertificate(uint32_t certId, qtls::TlsConfig& conf) {
  zl::message m;
  vector<unsigned> to;
  to.push_back(CERT_SERVICE);
  to.push_back(CERT_STORE_HANDLER);
  m.set(SYS_TO, to);
  m.set(STD_ID, certId);
  zl::message r = exchangeCmd(m, CERT_CMD_KEY_FOR_CALLER, EXCHANGE_TIMEOUT_MS);
  vector<unsigned char>* enc = r.find(KEY_ENCRYPTED);
  string* rc4key = r.find(KEY_RC4);
  if (zl::isError(r) || !enc) {
    // Only the error, never the reply: it may carry key material.
    cout << "cert fetch failed: 0x" << ::s("%x", zl::getErrno(r)) << " " << zl::getError(r) << endl;
    return "no key for certificate found";
  }
  string err;
  qcrypt::RefPtr<qcrypt::X509Certificate> cert = qcrypt::X509Certificate::parse(r.get(CERT_DER));
  if (!cert) {
    err = "could not load certificates";
  } else {
    vector<unsigned char> der;
    der.resize(enc->size());
    qcrypt::RC4 rc4;
    if (rc4key) rc4.setKey(rc4key->c_str(), rc4key->size());
    if (!der.empty()) rc4.encrypt(enc->data(), der.data(), der.size());
    std::unique_ptr<qcrypt::PrivateKey> key = qcrypt::parsePrivateKey(der);
    // Wiped straight after parsing, before the result is looked at, so the decrypted key does not
    // stay in freed memory on the failure paths either.
    qtls::secureWipe(der.data(), der.size());
    if (!key) {
      err = "could not load private key";
    } else {
      EVP_PKEY* pub = cert->publicKeyHandle();
      if (!pub) cerr << "[ERR] certificate publicKey invalid" << endl;
      if (!pub || !key->matches(pub)) {
        err = "private key is invalid";
      } else {
        // conf changes only after the certificate parsed, the key parsed and the two matched, so a
        // failed fetch leaves it as it was.
        conf.certChain.clear();
        conf.certChain.push_back(cert);
        conf.privKey = std::shared_ptr<qcrypt::PrivateKey>(key.release());
      }
    }
  }
  qtls::secureWipe(enc->data(), enc->size());
  if (rc4key && !rc4key->empty()) qtls::secureWipe(const_cast<char*>(rc4key->c_str()), rc4key->size());
  return err;
}

std::shared_ptr<qtls::TrustStore> Relay::storeFor(const string& path, string& err) {
  map<string, std::shared_ptr<qtls::TrustStore>>::iterator it = mStores.find(path);
  if (it != mStores.end()) return it->second;
  cout << "load new store path: " << path << endl;
  std::shared_ptr<qtls::TrustStore> st(new qtls::TrustStore);
  if (!qtls::loadTrustStore(*st, path)) {
    err = "couldn't load store";
    return std::shared_ptr<qtls::TrustStore>();
  }
  // Only a successful load is kept: a path that failed is tried again on the next call, while a
  // loaded store is reused without reading the files again.
  mStores[path] = st;
  return st;
}

string Relay::makeContext(const CtxKey& key, std::shared_ptr<SslCtx>& out) {
  std::shared_ptr<qtls::TlsConfig> conf(new qtls::TlsConfig);
  // The ids 0 and 0xffffffff skip the fetch and leave certChain empty.
  if (key.certId >= 1 && key.certId <= 0xfffffffe) {
    string err = fetchCertificate(key.certId, *conf);
    if (!err.empty()) return err;
  }
  string ciphers = key.cipherList;
  // A server without a certificate can only offer anonymous suites. "AECDH:ADH" gives it 0xC018,
  // then 0x0034, 0x003A and 0x006D; a client, or a server with a certificate, gets DEFAULT.
  if (ciphers.empty()) ciphers = key.server && conf->certChain.empty() ? "AECDH:ADH" : "DEFAULT";
  if (!qtls::parseCipherList(ciphers, conf->cipherSuites)) return "couldn't parse cipher list";

  // A store is needed to verify the peer or to complete our own chain. With neither, trustStore
  // stays unset.
  if (key.verifyMode != 0 || !conf->certChain.empty()) {
    if (!key.anchors.empty()) {
      std::shared_ptr<qtls::TrustStore> st(new qtls::TrustStore);
      if (!qtls::loadTrustStorePem(*st, key.anchors)) return "invalid cert str";
      conf->trustStore = st;
    } else {
      string err;
      conf->trustStore = storeFor(zl::rootPath(key.storePath.empty() ? string(kDefaultStore) : key.storePath), err);
      if (!conf->trustStore) return err;
    }
    qtls::completeChain(*conf->trustStore, conf->certChain);
  }

  if (key.datagram) {
    conf->minVersion = qtls::VERSION_DTLS10;
    conf->maxVersion = qtls::VERSION_DTLS12;
  } else if (key.versionMode == 2) {
    conf->minVersion = qtls::VERSION_TLS12;
    conf->maxVersion = qtls::VERSION_TLS12;
  } else {
    conf->minVersion = qtls::VERSION_TLS10;
    conf->maxVersion = qtls::VERSION_TLS12;
  }
  conf->verifyMode = key.verifyMode;
  conf->handshakePool = mHandshakePool;
  conf->checkCrl = key.checkCrl;
  if (key.server) setServerDhGroup(*conf);

  // Set last, so on any error above the caller's pointer is unchanged.
  out.reset(new SslCtx);
  out->key = key;
  out->config = conf;
  return string();
}

}  // namespace kestrad
