// The local CA's two small handlers:
//   [19,2] CMD_GETALL  the CA certificates of the store, paged
//   [19,3] cmd 1       sign a request (118 CA id; 403 request DER or 10 a
//                      user file in PEM or DER)
//   [19,3] cmd 2       revoke an issued certificate (STD_ID); its CA's CRL
//                      is built again
#pragma once

#include "platform/qmsg/handler.h"

namespace vossa {

class CertStore;

class CaListing : public zl::Handler {
 public:
  explicit CaListing(CertStore& store) : store_(store) {}
  zl::message cmdGetAll(const zl::message& req) override;

 private:
  CertStore& store_;
};

class CaSigner : public zl::Handler {
 public:
  explicit CaSigner(CertStore& store);
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  zl::message sign(const zl::message& req);
  zl::message revoke(const zl::message& req);
  CertStore& store_;
};

}  // namespace vossa
