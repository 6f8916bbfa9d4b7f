// The CA's CRL rebuilt for one revocation, with N revoked certificates of the
// CA in the store (in memory: the store file is not part of this figure), as
// rebuildCaCrl does it after [19,3] command 2: every entry, signed with an
// RSA-2048 CA key, written as DER and PEM. Prints the mean and the fastest
// of R rounds in ms; bench/crl_rebuild_bench.sh runs `openssl ca -gencrl`
// over the same number of entries beside it.
//   bench_crl_rebuild N R   (OMBRELIX_ROOT: where /var/cm goes)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/qcrypt/init.h"
#include "platform/qmsg/errors.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/certs/keygen.h"
#include "services/vossa/crl/ca_crl.h"
#include "services/vossa/device.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/store/key_at_rest.h"

namespace {

double nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned n = argc > 1 ? unsigned(atoi(argv[1])) : 100001;
  unsigned rounds = argc > 2 ? unsigned(atoi(argv[2])) : 5;
  qcrypt::init();
  vossa::device().seed = 0x5eed;
  vossa::device().perDevice = vossa::perDeviceValue(0x5eed);
  vossa::CertStore store("");
  vossa::CertObject* ca = new vossa::CertObject(vossa::KIND_CA);
  ca->label = "bench";
  ca->params.subject.set(vossa::SubjectName::COMMON_NAME, "Bench CRL CA");
  ca->params.keyUsage = vossa::kUsageKeyCertSign | vossa::kUsageCrlSign;
  ca->params.days = 30;
  EVP_PKEY* key = vossa::generateKey(2048);
  X509* cert = key ? vossa::createSelfSignedCert(ca->params, string(), key, ca->params.keyUsage) : nullptr;
  if (!cert || !store.add(ca, false) || !vossa::encryptKey(ca->id(), key, ca->params.keyAtRest)) {
    fprintf(stderr, "no CA\n");
    return 1;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  uint32_t now = uint32_t(time(nullptr));
  char serial[32];
  for (unsigned i = 0; i < n; ++i) {
    vossa::CertObject* c = new vossa::CertObject(vossa::KIND_ISSUED);
    c->caId = ca->id();
    c->revoked = now - 100;
    c->params.notAfter = now + 86400 * 30;
    snprintf(serial, sizeof serial, "%016X", 0x1000000u + i * 7919u);
    c->params.subject.set(vossa::SubjectName::SERIAL_NUMBER, serial);
    if (!store.add(c, false)) return 1;
  }
  double total = 0, best = 1e18;
  for (unsigned r = 0; r < rounds; ++r) {
    double t0 = nowMs();
    zl::message err = vossa::rebuildCaCrl(store, *ca);
    double t = nowMs() - t0;
    if (zl::isError(err)) {
      fprintf(stderr, "rebuild failed: %s\n", zl::getError(err).c_str());
      return 1;
    }
    total += t;
    if (t < best) best = t;
  }
  printf("vossa rebuildCaCrl, %u entries: mean %.1f ms, best %.1f ms (%u rounds)\n", n, total / rounds, best, rounds);
  return 0;
}
