// [19,14]: the SCEP servlet below "/scep/". The web front end hands it GET
// and POST requests; each is matched to the SCEP server of its path and
// answered: GetCACaps, GetCACert, GetNextCACert and PKIOperation (PKCSReq,
// GetCertInitial, GetCert). Requests are authorized by a one-time password
// in the challenge, by a renewal signed with a certificate of the same CA,
// or later by a grant of the transaction ([19,5] cmd 1).
#pragma once

#include <openssl/types.h>
#include <stdint.h>

#include "platform/qmsg/runner.h"
#include "platform/qweb/servlet_handler.h"

namespace vossa {

class CertStore;
class ScepServers;
class ScepTransactions;
class ScepOtps;
class ScepRas;
class ScepServerObj;
class PkiMessage;
struct ScepContext;

class ScepServlet : public web::ServletHandler {
 public:
  ScepServlet(CertStore& store, ScepServers& servers, ScepTransactions& txns, ScepOtps& otps, ScepRas& ras);
  ~ScepServlet() override;

  void doGet(const web::Request& req, web::Response& resp) override;
  void doPost(const web::Request& req, web::Response& resp) override;

 private:
  void serve(const web::Request& req, web::Response& resp, bool post);
  // -1 when the operation is to run, otherwise the failure code.
  int dispatch(const web::Request& req, bool post, ScepContext& ctx);
  void run(ScepContext& ctx, web::Response& resp);
  void pkiReply(ScepContext& ctx, web::Response& resp, int status, int failInfo, X509* cert);
  void pkcsReq(ScepContext& ctx, web::Response& resp);
  void certInitial(ScepContext& ctx, web::Response& resp);
  void getCert(ScepContext& ctx, web::Response& resp);
  // The operations of a request addressed to an RA (scep_servlet_ra.cpp).
  int dispatchRa(const string& path, ScepContext& ctx);
  void runRa(ScepContext& ctx, web::Response& resp);
  void raPkcsReq(ScepContext& ctx, web::Response& resp);
  void raCertInitial(ScepContext& ctx, web::Response& resp);
  // 1: the signer is listed in the CA's CRL, 0: not listed, -1: no CRL.
  int revokedByCrl(uint32_t caId, X509* cert);
  void tick();

  CertStore& store_;
  ScepServers& servers_;
  ScepTransactions& txns_;
  ScepOtps& otps_;
  ScepRas& ras_;
  zl::Timer timer_;
  unsigned ticks_ = 0;
};

}  // namespace vossa
