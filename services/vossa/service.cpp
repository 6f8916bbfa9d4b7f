/*
 * Builds the object graph of a running instance and registers its handlers with the looper.
 * Construction follows dependency: the settings and the store come before the objects that take
 * references to them, and callbacks link the store back to the CRL manager, the command handler
 * and the SCEP clients. The store's hooks are set before its init(), and work that goes through
 * its objects follows after. The destructor takes the graph apart in an order of its own, not the
 * exact reverse.
 */
#include "services/vossa/service.h"

#include "services/vossa/crl/ca_crl.h"
#include "services/vossa/ca/ca_handlers.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/crl/crl_manager.h"
#include "services/vossa/device.h"
#include "services/vossa/scep_client/scep_clients.h"
#include "services/vossa/scep/scep_ra.h"
#include "services/vossa/scep/scep_servlet.h"
#include "services/vossa/scep/scep_tables.h"
#include "services/vossa/settings.h"
#include "services/vossa/store/store_commands.h"
#include "services/vossa/worker.h"

namespace vossa {

// Sets only worker; the other members stay null, which the destructor accepts because deleting
// null does nothing.
Service* Service::startWorker(zl::Looper& looper) {
  Service* s = new Service;
  s->worker = new KeyWorker;
  looper.addHandler(kWorkerHandler, s->worker);
  return s;
}

Service* Service::start(zl::Looper& looper) {
  Device& dev = device();
  // Comes first because both the store's epoch and the per-device value are derived from the seed.
  dev.seed = obtainSeed(looper);

  Service* s = new Service;
  s->settings = new SettingsHolder;
  looper.addHandler(13, s->settings);
  s->settings->init();

  // The store exists (unregistered) before the CRL manager, which shares
  // its CRL link indexes; the CRL table is restored before the store, whose
  // restore may derive CRL entries.
  s->store = new CertStore;
  s->crl = new CrlManager(*s->settings, *s->store);
  looper.addHandler(12, s->crl);
  s->crl->init();
  CrlManager* crl = s->crl;
  // Captures the local pointer, not s, so the callback depends only on the manager itself.
  s->settings->setCrlFlush([crl]() { crl->flushCrls(); });
  s->store->setCrlHooks({[crl](const CertObject& c) { return crl->addCrlsFromCertificate(c); },
                         [crl](uint32_t id) { crl->releaseCertificate(id); }});
  s->store->trustLinks().setScheduledHook([crl]() { crl->trustStoreChanged(); });

  s->plain = new zl::Handler;
  looper.addHandler(10, s->plain);

  // Set before the store is registered and initialised, so it is in place when entries are
  // restored.
  s->store->setEpoch(epochStart(dev.seed));
  dev.perDevice = perDeviceValue(dev.seed);
  s->signer = new CaSigner(*s->store);
  s->listing = new CaListing(*s->store);
  looper.addHandler(3, s->signer);
  looper.addHandler(2, s->listing);
  s->commands = new StoreCommands(*s->store);
  StoreCommands* commands = s->commands;
  s->store->setCommands([commands](const zl::message& req, unsigned cmd) { return commands->handle(req, cmd); });
  s->store->setIdBusy([commands](uint32_t id) { return commands->idBusy(id); });
  s->scepClients = new ScepClients(*s->store);
  ScepClients* scep = s->scepClients;
  commands->setScepAdd([scep](const zl::message& req) { return scep->add(req); });
  // In place before the store can take messages, so a change to an entry or its removal reaches
  // the engine.
  s->store->setScepHook([scep](uint32_t id, bool removed) { scep->storeEvent(id, removed); });
  looper.addHandler(7, s->scepClients);
  looper.addHandler(1, s->store);
  s->store->init();
  // Goes through the store's objects, so it has to follow init(), which loads them.
  s->scepClients->restore();
  s->crlTimer = new CaCrlTimer(*s->store);
  s->crlTimer->start();
  s->scepTxns = new ScepTransactions;
  s->scepOtps = new ScepOtps;
  s->scepServers = new ScepServers(*s->store, *s->scepTxns);
  looper.addHandler(4, s->scepServers);
  looper.addHandler(5, s->scepTxns);
  looper.addHandler(6, s->scepOtps);
  s->scepServers->init();
  s->scepTxns->init();
  s->scepOtps->init();
  // The RAs and the servlet take references to the tables made above, so they come after them.
  s->scepRas = new ScepRas(*s->store, *s->scepTxns);
  s->scepRas->setServers(s->scepServers);
  looper.addHandler(11, s->scepRas);
  s->scepRas->init();
  s->scepRas->start();
  s->scepServlet = new ScepServlet(*s->store, *s->scepServers, *s->scepTxns, *s->scepOtps, *s->scepRas);
  looper.addHandler(14, s->scepServlet);
  return s;
}

// The SCEP clients, servlet, RAs and servers hold references to the store and go before it; the
// CRL manager also goes before the settings it was built on.
Service::~Service() {
  delete scepClients;
  delete scepServlet;
  delete scepRas;
  delete scepServers;
  delete scepTxns;
  delete scepOtps;
  delete signer;
  delete listing;
  delete crlTimer;
  delete commands;
  delete crl;
  delete store;
  delete plain;
  delete settings;
  delete worker;
}

}  // namespace vossa
