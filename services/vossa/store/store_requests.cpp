// Commands 13 (parse a request) and 14 (the trust chain).
#include <openssl/x509.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/certs/request_parse.h"
#include "services/vossa/store/store_commands.h"

namespace vossa {

zl::message StoreCommands::parseRequest(const zl::message& req) {
  const vector<unsigned char>* der = req.find(zl::raw_id(1));
  // A missing field 1 and bytes that readRequest can't parse both leave a null pointer and share
  // one answer.
  X509_REQ* request = der ? readRequest(*der) : nullptr;
  if (!request) return zl::errorMsg(ERR_BADARG, "");
  CertParams params;
  paramsFromRequest(request, params);
  // The parsed request is owned here, so it is freed once its values are in params.
  X509_REQ_free(request);
  zl::message reply;
  params.save(reply, kFormParamsOnly, 0);
  return reply;
}

zl::message StoreCommands::trustChain(const zl::message& req) {
  cerr << "get trust chain" << endl;
  CertObject* obj = store_.object(req.get(STD_ID, kNone));
  if (!obj) return zl::errorMsg(ERR_NOTFOUND, "");
  if (obj->isTemplate()) return zl::errorMsg(ERR_INUSE, "");
  vector<zl::message> list = store_.trustChain(*obj);
  // A full list counts as a chain that may have been cut short, so the longest chain answered has
  // kTrustChainMax - 1 entries.
  if (list.size() == kTrustChainMax) return zl::errorMsg(ERR_TOOLONG, "");
  zl::message reply;
  reply.set(STD_LIST, list);
  return reply;
}

}  // namespace vossa
