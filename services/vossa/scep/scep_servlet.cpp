/*
 * Answers SCEP requests over HTTP for the CAs in the certificate store, and leaves paths of
 * registration authorities to the RA methods. serve has dispatch read the URL, fill a ScepContext
 * with certificates and keys and decode the message; -1 from dispatch lets run answer, and another
 * value becomes a failure. PKCSReq and GetCertInitial meet in the transaction table: the first
 * records a request and may issue at once, the second finds it by transaction id and issues once
 * it has been authorized. A certId already set stops either of them from issuing again for the
 * same transaction. A timer expires old state in between.
 */
#include "services/vossa/scep/scep_servlet.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/bn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/vossa/crl/ca_crl.h"
#include "services/vossa/certs/key_strength.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/certs/cert_util.h"
#include "services/vossa/store/key_at_rest.h"
#include "services/vossa/logs.h"
#include "services/vossa/certs/request_parse.h"
#include "services/vossa/scep/scep_context.h"
#include "services/vossa/scep/scep_issue.h"
#include "services/vossa/scep/scep_message.h"
#include "services/vossa/scep/scep_tables.h"

namespace vossa {

namespace {

// There is no line feed at the end because run appends "\nGetNextCACert" when that operation is on
// offer.
const char kCaps[] = "SHA-1\nSHA-256\nSHA-512\nDES3\nAES\nRenewal\nSCEPStandard\nPOSTPKIOperation";

// Seconds as an unsigned 32 bit value, so a caller that subtracts times must first know which one
// is later.
uint32_t now() { return uint32_t(time(nullptr)); }

// The caller owns the result and frees it with X509_free; empty or unreadable DER gives null.
// d2i_X509 moves the pointer it is given, hence the local copy.
X509* parseCert(const vector<unsigned char>& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, long(der.size()));
}

// The value of a query parameter, from "name=" to the end of the string.
bool param(const string& rs, const char* name, string& value) {
  // As the value is not cut at the next "&", "?operation=PKIOperation&message=MIIB" yields
  // "PKIOperation&message=MIIB" for operation. The message must therefore be the last parameter,
  // and operation names are compared by prefix.
  string q = string(name) + "=";
  for (int at = rs.find(q); at >= 0; at = rs.find(q, unsigned(at) + 1)) {
    // The name must follow "?" or "&", so a longer name that merely ends in the wanted one does
    // not match and the search goes on behind it.
    if (at > 0 && (rs[unsigned(at) - 1] == '?' || rs[unsigned(at) - 1] == '&')) {
      value = rs.substr(unsigned(at) + q.size());
      return true;
    }
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become a byte; a broken escape empties the text;
// line feeds are dropped and "+" stays as it is.
string percentDecode(const string& in) {
  string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%41" the sign is at 0 and 2 is still below the
      // size 3, while "%4" is a broken escape.
      if (i + 2 >= in.size()) return string();
      int h = hexDigit(in[i + 1]), l = hexDigit(in[i + 2]);
      if (h < 0 || l < 0) return string();
      // "%2B" gives 2 * 16 + 11 = 43, the "+" of base64.
      c = char(h * 16 + l);
      i += 2;
    }
    // This test comes after decoding, so an escaped line feed "%0A" is dropped like a plain one.
    if (c != '\n') out += c;
  }
  return out;
}

// dispatch itself returns 1 for a request it can't use and 4 for a path without a usable server or
// RA; other values come from decoding the message.
void httpError(web::Response& resp, int code) {
  resp.sendError(code == 1 ? 406 : code == 2 ? 400 : code == 4 ? 404 : 501);
}

// Goes by the names alone: subject equal to issuer. pkcsReq uses it to tell a client without a CA
// certificate from one that signs with an issued certificate.
bool selfSigned(X509* cert) { return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0; }

// The key from X509_get0_pubkey still belongs to the certificate and must not be freed.
// EVP_PKEY_eq returns negative values when keys can't be compared, so only 1 counts as equal.
bool samePublicKey(X509* a, EVP_PKEY* key) {
  EVP_PKEY* k = X509_get0_pubkey(a);
  return k && key && EVP_PKEY_eq(k, key) == 1;
}

}  // namespace

