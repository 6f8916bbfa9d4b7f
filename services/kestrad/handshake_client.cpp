// Client side of the handshake: ClientHello at creation, the server's
// flight, then ClientKeyExchange, the optional certificate proof,
// ChangeCipherSpec and Finished, and the server's Finished.
#include <string.h>

#include "core/iostream.h"
#include "services/kestrad/dtls.h"
#include "services/kestrad/include/qtls/handshake_msgs.h"

namespace qtls {

using qcrypt::BigNum;

// The groups and signature pairs a client offers, in this order. No MD5
// pair: a server's MD5 signature is refused (kx.cpp), so offering one would
// only let a server pick a handshake that must fail.
static const uint16_t kClientGroups[] = {GROUP_X25519, GROUP_P256, GROUP_P384, GROUP_P521};
// Each pair is {hash, signature} in TLS 1.2 numbering: {4, 1} is SHA-256 with RSA, {5, 3} SHA-384
// with ECDSA, and {8, 7} together form the code point of Ed25519.
static const SigHashPair kClientSigAlgs[] = {{2, 1}, {4, 1}, {5, 1}, {6, 1}, {2, 3},
                                             {4, 3}, {5, 3}, {6, 3}, {8, 7}};

// Builds the hello in mHello and sends it before returning, so the handshake starts with
// construction. mHello is kept until a ServerHello is accepted, because a HelloVerifyRequest makes
// the same hello go out again with a cookie.
TlsClientConnection::TlsClientConnection(std::shared_ptr<const TlsConfig> config, const string& serverName,
                                         const PeerCheck& check, OutputCallback out, DataCallback data)
    : HandshakeConnection(CLIENT, std::move(config), check, std::move(out), std::move(data)) {
  handshakeState = HELLO_SENT;
  if (!conf->rng->fill(clientRandom, sizeof clientRandom)) return;  // nothing can be sent
  // Kept apart from version because the RSA premaster later repeats the offered version, not the
  // negotiated one.
  offeredVersion = conf->maxVersion;

  mHello.reset(new ClientHello);
  mHello->version = offeredVersion;
  memcpy(mHello->random, clientRandom, sizeof clientRandom);
  mHello->cipherSuites = conf->cipherSuites;
  mOfferedSuites = conf->cipherSuites;
  if (!serverName.empty()) mHello->extensions.push_back(std::unique_ptr<TlsExtension>(new ServerNameExtension(serverName)));
  bool ecdhe = false;
  for (uint16_t id : conf->cipherSuites)
    if (findCipherSuite(id).kex == KEX_ECDH) ecdhe = true;
  if (ecdhe) {
    vector<uint16_t> groups(kClientGroups, kClientGroups + 4);
    mHello->extensions.push_back(std::unique_ptr<TlsExtension>(new SupportedGroupsExtension(groups)));
    mHello->extensions.push_back(std::unique_ptr<TlsExtension>(new EcPointFormatsExtension()));
  }
  if (isTls12(offeredVersion)) {
    vector<SigHashPair> pairs(kClientSigAlgs, kClientSigAlgs + sizeof kClientSigAlgs / sizeof kClientSigAlgs[0]);
    mHello->extensions.push_back(std::unique_ptr<TlsExtension>(new SignatureAlgorithmsExtension(pairs)));
  }
  // onServerHello refuses an extension type that is not in this list, so extensions must be added
  // before this loop.
  for (const std::unique_ptr<TlsExtension>& e : mHello->extensions) mHelloExtensionTypes.push_back(e->type());
  sendClientHello();
}

TlsClientConnection::~TlsClientConnection() {}

void TlsClientConnection::sendClientHello() {
  vector<unsigned char> body;
  writeClientHello(*mHello, isDatagram(), body);
  // The record carries the offered version: nothing is negotiated yet.
  queueMessage(HS_CLIENT_HELLO, body, offeredVersion);
  flush();
}

// Takes one complete handshake message, header included. openHandshake checks the header and,
// through acceptsHandshake, whether the type fits the current state, so the handlers need not
// check the order themselves.
bool TlsClientConnection::processHandshake(const uint8_t* msg, size_t n) {
  HandshakeView m;
  if (!openHandshake(msg, n, m)) return false;
  if (established) return onFinished(m);  // a repeated Finished
  // Received messages enter the transcript before they are processed; the
  // Finished only after its check, a HelloVerifyRequest never.
  if (m.type != HS_FINISHED && m.type != HS_HELLO_VERIFY_REQUEST) transcript.add(msg, n);

  switch (m.type) {
    case HS_HELLO_VERIFY_REQUEST: return onHelloVerifyRequest(m);
    case HS_SERVER_HELLO: return onServerHello(m);
    case HS_CERTIFICATE: return onCertificate(m);
    case HS_SERVER_KEX: return onServerKeyExchange(m);
    case HS_CERTIFICATE_REQUEST: return onCertificateRequest(m);
    case HS_SERVER_HELLO_DONE: return onServerHelloDone(m);
    case HS_FINISHED:
      if (!onFinished(m)) return false;
      transcript.add(msg, n);
      return true;
  }
  return false;
}

// Holds the order of the server's flight: the handlers move handshakeState on, and that decides
// which types may follow. With an ECDHE_RSA suite the path is ServerHello, Certificate,
// ServerKeyExchange, an optional CertificateRequest, then ServerHelloDone.
bool TlsClientConnection::acceptsHandshake(uint8_t type) const {
  // After the handshake only a repeated Finished is tolerated; anything else
  // (a HelloRequest included) would be a renegotiation.
  if (established) return type == HS_FINISHED;
  const bool anon = suite.auth == AUTH_ANON;
  switch (handshakeState) {
    case HELLO_SENT: return type == HS_SERVER_HELLO || type == HS_HELLO_VERIFY_REQUEST;
    case SERVER_HELLO_OK: return type == HS_CERTIFICATE || (anon && type == HS_SERVER_KEX);
    case CERTIFICATE_OK:
      // RSA key transport has no ServerKeyExchange, since the key in the certificate is all the
      // client needs.
      if (suite.kex == KEX_RSA) return type == HS_CERTIFICATE_REQUEST || type == HS_SERVER_HELLO_DONE;
      return type == HS_SERVER_KEX;
    case SERVER_KX_OK: return type == HS_SERVER_HELLO_DONE || (!anon && type == HS_CERTIFICATE_REQUEST);
    case CERT_REQUEST_OK: return type == HS_SERVER_HELLO_DONE;
    // takeChangeCipherSpec sets this state, so a Finished with no ChangeCipherSpec before it is
    // refused.
    case CCS_RECEIVED: return type == HS_FINISHED;
    default: return false;
  }
}

// The cookie is parsed straight into mHello, so sendClientHello repeats the first hello, same
// random included, with only the cookie changed. handshakeState stays at HELLO_SENT, still waiting
// for the ServerHello.
bool TlsClientConnection::onHelloVerifyRequest(const HandshakeView& m) {
  resetFlight();
  uint16_t serverVersion = 0;
  if (!mHello || !parseHelloVerifyRequest(m.body, m.length, serverVersion, mHello->cookie)) {
    cout << "[ERR] parsing HelloVerifyRequest" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  // The handshake starts over with the second ClientHello.
  transcript.clearRaw();
  sendClientHello();
  return !closed;
}

bool TlsClientConnection::onServerHello(const HandshakeView& m) {
  resetFlight();
  ServerHello sh;
  if (!parseServerHello(m.body, m.length, sh)) {
    cout << "[ERR] parsing ServerHello" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  // The suite sits after the version (2), the random (32), the session id's length byte (1) and
  // the id itself, hence 35 plus the id's size; parseServerHello has already shown that these
  // bytes exist.
  cout << "(ServerHello) 0x" << hexBytes(m.body, 2).c_str() << ", cipher: 0x"
       << hexBytes(m.body + 35 + sh.sessionId.size(), 2).c_str() << ", compress-meth: " << unsigned(sh.compressionMethod)
       << "\n\trand: 0x" << hexBytes(sh.random, sizeof sh.random).c_str() << "\n\tsess-id: 0x"
       << hexBytes(sh.sessionId.data(), sh.sessionId.size()).c_str() << endl;

  bool versionOk;
  // DTLS version numbers count down, so the range test is turned round: 1.0 is 0xfeff and 1.2 is
  // 0xfefd, which makes maxVersion the smaller number. 0xfefe lies between them, but no DTLS
  // version uses it.
  if (isDatagram())
    versionOk = sh.version >= conf->maxVersion && sh.version <= conf->minVersion && sh.version != 0xfefe;
  else
    versionOk = sh.version >= conf->minVersion && sh.version <= conf->maxVersion;
  if (!versionOk) {
    version = sh.version;
    sendAlert(ALERT_PROTOCOL_VERSION, TLS_ERR_PEER_VERSION);
    return false;
  }
  for (const std::unique_ptr<TlsExtension>& e : sh.extensions) {
    bool sent = false;
    for (uint16_t t : mHelloExtensionTypes)
      if (t == e->type()) sent = true;
    if (!sent) {
      sendAlert(ALERT_UNSUPPORTED_EXTENSION, TLS_ERR_UNSUPPORTED_EXTENSION);
      return false;
    }
  }
  bool offered = false;
  for (uint16_t id : mOfferedSuites)
    if (id == sh.cipherSuite) offered = true;
  if (!offered) {
    sendAlert(ALERT_ILLEGAL_PARAMETER, TLS_ERR_ILLEGAL_PARAMETER);
    return false;
  }
  CipherSuite row = findCipherSuite(sh.cipherSuite);
  // A suite the agreed version cannot carry (GCM or SHA-2 below TLS 1.2)
  // is the server's fault, not a reason to stop the program.
  if (!isTls12(sh.version) && (row.mode != MODE_CBC || row.mac != MAC_SHA1)) {
    sendAlert(ALERT_ILLEGAL_PARAMETER, TLS_ERR_ILLEGAL_PARAMETER);
    return false;
  }
  version = sh.version;
  memcpy(serverRandom, sh.random, sizeof serverRandom);
  suite = row;
  // The transcript hash depends on version and suite, so it can be chosen only now;
  // processHandshake added the ServerHello itself before this call.
  transcript.setKind(HandshakeBuffer::kindFor(version, suite));
  if (!keys.init(false, version, suite)) {
    sendAlert(ALERT_ILLEGAL_PARAMETER, TLS_ERR_ILLEGAL_PARAMETER);
    return false;
  }
  mHello.reset();
  handshakeState = SERVER_HELLO_OK;
  return true;
}

// Leaves the first certificate's key in mPeerKey. ServerKeyExchange has its signature checked with
// it and RSA key exchange encrypts to it, so its type must match the suite.
bool TlsClientConnection::onCertificate(const HandshakeView& m) {
  qcrypt::CertificateList chain;
  if (!parseCertificateList(m.body, m.length, chain)) {
    cout << "[ERR] parsing Certificate" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  // parseCertificateList accepts a well-formed empty list, so that case must be refused before
  // chain[0] is read.
  if (chain.empty()) {
    sendAlert(ALERT_CERTIFICATE_UNKNOWN, TLS_ERR_EMPTY_CHAIN);
    return false;
  }
  if (conf->verifyMode == 1 && !validateChain(chain)) return false;
  vector<unsigned char> spki = chain[0]->publicKeyInfo();
  std::unique_ptr<qcrypt::PublicKey> key = qcrypt::parsePkcs8PublicKey(spki);
  // A key that cannot be parsed leaves this false and is refused like one of the wrong type. ECDSA
  // suites also take Ed25519 keys.
  bool fits = false;
  if (key) {
    qcrypt::KeyType t = key->type();
    if (suite.auth == AUTH_RSA)
      fits = t == qcrypt::KEY_RSA;
    else if (suite.auth == AUTH_ECDSA)
      fits = t == qcrypt::KEY_EC || t == qcrypt::KEY_ED25519;
    else
      fits = true;
  }
  if (!fits) {
    sendAlert(ALERT_UNSUPPORTED_CERTIFICATE, TLS_ERR_UNSUPPORTED_CERT_KEY);
    return false;
  }
  mPeerChain = chain;
  mPeerKey = std::move(key);
  handshakeState = CERTIFICATE_OK;
  return true;
}

// Collects the server's key exchange values in a local kx and moves them to mServerKx only after
// the checks pass, so exchangeKeys never works on a rejected message. The flag ok carries a
// failure through the steps to the one alert at the end.
bool TlsClientConnection::onServerKeyExchange(const HandshakeView& m) {
  TlsReader r(m.body, m.length);
  ServerKxParams params;
  bool ok = parseServerKxParams(r, suite.kex, params);
  KxKey kx;
  if (ok && suite.kex == KEX_DH) {
    kx.type = qcrypt::KEY_DH;
    kx.p = BigNum::fromBytes(params.p);
    kx.g = BigNum::fromBytes(params.g);
    kx.y = BigNum::fromBytes(params.ys);
  } else if (ok) {
    int curve = 0;
    if (params.group == GROUP_X25519) {
      kx.type = qcrypt::KEY_X25519;
      kx.x25519Peer = params.point;
    } else if (params.group == GROUP_P256 || params.group == GROUP_P384 || params.group == GROUP_P521) {
      curve = curveForGroup(params.group);
      const qcrypt::ECParams* ec = qcrypt::getECParamsByNumber(curve);
      ok = ec && qcrypt::ECPoint::decodeUncompressed(params.point.data(), params.point.size(), ec->byteLength(), kx.q);
      ok = ok && !(kx.q.x.isZero() && kx.q.y.isZero());
      kx.type = qcrypt::KEY_EC;
      kx.curve = curve;
    } else {
      ok = false;  // P-192, P-224 and unknown groups
    }
  }
  if (ok) {
    size_t sigBytes = r.remaining();
    cout << "srvparams bytes: " << unsigned(params.rawLength) << ", signature bytes: " << unsigned(sigBytes) << endl;
  }
  if (ok && suite.auth != AUTH_ANON) {
    qcrypt::HashID hash = qcrypt::HASH_NONE;
    const unsigned char* sig = nullptr;
    size_t sigLen = 0;
    // mPeerKey is tested first because its type is needed to read the signature; r.atEnd() then
    // refuses bytes left after it.
    ok = mPeerKey && readDigitallySigned(r, version, mPeerKey->type(), hash, sig, sigLen) && r.atEnd();
    if (ok) {
      // The signature covers both randoms and the parameter bytes as received, which ties it to
      // this handshake. A P-256 block has 69 bytes (curve type 1, group 2, length 1, point 65), so
      // 133 bytes are checked.
      vector<unsigned char> signedData;
      signedData.reserve(64 + params.rawLength);
      putBytes(signedData, clientRandom, sizeof clientRandom);
      putBytes(signedData, serverRandom, sizeof serverRandom);
      putBytes(signedData, params.raw, params.rawLength);
      ok = verifySignature(*mPeerKey, hash, signedData.data(), signedData.size(), sig, sigLen);
    }
  } else if (ok) {
    ok = r.atEnd();
  }
  if (!ok) {
    cout << "[ERR] parsing ServerKeyExchange" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  mServerKx = std::move(kx);
  handshakeState = SERVER_KX_OK;
  return true;
}

bool TlsClientConnection::onCertificateRequest(const HandshakeView& m) {
  if (!parseCertificateRequest(m.body, m.length, isTls12(version), mCertRequest)) {
    cout << "[ERR] parsing CertificateRequest" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  cout << "(CertificateReq) certTypes: ";
  for (size_t i = 0; i < mCertRequest.certTypes.size(); ++i)
    cout << (i ? ", " : "") << unsigned(mCertRequest.certTypes[i]);
  cout << " distingNames: ";
  for (const qcrypt::DistinguishedName& dn : mCertRequest.authorities) cout << "(" << dn.str().c_str() << "), ";
  cout << endl;
  mCertRequested = true;
  handshakeState = CERT_REQUEST_OK;
  return true;
}

// Produces the premaster secret and the value to send. RSA encrypts a random premaster to the
// certificate's key; the other kinds make a fresh key in mKx and combine it with mServerKx.
// oneByteLength gives the width of the length field: one byte for EC and X25519, two for DH and
// RSA. After a failure premaster may already hold secret bytes, so the caller must wipe it.
bool TlsClientConnection::exchangeKeys(vector<unsigned char>& premaster, vector<unsigned char>& value,
                                       bool& oneByteLength) {
  qcrypt::Rng& rng = *conf->rng;
  if (suite.kex == KEX_RSA) {
    if (!mPeerKey || mPeerKey->type() != qcrypt::KEY_RSA) return false;
    premaster.resize(48);
    // The first two bytes repeat the ClientHello's version, 3 and 3 for 0x0303, which lets the
    // server notice a downgrade. The other 46 are random.
    premaster[0] = uint8_t(offeredVersion >> 8);
    premaster[1] = uint8_t(offeredVersion);
    if (!rng.fill(premaster.data() + 2, 46)) return false;
    value = rsaEncryptPremaster(static_cast<const qcrypt::RsaPublicKey&>(*mPeerKey), premaster.data(), rng);
    oneByteLength = false;
    return !value.empty();
  }
  switch (mServerKx.type) {
    case qcrypt::KEY_EC:
      if (!makeEcKey(mServerKx.curve, rng, mKx)) return false;
      premaster = ecdhShared(mKx, mServerKx.q);
      oneByteLength = true;
      break;
    case qcrypt::KEY_X25519:
      if (!makeX25519Key(rng, mKx)) return false;
      premaster = x25519Shared(mKx, mServerKx.x25519Peer.data(), mServerKx.x25519Peer.size());
      oneByteLength = true;
      break;
    case qcrypt::KEY_DH:
      if (!makeDhKey(mServerKx.p, mServerKx.g, rng, mKx)) return false;
      premaster = dhShared(mKx, mServerKx.y);
      oneByteLength = false;
      break;
    default: return false;
  }
  if (premaster.empty()) return false;
  value = mKx.publicValue();
  return !value.empty();
}

// Answers the server's flight in the order the protocol fixes: Certificate if requested,
// ClientKeyExchange, CertificateVerify if a certificate was sent, ChangeCipherSpec, Finished. All
// are queued first and flushed together.
bool TlsClientConnection::onServerHelloDone(const HandshakeView&) {
  const bool haveCert = !conf->certChain.empty() && conf->privKey;
  qcrypt::HashID hash = qcrypt::HASH_NONE;
  if (mCertRequested) {
    // Chosen before anything is queued, so the lack of a common pair does not leave half a flight
    // behind.
    if (haveCert && !chooseSignatureHash(conf->privKey->type(), version, mCertRequest.sigAlgs, hash)) {
      sendAlert(ALERT_HANDSHAKE_FAILURE, TLS_ERR_NO_COMMON_SIGHASH);
      return false;
    }
    // Without a certificate of our own the list goes out empty.
    uint16_t seq = dtls ? dtlsOf(*this).takeMessageSeq() : 0;
    qcrypt::CertificateList none;
    // buildCertificateMessage returns a message with its header already on, so it bypasses
    // queueMessage, and the DTLS sequence number has to be taken here.
    queueHandshake(buildCertificateMessage(haveCert ? conf->certChain : none, isDatagram(), seq));
  }

  vector<unsigned char> premaster, value;
  bool oneByte = false;
  if (!exchangeKeys(premaster, value, oneByte)) {
    if (!premaster.empty()) secureWipe(premaster.data(), premaster.size());
    cout << "[ERR] exchanging keys" << endl;
    sendAlert(ALERT_ILLEGAL_PARAMETER, TLS_ERR_KEY_EXCHANGE);
    return false;
  }
  vector<unsigned char> body;
  writeClientKeyExchange(value, oneByte, body);
  queueMessage(HS_CLIENT_KEX, body);

  if (mCertRequested && haveCert) {
    // The proof covers the raw transcript up to the ClientKeyExchange.
    vector<unsigned char> cv;
    const vector<unsigned char>& raw = transcript.raw();
    if (!signAndAppendDigitallySigned(*conf->privKey, hash, raw.data(), raw.size(), version, *conf->rng, cv)) {
      secureWipe(premaster.data(), premaster.size());
      sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
      return false;
    }
    queueMessage(HS_CERTIFICATE_VERIFY, cv);
  }

  // The raw bytes are needed for CertificateVerify, so this must come after the signing above.
  transcript.stopBuffering();
  queueChangeCipherSpec();
  // Finished is the first message under the new keys, so they must exist before queueFinished
  // runs.
  bool derived = deriveKeys(premaster.data(), premaster.size());
  secureWipe(premaster.data(), premaster.size());
  if (!derived) {
    sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
    return false;
  }
  if (!queueFinished("client finished")) return false;
  flush();
  handshakeState = FINISHED_SENT;
  return !closed;
}

// The server's ChangeCipherSpec is expected only once the client's own Finished is out, which also
// means the keys are derived before reading turns encrypted.
void TlsClientConnection::processChangeCipherSpec() {
  if (closed) return;
  takeChangeCipherSpec(handshakeState == FINISHED_SENT, CCS_RECEIVED);
}

// The first valid Finished completes the handshake; a repeat passes the same check and changes
// nothing.
bool TlsClientConnection::onFinished(const HandshakeView& m) {
  if (!checkFinished(m.body, m.length, "server finished")) return false;
  if (!established) {
    established = true;
    resetFlight();
  }
  return true;
}

}  // namespace qtls
