// The SCEP servlet's answers for a path that belongs to a registration
// authority: the upstream CA's capabilities and certificates with the RA's
// own, and the RA transactions its clients' requests become.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <time.h>

#include "core/iostream.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/certs/cert_util.h"
#include "services/vossa/logs.h"
#include "services/vossa/certs/request_parse.h"
#include "services/vossa/scep_client/scep_client.h"
#include "services/vossa/scep/scep_context.h"
#include "services/vossa/scep/scep_message.h"
#include "services/vossa/scep/scep_ra.h"
#include "services/vossa/scep/scep_servlet.h"
#include "services/vossa/scep/scep_tables.h"

namespace vossa {

namespace {

// Takes a reference for the context, so a request keeps its certificates even if the engine
// replaces its own meanwhile. Null passes through, as there may be no next CA.
X509* ref(X509* x) {
  if (x) X509_up_ref(x);
  return x;
}

EVP_PKEY* ref(EVP_PKEY* k) {
  if (k) EVP_PKEY_up_ref(k);
  return k;
}

}  // namespace

// Returns -1 to let dispatch go on, or 4, which ends as HTTP 404. The context is filled only after
// the last check, so a refusal leaves it untouched.
int ScepServlet::dispatchRa(const string& path, ScepContext& ctx) {
  ScepRaObj* ra = ras_.byPath(path);
  if (!ra) {
    debugLog() << "SCEP server does not exist on path: " << path << endl;
    return 4;
  }
  if (ra->disabled) {
    debugLog() << "SCEP server disabled on path: " << path << endl;
    return 4;
  }
  ScepClient* c = ras_.engine(ra->id());
  if (!c || !c->caCert) {
    debugLog() << "CA not available for RA server: " << ra->label << endl;
    return 4;
  }
  if (!c->enrolled()) {
    debugLog() << "RA certificate not available for RA server: " << ra->label << endl;
    return 4;
  }
  // A non-zero raId is what makes dispatch offer the RA's certificates as candidates and run hand
  // over to runRa.
  ctx.raId = ra->id();
  ctx.ca = ref(c->caCert);
  ctx.next = ref(c->nextCaCert);
  ctx.raCert = ref(c->cert);
  ctx.raKey = ref(c->key);
  // Set as a pair or not at all, since dispatch adds the key along with the certificate without a
  // further test.
  if (c->nextCert && c->nextKey) {
    ctx.raNextCert = ref(c->nextCert);
    ctx.raNextKey = ref(c->nextKey);
  }
  // For an RA these are not ids in the store: 0 stands for the current upstream CA and 1 for the
  // next, the same values raPkcsReq puts into the transaction.
  ctx.caId = 0;
  ctx.nextCaId = 1;
  ctx.serverId = ra->id();
  return -1;
}

void ScepServlet::runRa(ScepContext& ctx, web::Response& resp) {
  // The context keeps the id and not the engine, so it is looked up again and may be missing.
  ScepClient* c = ras_.engine(ctx.raId);
  if (!c) {
    resp.sendError(404);
    return;
  }
  switch (ctx.op) {
    case OP_CACAPS: {
      resp.setContentType("text/plain");
      resp.print(scepCapsText(c->caps));
      // Offered only when the RA has its own certificate from the next CA and the current CA has
      // less than an hour left.
      if (c->nextCert && asn12time(X509_get0_notAfter(ctx.ca)) < uint32_t(time(nullptr)) + 3600)
        resp.print("\nGetNextCACert");
      return;
    }
    case OP_CACERT:
    case OP_NEXTCACERT: {
      bool next = ctx.op == OP_NEXTCACERT;
      if (next && !ctx.next) {
        cout << "no next CA" << endl;
        resp.sendError(400);
        return;
      }
      PkiMessage certs;
      // The RA's own certificate goes along with the CA's because clients must encrypt to the RA,
      // which opens their messages with its own key. For the next CA it is left out while the RA
      // has none.
      certs.addCertificate(next ? ctx.next : ctx.ca);
      if (X509* own = next ? ctx.raNextCert : ctx.raCert) certs.addCertificate(own);
      vector<unsigned char> der;
      if (!certs.encodeCertsOnly(der)) {
        resp.sendError(400);
        return;
      }
      resp.setContentType(next ? "application/x-x509-next-ca-cert" : "application/x-x509-ca-ra-cert");
      resp.write(der.data(), unsigned(der.size()));
      return;
    }
    default:
      break;
  }
  switch (ctx.msg.messageType) {
    case SCEP_PKCS_REQ:
      raPkcsReq(ctx, resp);
      return;
    case SCEP_GET_CERT_INITIAL:
      raCertInitial(ctx, resp);
      return;
    default:
      // An RA never hands out certificates by serial.
      pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
  }
}

// Issues nothing itself: it records the request as an RA transaction and answers pending. The
// certificate is fetched upstream later and handed out here on a repeat or by raCertInitial.
void ScepServlet::raPkcsReq(ScepContext& ctx, web::Response& resp) {
  X509_REQ* req = ctx.msg.request();
  if (!req) {
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_REQUEST, nullptr);
    return;
  }
  vector<unsigned char> der;
  unsigned char* p = nullptr;
  int len = i2d_X509_REQ(req, &p);
  for (int i = 0; i < len; ++i) der.push_back(p[i]);
  OPENSSL_free(p);
  string key = sha256Hex(der.data(), der.size());
  string subject = name2str(X509_REQ_get_subject_name(req));
  ScepTransaction* txn = nullptr;
  for (Object* o : txns_.objects()) {
    ScepTransaction* t = static_cast<ScepTransaction*>(o);
    // The ra flag is needed because serverId may be the id of a server or of an RA. A repeat is
    // recognized by the hash of the request, whatever transaction id it carries.
    if (t->ra && t->serverId == ctx.raId && t->key == key) txn = t;
  }
  if (txn) {
    if (txn->subject != subject) {
      debugLog() << "transaction " << txn->clientId << " with different subject exists, error" << endl;
    } else if (txn->state == RA_DONE && !txn->upstreamCert.empty()) {
      // A client that polls by sending its request again gets the
      // certificate as one that polls with GetCertInitial would.
      const unsigned char* q = txn->upstreamCert.data();
      X509* cert = d2i_X509(nullptr, &q, long(txn->upstreamCert.size()));
      // If the stored certificate can't be read, the client is told pending like one that came too
      // early.
      if (cert) {
        pkiReply(ctx, resp, SCEP_SUCCESS, SCEP_NO_FAIL, cert);
        X509_free(cert);
        return;
      }
    } else {
      debugLog() << "transaction " << txn->clientId << " exists, ignoring request" << endl;
    }
    pkiReply(ctx, resp, SCEP_PENDING, SCEP_NO_FAIL, nullptr);
    return;
  }
  txns_.makeRoom(ctx.raId, true, ctx.client);
  txn = new ScepTransaction;
  txn->client = ctx.client;
  txn->arrival = txns_.nextArrival();
  txn->subject = subject;
  // Clients of an RA encrypt to the RA's certificate, so the comparison is with raNextCert and not
  // with the next CA's.
  bool toNext = ctx.raNextCert && ctx.msg.peerCert() && X509_cmp(ctx.msg.peerCert(), ctx.raNextCert) == 0;
  txn->caId = toNext ? 1 : 0;
  txn->serverId = ctx.raId;
  txn->clientId = ctx.msg.transactionId;
  txn->requestDer = der;
  txn->key = key;
  txn->state = RA_NEW;
  txn->ra = true;
  txn->created = uint32_t(time(nullptr));
  // A transaction the table did not take is still ours and must be deleted.
  if (!txns_.add(txn)) {
    delete txn;
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_REQUEST, nullptr);
    return;
  }
  // What the client asked for goes upstream as it is, and into the log.
  CertParams asked;
  // The parsed values serve the log line alone; the transaction keeps the DER of the request.
  paramsFromRequest(req, asked);
  string alt;
  for (const AltName& a : asked.altNames) alt += (alt.empty() ? "" : ", ") + a.text();
  infoLog() << "RA request " << txn->clientId << " subject: " << subject << " alt names: " << (alt.empty() ? "none" : alt)
            << endl;
  pkiReply(ctx, resp, SCEP_PENDING, SCEP_NO_FAIL, nullptr);
}