// The tables are held by reference and must outlive the servlet, as both requests and the timer
// use them.
ScepServlet::ScepServlet(CertStore& store, ScepServers& servers, ScepTransactions& txns, ScepOtps& otps,
                         ScepRas& ras)
    : web::ServletHandler("/scep", true), store_(store), servers_(servers), txns_(txns), otps_(otps), ras_(ras) {
  timer_.setCallback([this] { tick(); });
  timer_.start(100);
}

ScepServlet::~ScepServlet() {}

void ScepServlet::tick() {
  uint32_t t = now();
  otps_.expire(t);
  // One-time passwords are expired on each tick; transactions and expired CAs have their turn on
  // ticks 300, 600 and so on.
  if (++ticks_ % 300 == 0) {
    servers_.expireTransactions(t);
    servers_.rollExpiredCas(t);
  }
  // Started again only after the work is done, so a slow round delays the next one instead of
  // overlapping it.
  timer_.start(100);
}

void ScepServlet::doGet(const web::Request& req, web::Response& resp) { serve(req, resp, false); }

void ScepServlet::doPost(const web::Request& req, web::Response& resp) {
  if (req.getHeader("content-length").empty()) {
    debugLog() << "missing POST data" << endl;
    return;
  }
  cout << "WWW_DEBUG size of stored post data: " << req.body().size() << endl;
  serve(req, resp, true);
}

void ScepServlet::serve(const web::Request& req, web::Response& resp, bool post) {
  ScepContext ctx;
  ctx.client = req.clientAddress();
  int code = dispatch(req, post, ctx);
  if (code == -1) {
    run(ctx, resp);
    return;
  }
  // With the signer and the addressed certificate and key known, the client can be told in a SCEP
  // reply, with the code as failInfo. Without them, as for errors found before decoding, an HTTP
  // status is all that can be sent.
  if (ctx.op == OP_PKI && ctx.msg.signerCert() && ctx.msg.peerCert() && ctx.msg.peerKey()) {
    pkiReply(ctx, resp, SCEP_FAILURE, code, nullptr);
    return;
  }
  httpError(resp, code);
}

