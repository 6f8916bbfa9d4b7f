// The SCEP work of the 300 s timer, driven directly (the timer itself
// cannot be waited for in a test): the servers' CA check, which moves a
// server whose CA has expired on to its next CA, and the expiry of RA
// transactions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "services/vossa/store/cert_store.h"
#include "services/vossa/scep/scep_ra.h"
#include "services/vossa/scep/scep_tables.h"

namespace {

using vossa::CertObject;
using vossa::ScepServerObj;
using vossa::ScepTransaction;

class ScepTimers : public ::testing::Test {
 protected:
  // The tables find their store files below the runtime root: set it before
  // they are made.
  static std::string makeRoot() {
    char dir[] = "/tmp/scep_rollover_XXXXXX";
    if (!mkdtemp(dir)) return std::string();
    setenv("OMBRELIX_ROOT", dir, 1);
    return dir;
  }
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  void TearDown() override {
    int rc = system(("rm -rf '" + root + "'").c_str());
    (void)rc;
  }

  // A CA in the store valid until `notAfter`.
  uint32_t addCa(const char* name, uint64_t notAfter) {
    CertObject* ca = new CertObject(vossa::KIND_CA);
    ca->label = name;
    ca->params.notBefore = 1;
    ca->params.notAfter = notAfter;
    EXPECT_TRUE(store.add(ca, false));
    return ca->id();
  }
  ScepServerObj* addServer(uint32_t caId, uint32_t nextCaId, bool disabled) {
    ScepServerObj* s = new ScepServerObj;
    s->caId = caId;
    s->nextCaId = nextCaId;
    s->disabled = disabled;
    s->path = ("/scep/s" + std::to_string(servers.count())).c_str();
    EXPECT_TRUE(servers.add(s, false));
    return s;
  }

  ScepTransaction* addTxn(uint32_t owner, bool ra, uint32_t created) {
    ScepTransaction* t = new ScepTransaction;
    t->serverId = owner;
    t->ra = ra;
    t->created = created;
    t->key = t->clientId = ("t" + std::to_string(txns.count())).c_str();
    EXPECT_TRUE(txns.add(t, false));
    return t;
  }

  std::string root = makeRoot();
  vossa::CertStore store{""};
  vossa::ScepTransactions txns;
  vossa::ScepServers servers{store, txns};
  vossa::ScepRas ras{store, txns};
};

TEST_F(ScepTimers, ExpiredCaMovesToItsNextCa) {
  const uint32_t now = 2000000000u;
  uint32_t expired = addCa("old", now - 1), valid = addCa("still", now + 10), next = addCa("next", now + 86400);
  struct Case {
    const char* what;
    uint32_t ca, nextCa;
    bool disabled;
    uint32_t wantCa, wantNext;
  } cases[] = {
      {"expired with a next CA", expired, next, false, next, 0},
      {"expired without a next CA", expired, 0, false, expired, 0},
      {"disabled", expired, next, true, expired, next},
      {"still valid", valid, next, false, valid, next},
  };
  std::vector<ScepServerObj*> made;
  for (const Case& c : cases) made.push_back(addServer(c.ca, c.nextCa, c.disabled));
  servers.rollExpiredCas(now);
  for (unsigned i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(made[i]->caId, cases[i].wantCa);
    EXPECT_EQ(made[i]->nextCaId, cases[i].wantNext);
  }
  // The next check finds nothing more to do for the rolled-over server.
  servers.rollExpiredCas(now);
  EXPECT_EQ(made[0]->caId, next);
}

// RA transactions go when their RA is gone or when they are older than
// their RA's lifetime (none with the lifetime "never"); the servers'
// transactions are not the RAs' business.
TEST_F(ScepTimers, RaTransactionsExpire) {
  const uint32_t now = 2000000000u;
  vossa::ScepRaObj* shortLived = new vossa::ScepRaObj;
  shortLived->lifetime = 600;
  ASSERT_TRUE(ras.add(shortLived, false));
  vossa::ScepRaObj* forever = new vossa::ScepRaObj;
  forever->lifetime = 0xffffffffu;
  ASSERT_TRUE(ras.add(forever, false));
  struct Case {
    const char* what;
    uint32_t owner;
    bool ra;
    uint32_t age;
    bool kept;
  } cases[] = {
      {"young", shortLived->id(), true, 600, true},
      {"past the lifetime", shortLived->id(), true, 601, false},
      {"RA without expiry", forever->id(), true, 1000000, true},
      {"RA gone", 0x10000100u, true, 1, false},
      {"a server's", 1, false, 1000000, true},
  };
  std::vector<uint32_t> ids;
  for (const Case& c : cases) ids.push_back(addTxn(c.owner, c.ra, now - c.age)->id());
  ras.expireTransactions(now);
  for (unsigned i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(txns.find(ids[i]) != nullptr, cases[i].kept);
  }
}

}  // namespace