void ScepServlet::raCertInitial(ScepContext& ctx, web::Response& resp) {
  ScepTransaction* txn = nullptr;
  for (Object* o : txns_.objects()) {
    ScepTransaction* t = static_cast<ScepTransaction*>(o);
    // A match under another RA is remembered but the search goes on, and stops at one of this RA.
    // If RA 5 is asked and both 3 and 5 hold the id, the one of 5 is used; if only 3 holds it, the
    // client gets the collision failure below.
    if (t->ra && t->clientId == ctx.msg.transactionId) {
      txn = t;
      if (t->serverId == ctx.raId) break;
    }
  }
  // The order matters: txn is tested for null before the other conditions read it.
  const char* why = !txn                           ? "no such ra transaction "
                    : txn->serverId != ctx.raId    ? "transaction id collision "
                    : txn->state == RA_FAILED      ? "transaction failed "
                                                   : nullptr;
  if (why) {
    debugLog() << why << ctx.msg.transactionId << endl;
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
    return;
  }
  // Any state other than done or failed means that the upstream answer is still awaited, and the
  // client should poll again.
  if (txn->state != RA_DONE) {
    pkiReply(ctx, resp, SCEP_PENDING, SCEP_NO_FAIL, nullptr);
    return;
  }
  const unsigned char* q = txn->upstreamCert.data();
  X509* cert = txn->upstreamCert.empty() ? nullptr : d2i_X509(nullptr, &q, long(txn->upstreamCert.size()));
  if (!cert) {
    debugLog() << "transaction does not have a certificate " << txn->clientId << endl;
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
    return;
  }
  // The poll must name the subject of the certificate as issued, so if the upstream CA changed the
  // subject, a poll with the requested one fails here.
  if (X509_NAME_cmp(X509_get_subject_name(cert), ctx.msg.subject.handle()) != 0) {
    debugLog() << "request subject diffres from transaction subject " << txn->clientId << endl;
    X509_free(cert);
    pkiReply(ctx, resp, SCEP_FAILURE, SCEP_BAD_CERT_ID, nullptr);
    return;
  }
  pkiReply(ctx, resp, SCEP_SUCCESS, SCEP_NO_FAIL, cert);
  X509_free(cert);
}

}  // namespace vossa