int ScepServlet::dispatch(const web::Request& req, bool post, ScepContext& ctx) {
  const string& rs = req.requestString();
  quietLog() << "server recv: " << (post ? "POST" : "GET") << " " << rs << endl;
  string op;
  if (!param(rs, "operation", op)) {
    debugLog() << "missing OPERATION parameter" << endl;
    return 1;
  }
  // The order must follow the OP_ constants, since ctx.op becomes the index plus one:
  // "PKIOperation" at index 3 gives 4.
  static const char* names[] = {"GetCACaps", "GetCACert", "GetNextCACert", "PKIOperation"};
  for (int i = 0; i < 4 && ctx.op == OP_NONE; ++i)
    if (op.compare(0, strlen(names[i]), names[i]) == 0) ctx.op = i + 1;
  if (ctx.op == OP_NONE) {
    debugLog() << "unknown OPERATION requested: " << op << endl;
    return 1;
  }
  debugLog() << (post ? "POST " : "GET ") << names[ctx.op - 1] << endl;
  const string& path = req.path();
  if (path.compare(0, 6, "/scep/") != 0) {
    debugLog() << "can't extract path" << endl;
    return 1;
  }
  ScepServerObj* server = servers_.byPath(path);
  if (!server) {
    // A path without a server may belong to an RA. On -1 the code goes on with server null, so
    // each use of server below has to be guarded.
    int code = dispatchRa(path, ctx);
    if (code != -1) return code;
  } else if (server->disabled) {
    debugLog() << "SCEP server disabled: " << path << endl;
    return 4;
  }
  CertObject* ca = server ? store_.object(server->caId) : nullptr;
  if (server && ca) {
    ctx.ca = parseCert(ca->params.certDer);
    ctx.caKey = ca->hasKey() ? decryptKey(ca->id(), ca->params.keyType, ca->params.keyAtRest) : nullptr;
  }
  // A CA certificate without its private key is no use here, as the key is needed to open what
  // clients send.
  if (server && (!ctx.ca || !ctx.caKey)) {
    debugLog() << "CA not configured for SCEP server: " << path << endl;
    return 4;
  }
  if (server) {
    ctx.caId = server->caId;
    ctx.serverId = server->id();
  }
  if (CertObject* next = server && server->nextCaId ? store_.object(server->nextCaId) : nullptr) {
    ctx.next = parseCert(next->params.certDer);
    ctx.nextKey = next->hasKey() ? decryptKey(next->id(), next->params.keyType, next->params.keyAtRest) : nullptr;
    // The next CA counts only with both certificate and key. Otherwise both are freed and set to
    // null, so that a non-null ctx.next is enough to tell the methods below that the next CA can
    // be used.
    if (ctx.next && ctx.nextKey) {
      ctx.nextCaId = next->id();
    } else {
      X509_free(ctx.next);
      EVP_PKEY_free(ctx.nextKey);
      ctx.next = nullptr;
      ctx.nextKey = nullptr;
    }
  }
  // Candidates are the certificates a client may have addressed. They must be added before decode,
  // which settles on the one that applies; pkcsReq later reads it from peerCert to tell the
  // current CA from the next.
  if (ctx.raId) {
    ctx.msg.addCandidate(ctx.raCert, ctx.raKey);
    if (ctx.raNextCert) ctx.msg.addCandidate(ctx.raNextCert, ctx.raNextKey);
  } else {
    ctx.msg.addCandidate(ctx.ca, ctx.caKey);
    if (ctx.next) ctx.msg.addCandidate(ctx.next, ctx.nextKey);
  }

  if (post) {
    if (ctx.op != OP_PKI) {
      debugLog() << "POST method not allowed for this operation" << endl;
      return 1;
    }
    if (req.body().empty()) {
      debugLog() << "no POST data" << endl;
      return 1;
    }
    // decode follows the convention of dispatch, -1 for success, so its result can be returned as
    // it is.
    int rc = ctx.msg.decode(reinterpret_cast<const unsigned char*>(req.body().data()), req.body().size());
    if (rc != -1) debugLog() << "PKI message refused: " << ctx.msg.error() << endl;
    return rc;
  }
  // The other three operations carry no message and are ready to run.
  if (ctx.op != OP_PKI) return -1;
  string message;
  if (!param(rs, "message", message)) {
    debugLog() << "missing MESSAGE parameter" << endl;
    return 1;
  }
  message = percentDecode(message);
  // Base64 comes in groups of four characters, so three or fewer can't hold a message. The empty
  // text that percentDecode returns for a broken escape ends here too.
  if (message.size() <= 3) {
    debugLog() << "no GET data" << endl;
    return 1;
  }
  vector<unsigned char> der;
  if (!zl::base64Decode(message, der)) {
    debugLog() << "unable to decode base64 GET message" << endl;
    return 1;
  }
  int rc = ctx.msg.decode(der);
  if (rc != -1) debugLog() << "PKI message refused: " << ctx.msg.error() << endl;
  return rc;
}

void ScepServlet::run(ScepContext& ctx, web::Response& resp) {
  if (ctx.raId) {
    runRa(ctx, resp);
    return;
  }
  switch (ctx.op) {
    case OP_CACAPS: {
      resp.setContentType("text/plain");
      resp.print(kCaps);
      const ASN1_TIME* end = X509_get0_notAfter(ctx.ca);
      // GetNextCACert is offered once the current CA has less than an hour left: an end 3000 s
      // ahead is below now + 3600, one 7200 s ahead is not.
      if (ctx.next && asn12time(end) < now() + 3600) resp.print("\nGetNextCACert");
      return;
    }
    case OP_CACERT: {
      // The current CA goes out as a bare DER certificate, whereas the next CA is wrapped in a
      // certs-only message.
      vector<unsigned char> der = certDer(ctx.ca);
      if (der.empty()) {
        resp.sendError(400);
        return;
      }
      resp.setContentType("application/x-x509-ca-cert");
      resp.write(der.data(), unsigned(der.size()));
      return;
    }
    case OP_NEXTCACERT: {
      PkiMessage certs;
      vector<unsigned char> der;
      if (!ctx.next) {
        cout << "no next CA" << endl;
        resp.sendError(400);
        return;
      }
      certs.addCertificate(ctx.next);
      if (!certs.encodeCertsOnly(der)) {
        resp.sendError(400);
        return;
      }
      resp.setContentType("application/x-x509-next-ca-cert");
      resp.write(der.data(), unsigned(der.size()));
      return;
    }
    // PKIOperation gets here and is told apart by its message type in the second switch.
    default:
      break;
  }
  switch (ctx.msg.messageType) {
    case SCEP_PKCS_REQ:
      pkcsReq(ctx, resp);
      return;
    case SCEP_GET_CERT_INITIAL:
      certInitial(ctx, resp);
      return;
    case SCEP_GET_CERT:
      getCert(ctx, resp);
      return;
    default:
      pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_REQUEST, nullptr);
  }
}

