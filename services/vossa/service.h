// The handlers of one running instance, made and registered in their fixed
// order: the worker instance has only the key generator [75,8]; the service
// has the settings [13], the CRL manager [12], the empty handler [10], the
// local CA's signer [3] and CA listing [2], the SCEP clients [7], the store
// [1], and the SCEP server's tables [4], [5], [6], the RAs [11] and the
// servlet [14].
#pragma once

#include "platform/qmsg/handler.h"
#include "platform/qmsg/looper.h"

namespace vossa {

class SettingsHolder;
class KeyWorker;
class CertStore;
class CaSigner;
class CaListing;
class StoreCommands;
class CaCrlTimer;
class CrlManager;
class ScepServers;
class ScepTransactions;
class ScepOtps;
class ScepServlet;
class ScepClients;
class ScepRas;

class Service {
 public:
  static Service* startWorker(zl::Looper& looper);
  static Service* start(zl::Looper& looper);
  ~Service();

  SettingsHolder* settings = nullptr;
  CrlManager* crl = nullptr;
  zl::Handler* plain = nullptr;
  CertStore* store = nullptr;
  StoreCommands* commands = nullptr;
  CaCrlTimer* crlTimer = nullptr;
  CaSigner* signer = nullptr;
  CaListing* listing = nullptr;
  KeyWorker* worker = nullptr;
  ScepServers* scepServers = nullptr;
  ScepTransactions* scepTxns = nullptr;
  ScepOtps* scepOtps = nullptr;
  ScepServlet* scepServlet = nullptr;
  ScepClients* scepClients = nullptr;
  ScepRas* scepRas = nullptr;

 private:
  Service() {}
};

}  // namespace vossa
