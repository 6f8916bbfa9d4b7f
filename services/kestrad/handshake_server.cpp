// Server side of the handshake: ClientHello, the negotiation of version,
// suite, group and signature hash, the first flight, the client's
// certificate, key exchange and proof, and the final ChangeCipherSpec and
// Finished.
#include <string.h>

#include "core/iostream.h"
#include "services/kestrad/dtls.h"
#include "services/kestrad/include/qtls/handshake_msgs.h"
#include "services/kestrad/truststore.h"

namespace qtls {

using qcrypt::BigNum;

// The server random is drawn here, before any ClientHello, and the same 32 bytes later go into the
// ServerHello and the signed key exchange data, so one object serves one handshake.
TlsServerConnection::TlsServerConnection(std::shared_ptr<const TlsConfig> config, const PeerCheck& check,
                                         OutputCallback out, DataCallback data)
    : HandshakeConnection(SERVER, std::move(config), check, std::move(out), std::move(data)) {
  // A chain without its private key is a configuration error. An empty chain is allowed: can.rsa
  // and can.ecdsa then stay false and only AUTH_ANON suites can be chosen.
  TLS_ASSERT(conf->certChain.empty() || conf->privKey);
  handshakeState = CREATED;
  if (!conf->rng->fill(serverRandom, sizeof serverRandom)) memset(serverRandom, 0, sizeof serverRandom);
}

TlsServerConnection::~TlsServerConnection() {}

// Certificate and ClientKeyExchange enter the transcript before their handlers run. The other
// three handlers get the raw message and add it themselves: a ClientHello counts only once its
// cookie is accepted, and CertificateVerify and Finished are checked against the messages before
// them.
bool TlsServerConnection::processHandshake(const uint8_t* msg, size_t n) {
  HandshakeView m;
  if (!openHandshake(msg, n, m)) return false;
  // A repeated Finished is checked against the first one and otherwise
  // ignored.
  if (established) return checkFinished(m.body, m.length, "client finished");
  switch (m.type) {
    case HS_CLIENT_HELLO: return onClientHello(m, msg, n);
    case HS_CERTIFICATE:
      transcript.add(msg, n);
      return onCertificate(m);
    case HS_CLIENT_KEX:
      transcript.add(msg, n);
      return onClientKeyExchange(m);
    case HS_CERTIFICATE_VERIFY: return onCertificateVerify(m, msg, n);
    case HS_FINISHED: return onFinished(m, msg, n);
  }
  return false;
}

// Keeps the order of the client's messages. Each handler moves handshakeState on only when it
// succeeds, so a type that is not listed for the current state cannot reach its handler.
bool TlsServerConnection::acceptsHandshake(uint8_t type) const {
  // After the handshake a ClientHello would be a renegotiation.
  if (established) return type == HS_FINISHED;
  const bool anon = suite.auth == AUTH_ANON;
  switch (handshakeState) {
    case CREATED: return type == HS_CLIENT_HELLO;
    case FLIGHT_SENT:
      if (!mCertRequested || anon) return type == HS_CLIENT_KEX;
      // With verifyMode 1 the Certificate message may not be left out; in the other requesting
      // modes the client may go straight to its key exchange.
      if (conf->verifyMode == 1) return type == HS_CERTIFICATE;
      return type == HS_CERTIFICATE || type == HS_CLIENT_KEX;
    case CLIENT_CERT_DONE: return type == HS_CLIENT_KEX;
    // An empty certificate list leaves mClientSentCert false, and with no key to prove the next
    // thing to come is the ChangeCipherSpec.
    case CLIENT_KX_DONE: return type == HS_CERTIFICATE_VERIFY && mClientSentCert;
    case CCS_RECEIVED: return type == HS_FINISHED;
    // CERT_VERIFY_DONE ends up here: only a ChangeCipherSpec, which does not pass through this
    // function, leads on from it.
    default: return false;
  }
}

// What the own certificate and the client's hello allow.
namespace {
struct Possible {
  // The first two flags limit a suite's authentication, the last two its ephemeral key exchange.
  // An Ed25519 key counts under ecdsa.
  bool rsa = false;
  bool ecdsa = false;
  bool dhe = false;
  bool ecdhe = false;
};
}  // namespace

// A DTLS hello without a valid cookie is answered and forgotten: the state stays CREATED, so the
// client's second hello is accepted and goes through every check from the start.
bool TlsServerConnection::onClientHello(const HandshakeView& m, const uint8_t* msg, size_t n) {
  ClientHello ch;
  const bool dgram = isDatagram();
  if (!parseClientHello(m.body, m.length, dgram, ch)) {
    cout << "[TLS][ERR] parsing ClientHello" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  cout << "(ClientHello) 0x" << hexBytes(m.body, 2).c_str() << ", ciphers: ";
  for (uint16_t id : ch.cipherSuites) {
    unsigned char b[2] = {uint8_t(id >> 8), uint8_t(id)};
    cout << hexBytes(b, 2).c_str() << ", ";
  }
  cout << "\n\trand: 0x" << hexBytes(ch.random, sizeof ch.random).c_str() << "\n\tsess-id: 0x"
       << hexBytes(ch.sessionId.data(), ch.sessionId.size()).c_str() << endl;

  // Version.
  if (dgram) {
    // DTLS version numbers count downwards (1.0 is 0xfeff, 1.2 is 0xfefd), so a larger number is
    // an older version. With a minimum of 0xfefd, a client at 0xfeff is refused. 0xfefe lies
    // between the two and names no DTLS version.
    if (ch.version > conf->minVersion || ch.version == 0xfefe) {
      version = ch.version;
      sendAlert(ALERT_PROTOCOL_VERSION, TLS_ERR_PEER_VERSION);
      return false;
    }
  } else if (ch.version < conf->minVersion) {
    version = ch.version;
    sendAlert(ALERT_PROTOCOL_VERSION, TLS_ERR_PEER_VERSION);
    return false;
  }

  // DTLS: the client proves it receives at its address before the server
  // sends its flight (a HelloVerifyRequest with a cookie bound to the
  // client's random and address; neither message enters the transcript).
  if (dgram && !dtlsCookieValid(ch.cookie, ch.random, mCheck.address)) {
    uint8_t cookie[DTLS_COOKIE_SIZE];
    dtlsCookie(ch.random, mCheck.address, cookie);
    vector<unsigned char> body;
    putU16(body, VERSION_DTLS10);
    putU8(body, DTLS_COOKIE_SIZE);
    putBytes(body, cookie, sizeof cookie);
    uint16_t seq = dtlsOf(*this).takeMessageSeq();
    queueHandshake(makeHandshake(HS_HELLO_VERIFY_REQUEST, body, true, seq), false, VERSION_DTLS10);
    flush();
    return !closed;
  }
  resetFlight();
  transcript.add(msg, n);

  // A DTLS client at 0xfefd against a maximum of 0xfeff gets 0xfeff, the larger number; a TLS
  // client at 0x0303 against a maximum of 0x0302 gets 0x0302, the smaller one.
  if (dgram)
    version = ch.version > conf->maxVersion ? ch.version : conf->maxVersion;  // the older of the two
  else
    version = ch.version < conf->maxVersion ? ch.version : conf->maxVersion;
  // The client's own version is kept beside the negotiated one because an RSA premaster begins
  // with the version the client offered, not the one agreed on.
  offeredVersion = ch.version;
  const bool tls12 = isTls12(version);

  const SignatureAlgorithmsExtension* sigAlgs = findSignatureAlgorithms(ch.extensions);
  const SupportedGroupsExtension* groups = findSupportedGroups(ch.extensions);
  vector<SigHashPair> clientPairs;
  if (sigAlgs) clientPairs = sigAlgs->pairs();

  Possible can;
  if (!conf->certChain.empty() && conf->privKey) {
    qcrypt::KeyType t = conf->privKey->type();
    can.rsa = t == qcrypt::KEY_RSA;
    can.ecdsa = t == qcrypt::KEY_EC || t == qcrypt::KEY_ED25519;
  }
  // Only TLS 1.2 signatures name their algorithm, so older versions skip this filter. Without the
  // extension both flags stay as the key type set them.
  if (tls12 && sigAlgs) {
    bool sig1 = false, sig37 = false;
    for (const SigHashPair& p : clientPairs) {
      if (p.sig == 1) sig1 = true;
      if (p.sig == 3 || p.sig == 7) sig37 = true;
    }
    if (!sig1) can.rsa = false;
    if (!sig37) can.ecdsa = false;
  }
  // The prime must have at least 512 bits, the same bound parseServerKxParams sets for a received
  // one. An unset group switches DHE off.
  can.dhe = conf->dhPrime.bitLength() > 511 && !conf->dhGenerator.isZero();
  if (!groups) {
    mGroup = GROUP_X25519;
    can.ecdhe = true;
  } else {
    can.ecdhe = false;
    // The client's order decides: the first of its groups that is served here wins. If none
    // matches, ECDHE is off and mGroup is not used.
    for (uint16_t g : groups->groups()) {
      if (g == GROUP_P256 || g == GROUP_P384 || g == GROUP_P521 || g == GROUP_X25519) {
        mGroup = g;
        can.ecdhe = true;
        break;
      }
    }
    // An EC certificate's curve must be among the client's groups too, apart from the exchange
    // group. With a P-384 key (24) and a client list of 29, 23, mGroup becomes 29 but can.ecdsa
    // turns false.
    if (conf->privKey && conf->privKey->type() == qcrypt::KEY_EC) {
      uint16_t own = groupForCurve(static_cast<const qcrypt::EcPrivateKey&>(*conf->privKey).curve());
      bool listed = false;
      for (uint16_t g : groups->groups())
        if (g == own) listed = true;
      if (!listed) can.ecdsa = false;
    }
  }

  // Suite: the client's order, among the configured ones.
  bool scsv = false;
  // This value is a signal and not a cipher. It gets its own pass because the selection loop below
  // stops at the first match and could miss it further down the list.
  for (uint16_t id : ch.cipherSuites)
    if (id == SUITE_EMPTY_RENEGOTIATION_INFO_SCSV) scsv = true;
  bool found = false;
  for (uint16_t id : ch.cipherSuites) {
    bool configured = false;
    for (uint16_t c : conf->cipherSuites)
      if (c == id) configured = true;
    if (!configured) continue;
    CipherSuite row = findCipherSuite(id);
    // KEX_RSA needs no ephemeral key and so sets no condition here; the certificate key is judged
    // in authOk.
    bool kexOk = row.kex == KEX_RSA || (row.kex == KEX_DH && can.dhe) || (row.kex == KEX_ECDH && can.ecdhe);
    bool authOk = row.auth == AUTH_ANON || (row.auth == AUTH_RSA && can.rsa) || (row.auth == AUTH_ECDSA && can.ecdsa);
    // AEAD suites and CBC suites with a SHA-2 MAC are defined only from TLS 1.2 on, so older
    // versions are left with CBC and HMAC-SHA1.
    bool versionOk = tls12 || (row.mode == MODE_CBC && row.mac == MAC_SHA1);
    if (kexOk && authOk && versionOk) {
      suite = row;
      found = true;
      break;
    }
  }
  if (!found) {
    sendAlert(ALERT_HANDSHAKE_FAILURE, TLS_ERR_NO_COMMON_CIPHERS);
    return false;
  }
  cout << "[TLS][INF] useciph: " << cipherSuiteName(suite).c_str() << endl;
  memcpy(clientRandom, ch.random, sizeof clientRandom);

  // Settled before anything is queued, so a client that shares no signature hash gets the alert in
  // place of a ServerHello.
  if (suite.auth != AUTH_ANON && conf->privKey) {
    if (!chooseSignatureHash(conf->privKey->type(), version, clientPairs, mSigHash)) {
      sendAlert(ALERT_HANDSHAKE_FAILURE, TLS_ERR_NO_COMMON_SIGHASH);
      return false;
    }
  }
  // The kind depends on both version and suite, so it can be set only now, although the
  // ClientHello is already in the transcript.
  transcript.setKind(HandshakeBuffer::kindFor(version, suite));
  if (!keys.init(true, version, suite)) {
    sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
    return false;
  }
  handshakeState = FLIGHT_SENT;
  // Either form of the client's signal is answered with an empty renegotiation_info in the
  // ServerHello.
  bool renegotiationInfo = scsv || findExtension(ch.extensions, EXT_RENEGOTIATION_INFO) != nullptr;
  return sendFirstFlight(renegotiationInfo);
}

// Queues the messages in the order the protocol fixes and flushes once at the end. The ephemeral
// key made on the way stays in mKx until onClientKeyExchange uses it.
bool TlsServerConnection::sendFirstFlight(bool renegotiationInfo) {
  const bool dgram = isDatagram();
  vector<unsigned char> hello;
  writeServerHello(version, serverRandom, suite.id, renegotiationInfo, hello);
  {
    unsigned char v[2] = {uint8_t(version >> 8), uint8_t(version)};
    unsigned char s[2] = {uint8_t(suite.id >> 8), uint8_t(suite.id)};
    cout << "(ServerHello) 0x" << hexBytes(v, 2).c_str() << ", cipher: 0x" << hexBytes(s, 2).c_str()
         << ", compress-meth: 0\n\trand: 0x" << hexBytes(serverRandom, sizeof serverRandom).c_str() << "\n\tsess-id: 0x"
         << endl;
  }
  queueMessage(HS_SERVER_HELLO, hello);

  if (suite.auth != AUTH_ANON) {
    // buildCertificateMessage writes the header itself, so the message_seq that queueMessage would
    // otherwise take has to be drawn here, after the ServerHello has taken its own.
    uint16_t seq = dtls ? dtlsOf(*this).takeMessageSeq() : 0;
    queueHandshake(buildCertificateMessage(conf->certChain, dgram, seq));
  }

  // With RSA key transport the client encrypts to the certificate's key, so there are no
  // parameters to send.
  if (suite.kex != KEX_RSA) {
    qcrypt::Rng& rng = *conf->rng;
    vector<unsigned char> params;
    if (suite.kex == KEX_DH) {
      if (!makeDhKey(conf->dhPrime, conf->dhGenerator, rng, mKx)) {
        sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
        return false;
      }
      writeDheParams(conf->dhPrime.toBytes(), conf->dhGenerator.toBytes(), mKx.publicValue(), params);
    } else if (mGroup == GROUP_X25519) {
      if (!makeX25519Key(rng, mKx)) {
        sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
        return false;
      }
      writeEcdheParams(GROUP_X25519, mKx.publicValue(), params);
    } else {
      if (!makeEcKey(curveForGroup(mGroup), rng, mKx)) {
        sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
        return false;
      }
      writeEcdheParams(mGroup, mKx.publicValue(), params);
    }
    // The body starts as the bare parameters and the signature is appended to it. What is signed
    // is longer: both randoms come first, which ties the signature to this handshake. For X25519
    // the parameters are 1 + 2 + 1 + 32 = 36 bytes, so 100 bytes are signed.
    vector<unsigned char> body = params;
    if (suite.auth != AUTH_ANON) {
      vector<unsigned char> signedData;
      signedData.reserve(64 + params.size());
      putBytes(signedData, clientRandom, sizeof clientRandom);
      putBytes(signedData, serverRandom, sizeof serverRandom);
      putBytes(signedData, params);
      if (!signAndAppendDigitallySigned(*conf->privKey, mSigHash, signedData.data(), signedData.size(), version, rng,
                                        body)) {
        sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
        return false;
      }
    }
    queueMessage(HS_SERVER_KEX, body);
  }

  // An anonymous server may not ask for a certificate. mCertRequested is what later lets
  // acceptsHandshake admit a Certificate message.
  if (suite.auth != AUTH_ANON && conf->verifyMode != 0 && conf->trustStore) {
    vector<unsigned char> req;
    writeCertificateRequest(isTls12(version), req);
    queueMessage(HS_CERTIFICATE_REQUEST, req);
    mCertRequested = true;
  }
  queueMessage(HS_SERVER_HELLO_DONE, vector<unsigned char>());
  flush();
  return !closed;
}

bool TlsServerConnection::onCertificate(const HandshakeView& m) {
  qcrypt::CertificateList chain;
  if (!parseCertificateList(m.body, m.length, chain)) {
    cout << "[ERR] parsing Certificate" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  // Only verifyMode 1 insists on a certificate and validates the chain here. In other modes an
  // empty list passes and a chain is stored without validation.
  if (conf->verifyMode == 1) {
    if (chain.empty()) {
      sendAlert(ALERT_CERTIFICATE_UNKNOWN, TLS_ERR_EMPTY_CHAIN);
      return false;
    }
    if (!validateChain(chain)) return false;
  }
  if (!chain.empty()) {
    // The list is leaf first, so entry 0 holds the key that CertificateVerify must be checked
    // with.
    vector<unsigned char> spki = chain[0]->publicKeyInfo();
    mPeerKey = qcrypt::parsePkcs8PublicKey(spki);
    if (!mPeerKey) {
      cout << "[ERR] parsing Certificate public key" << endl;
      sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
      return false;
    }
    // From here on a CertificateVerify is compulsory: processChangeCipherSpec no longer accepts
    // the step straight from the key exchange.
    mClientSentCert = true;
  }
  mPeerChain = chain;
  handshakeState = CLIENT_CERT_DONE;
  return true;
}

// Every failure ends in an empty premaster and is handled in one place. A decode fault gives
// decode_error; anything else, including a well-formed value that is refused later, gives
// illegal_parameter.
bool TlsServerConnection::onClientKeyExchange(const HandshakeView& m) {
  const bool oneByte = suite.kex == KEX_ECDH;  // EC and X25519 values
  const unsigned char* value = nullptr;
  size_t len = 0;
  ClientKxResult res = parseClientKeyExchange(m.body, m.length, oneByte, value, len);
  uint8_t alert = res == CKX_DECODE_ERROR ? ALERT_DECODE_ERROR : ALERT_ILLEGAL_PARAMETER;
  vector<unsigned char> premaster;
  if (res == CKX_OK) {
    if (suite.kex == KEX_RSA) {
      // A faulty RSA block does not show up here, since the buffer is then filled with random
      // bytes; the handshake fails only when the Finished does not match.
      premaster.resize(48);
      if (conf->privKey && conf->privKey->type() == qcrypt::KEY_RSA)
        rsaDecryptPremaster(static_cast<const qcrypt::RsaPrivateKey&>(*conf->privKey), value, len, offeredVersion,
                            *conf->rng, premaster.data());
      else
        premaster.clear();
    } else if (mKx.type == qcrypt::KEY_DH) {
      premaster = dhShared(mKx, BigNum::fromBytes(value, len));
    } else if (mKx.type == qcrypt::KEY_X25519) {
      premaster = x25519Shared(mKx, value, len);
    } else if (mKx.type == qcrypt::KEY_EC) {
      const qcrypt::ECParams* ec = qcrypt::getECParamsByNumber(mKx.curve);
      qcrypt::ECPoint peer;
      // A curve that is not found or a malformed point leaves the premaster empty. Whether the
      // point is on the curve is checked in ecdhShared.
      if (ec && qcrypt::ECPoint::decodeUncompressed(value, len, ec->byteLength(), peer))
        premaster = ecdhShared(mKx, peer);
    }
  }
  if (premaster.empty()) {
    cout << "[TLS][ERR] parsing ClientKex" << endl;
    sendAlert(alert, TLS_ERR_KEY_EXCHANGE);
    return false;
  }
  bool derived = deriveKeys(premaster.data(), premaster.size());
  // Wiped before the result is looked at, so the secret is cleared on the failure path as well.
  secureWipe(premaster.data(), premaster.size());
  if (!derived) {
    sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
    return false;
  }
  handshakeState = CLIENT_KX_DONE;
  return true;
}

// The signature covers the raw bytes of all handshake messages before this one, so the message
// joins the transcript only after the check. Raw bytes are needed because the client's message can
// name its own hash.
bool TlsServerConnection::onCertificateVerify(const HandshakeView& m, const uint8_t* msg, size_t n) {
  TlsReader r(m.body, m.length);
  qcrypt::HashID hash = qcrypt::HASH_NONE;
  const unsigned char* sig = nullptr;
  size_t sigLen = 0;
  const vector<unsigned char>& raw = transcript.raw();
  // The order matters: the key must exist before its type is read, and hash, sig and sigLen are
  // set by readDigitallySigned before verifySignature uses them. Bytes left over after the
  // signature are a fault.
  bool ok = mPeerKey && readDigitallySigned(r, version, mPeerKey->type(), hash, sig, sigLen) && r.atEnd() &&
            verifySignature(*mPeerKey, hash, raw.data(), raw.size(), sig, sigLen);
  if (!ok) {
    cout << "[ERR] parsing CertificateVerifyMsg" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  transcript.add(msg, n);
  handshakeState = CERT_VERIFY_DONE;
  return true;
}

// A client that sent a certificate must have proved its key first, so CLIENT_KX_DONE is enough
// only without one.
void TlsServerConnection::processChangeCipherSpec() {
  if (closed) return;
  takeChangeCipherSpec((handshakeState == CLIENT_KX_DONE && !mClientSentCert) || handshakeState == CERT_VERIFY_DONE,
                       CCS_RECEIVED);
}

// The client's Finished is checked before it enters the transcript, because it covers only what
// came before it. It is added before queueFinished runs, because the server's Finished covers it.
bool TlsServerConnection::onFinished(const HandshakeView& m, const uint8_t* msg, size_t n) {
  // The server's ChangeCipherSpec and Finished form a new DTLS flight that replaces the first one.
  resetFlight();
  transcript.stopBuffering();
  if (!checkFinished(m.body, m.length, "client finished")) return false;
  transcript.add(msg, n);
  established = true;
  // Must precede the Finished, which is the first message sent under the new keys.
  queueChangeCipherSpec();
  if (!queueFinished("server finished")) return false;
  flush();
  return !closed;
}

}  // namespace qtls