// Builds the reply from the decoded request, so ctx.msg must have been decoded. failInfo is passed
// on for SCEP_FAILURE alone, and cert may be null and stays the caller's to free. Pending and
// failure travel inside an ordinary HTTP answer; a status 500 means that the reply itself could
// not be made.
void ScepServlet::pkiReply(ScepContext& ctx, web::Response& resp, int status, int failInfo, X509* cert) {
  PkiMessage rep;
  vector<unsigned char> der;
  if (!rep.makeReply(ctx.msg, status, status == SCEP_FAILURE ? failInfo : SCEP_NO_FAIL)) {
    debugLog() << "unable to make reply: " << rep.error() << endl;
    resp.sendError(500);
    return;
  }
  if (cert) rep.addCertificate(cert);
  if (!rep.encode(der)) {
    debugLog() << "unable to encode reply: " << rep.error() << endl;
    resp.sendError(500);
    return;
  }
  resp.setContentType("application/x-pki-message");
  resp.write(der.data(), unsigned(der.size()));
}

int ScepServlet::revokedByCrl(uint32_t caId, X509* cert) {
  char name[64];
  snprintf(name, sizeof name, "/var/cm/ca_crl/%u.crl", caId);
  string path = zl::rootPath(name);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    debugLog() << "CRL check failed" << endl;
    cout << "unable to open crl file: " << path << endl;
    return -1;
  }
  X509_CRL* crl = d2i_X509_CRL_fp(f, nullptr);
  fclose(f);
  if (!crl) {
    debugLog() << "CRL check failed" << endl;
    cout << "unable to read crl file: " << path << endl;
    return -1;
  }
  X509_REVOKED* entry = nullptr;
  // X509_CRL_get0_by_cert returns 2 for an entry with the reason removeFromCRL, so comparing with
  // 1 treats such a certificate as not listed. The entry belongs to the CRL and is gone once that
  // is freed.
  int listed = X509_CRL_get0_by_cert(crl, &entry, cert) == 1 ? 1 : 0;
  X509_CRL_free(crl);
  return listed;
}

void ScepServlet::pkcsReq(ScepContext& ctx, web::Response& resp) {
  X509* signer = ctx.msg.signerCert();
  X509_REQ* req = ctx.msg.request();
  if (!signer || !req) {
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_REQUEST, nullptr);
    return;
  }
  // The client picks the CA by the certificate it encrypted to. The choice is stored in the
  // transaction, so a certificate issued later still comes from that CA.
  bool toNext = ctx.next && ctx.msg.peerCert() && X509_cmp(ctx.msg.peerCert(), ctx.next) == 0;
  debugLog() << "addressed to " << (toNext ? "next" : "current") << " CA" << endl;
  uint32_t caId = toNext ? ctx.nextCaId : ctx.caId;
  bool renewal = false;
  if (selfSigned(signer)) {
    debugLog() << "signer uses self signed cert" << endl;
  } else {
    string why;
    // During a rollover clients may hold certificates of either CA, so the next one is tried when
    // the current one does not match.
    if (!checkIssuedBy(signer, ctx.ca, why) && !(ctx.next && checkIssuedBy(signer, ctx.next, why))) {
      debugLog() << "bad sender certificate: " << why << endl;
      pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_MESSAGE_CHECK, nullptr);
      return;
    }
    int listed = revokedByCrl(caId, signer);
    // Without a readable CRL the signer's state is unknown, and the request is refused rather than
    // taken as a renewal.
    if (listed < 0) {
      pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_REQUEST, nullptr);
      return;
    }
    if (listed) debugLog() << "cert revoked by CRL" << endl;
    // A listed signer merely loses the right to renew; the request goes on like a first one and
    // needs a one-time password or a grant.
    renewal = !listed;
  }
  ScepServerObj* server = servers_.server(ctx.serverId);
  if (!server) {
    debugLog() << "no such server " << ctx.serverId << endl;
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
    return;
  }
  CertParams asked;
  paramsFromRequest(req, asked);
  EVP_PKEY* reqKey = X509_REQ_get0_pubkey(req);
  // An empty reason means that the key is acceptable. The check comes before the transaction is
  // made, so a refused request leaves nothing in the table.
  string weak = weakKeyReason(reqKey);
  if (!weak.empty()) {
    infoLog() << "SCEP request refused: " << weak << endl;
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_REQUEST, nullptr);
    return;
  }
  uint32_t t = now();
  CertObject* found = nullptr;
  for (CertObject* c : store_.issuedWithSubject(server->caId, asked)) {
    // Requiring notAfter >= t also keeps the unsigned subtraction below from wrapping.
    if (!c->revoked && c->params.notAfter >= t) {
      found = c;
      break;
    }
  }
  bool authorized = false;
  if (found) {
    X509* have = parseCert(found->params.certDer);
    bool sameKey = have && samePublicKey(have, reqKey);
    // With the same key and at least half of the lifetime left, the existing certificate is
    // returned. For a lifetime of 1000 s the half is 500: after 400 s there are 600 left and it is
    // sent again, after 600 s there are 400 left and a new one may be issued. This return comes
    // before the one-time password is looked at.
    if (sameKey && found->params.notAfter - t >= (found->params.notAfter - found->params.notBefore) / 2) {
      debugLog() << "found certificate with same subject and key, but still valid" << endl;
      pkiReply(ctx, resp, SCEP_SUCCESS, SCEP_NO_FAIL, have);
      X509_free(have);
      return;
    }
    X509_free(have);
    // A renewal authorizes itself only for the key already certified under this subject. With
    // another key the old certificate is forgotten here, which keeps it from being revoked further
    // down.
    if (sameKey && renewal) authorized = true;
    if (!sameKey) found = nullptr;
  }
  vector<unsigned char> der;
  unsigned char* p = nullptr;
  // Given a null pointer, i2d_X509_REQ allocates the buffer, which is why it goes back through
  // OPENSSL_free.
  int len = i2d_X509_REQ(req, &p);
  for (int i = 0; i < len; ++i) der.push_back(p[i]);
  OPENSSL_free(p);
  // The hash of the whole request is the transaction key, so a client that repeats the same
  // request meets its earlier transaction.
  string key = sha256Hex(der.data(), der.size());
  if (otps_.consume(asked.challengePassword, t)) {
    infoLog() << key << " authorized by OTP" << endl;
    authorized = true;
  }
  string subject = name2str(X509_REQ_get_subject_name(req));
  ScepTransaction* txn = txns_.byKey(key, server->id());
  // The same request under another transaction id is not taken for a repeat and gets a transaction
  // of its own.
  if (txn && (txn->clientId != ctx.msg.transactionId || txn->subject != subject)) txn = nullptr;
  if (!txn) {
    if (!authorized) txns_.makeRoom(server->id(), false, ctx.client);
    txn = new ScepTransaction;
    txn->client = ctx.client;
    txn->arrival = txns_.nextArrival();
    txn->caId = caId;
    txn->serverId = server->id();
    txn->created = t;
    txn->state = authorized ? TXN_AUTHORIZED : TXN_WAITING;
    txn->clientId = ctx.msg.transactionId;
    txn->requestDer = der;
    txn->key = key;
    txn->subject = subject;
    // Once added, the transaction is left to the table and used on through the pointer; if adding
    // fails it is still ours to delete.
    if (!txns_.add(txn)) {
      delete txn;
      pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_REQUEST, nullptr);
      return;
    }
  } else if (authorized && txn->state == TXN_WAITING) {
    // A repeat that now brings authorization, such as a one-time password, lifts the waiting
    // transaction, and the certificate is issued in this same call.
    txn->state = TXN_AUTHORIZED;
    txns_.changed(txn);
  }
  if (!txn->authorized()) {
    debugLog() << "transaction not authorized: " << txn->clientId << endl;
    pkiReply(ctx, resp, SCEP_PENDING, SCEP_NO_FAIL, nullptr);
    return;
  }
  // A repeat of a request already served skips the issue and gets the stored certificate.
  if (txn->certId == kNone) {
    if (found && authorized) {
      debugLog() << "revoking halfway expired cert: " << found->id() << endl;
      // The field holds the time of revocation, and zero means not revoked. An error in rebuilding
      // the CRL is logged and does not stop the issue.
      found->revoked = t;
      store_.changed(found);
      zl::message err = rebuildCaCrlById(store_, found->caId);
      if (zl::isError(err)) cout << zl::getError(err) << endl;
    }
    string error;
    CertObject* made = issueFromRequest(store_, txn->caId, req, server->days, error);
    if (!made) {
      debugLog() << "SCEP certificate request failed: " << error << " for " << txn->clientId << endl;
      pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
      return;
    }
    txn->certId = made->id();
    txns_.changed(txn);
  }
  // Looked up by id, since the certificate of an older transaction may have left the store.
  CertObject* issued = store_.object(txn->certId);
  X509* cert = issued ? parseCert(issued->params.certDer) : nullptr;
  if (!cert) {
    debugLog() << "transaction exists but no cert for " << txn->clientId << endl;
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
    return;
  }
  pkiReply(ctx, resp, SCEP_SUCCESS, SCEP_NO_FAIL, cert);
  X509_free(cert);
}

void ScepServlet::certInitial(ScepContext& ctx, web::Response& resp) {
  ScepServerObj* server = servers_.server(ctx.serverId);
  if (!server) {
    debugLog() << "unknown server for id " << ctx.serverId << endl;
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
    return;
  }
  ScepTransaction* txn = txns_.byClientId(ctx.msg.transactionId, server->id());
  // The poll names only subjects, so the request is read back from the DER kept in the
  // transaction. An unknown id leaves req null and match false, and txn may be used only past that
  // test.
  X509_REQ* req = txn ? readRequest(txn->requestDer) : nullptr;
  bool match = req && X509_NAME_cmp(X509_REQ_get_subject_name(req), ctx.msg.subject.handle()) == 0;
  if (!match) {
    debugLog() << "transaction does not exist: " << ctx.msg.transactionId << " with subject: " << ctx.msg.subject.str()
               << endl;
    X509_REQ_free(req);
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
    return;
  }
  if (!txn->authorized()) {
    debugLog() << "transaction not authorized: " << txn->clientId << endl;
    X509_REQ_free(req);
    pkiReply(ctx, resp, SCEP_PENDING, SCEP_NO_FAIL, nullptr);
    return;
  }
  // The first poll after a grant issues the certificate; later ones find certId set and get the
  // same one.
  if (txn->certId == kNone) {
    string error;
    CertObject* made = issueFromRequest(store_, txn->caId, req, server->days, error);
    if (!made) {
      debugLog() << "SCEP certificate initial failed: " << error << " for transaction: " << txn->clientId << endl;
      X509_REQ_free(req);
      pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
      return;
    }
    txn->certId = made->id();
    txns_.changed(txn);
  }
  X509_REQ_free(req);
  CertObject* issued = store_.object(txn->certId);
  X509* cert = issued ? parseCert(issued->params.certDer) : nullptr;
  if (!cert) {
    debugLog() << "transaction exists but not certificate: " << txn->clientId << endl;
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
    return;
  }
  pkiReply(ctx, resp, SCEP_SUCCESS, SCEP_NO_FAIL, cert);
  X509_free(cert);
}

void ScepServlet::getCert(ScepContext& ctx, web::Response& resp) {
  const ASN1_INTEGER* serial = ctx.msg.serial();
  BIGNUM* bn = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  // BN_bn2hex writes upper case digits, 255 as "FF", and serialHex has to use the same form for
  // the comparison to work. If there is no serial the text is empty, matches no certificate and
  // the query ends as not found.
  string want = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  for (Object* o : store_.objects()) {
    CertObject* c = static_cast<CertObject*>(o);
    // Entries of other CAs and those that have no certificate yet are passed over.
    if (c->caId != ctx.caId || c->params.certDer.empty()) continue;
    X509* cert = parseCert(c->params.certDer);
    if (!cert) continue;
    if (want.empty() || serialHex(cert) != want) {
      X509_free(cert);
      continue;
    }
    // The query names the certificate by its issuer and serial.
    if (X509_NAME_cmp(X509_get_issuer_name(cert), ctx.msg.issuer.handle()) != 0) {
      debugLog() << "issuer not matching for certificate " << want << " requested issuer:" << ctx.msg.issuer.str()
                 << endl;
      X509_free(cert);
      pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
      return;
    }
    pkiReply(ctx, resp, SCEP_SUCCESS, SCEP_NO_FAIL, cert);
    X509_free(cert);
    return;
  }
  debugLog() << "no such certificate" << endl;
  pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
}

}  // namespace vossa
