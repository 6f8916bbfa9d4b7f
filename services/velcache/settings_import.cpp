// The one-time conversion of the older proxy's settings store.
#include <arpa/inet.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/store.h"
#include "services/velcache/settings.h"

namespace {

// The older record's keys. Addresses are u32 numbers (a.b.c.d is
// a << 24 | b << 16 | c << 8 | d).
const zl::bool_id O_ENABLED(4);
const zl::u32_id O_SOURCE(1);
const zl::u32_array_id O_PORTS(54);
const zl::u32_id O_PARENT(6);
const zl::u32_id O_PARENT_PORT(7);
const zl::string_id O_ADMIN(9);
const zl::u32_id O_CACHE_A(53);
const zl::u32_id O_CACHE_B(56);
const zl::u32_id C_TOTAL_OLD(11);
const zl::u32_id C_TOTAL(12);

}  // namespace

bool ProxyHolder::importMain(const char* oldStorePath) {
  zl::Store old(oldStorePath);
  if (!old.has(0)) return false;
  cout << "zl::message importMain()" << endl;
  ProxySettings& cur = settings();
  ProxySettings kept;
  copyObject(&kept, &cur);
  zl::message o = old.get(0);
  ProxyConfig& c = cur.cfg;
  if (o.has(O_ENABLED)) c.enabled = o.get(O_ENABLED, false);
  if (o.has(O_SOURCE)) {
    IPAddr6 a;
    a.setIPv4(htonl(o.get(O_SOURCE, 0u)));
    c.sources.clear();
    c.sources.push_back(a);
  }
  if (o.has(O_PORTS)) c.ports = o.get(O_PORTS);
  if (o.has(O_PARENT)) c.parent.setIPv4(htonl(o.get(O_PARENT, 0u)));
  if (o.has(O_PARENT_PORT)) c.parentPort = uint16_t(o.get(O_PARENT_PORT, 0u));
  if (o.has(O_ADMIN)) c.admin = o.get(O_ADMIN, string());
  if (o.has(O_CACHE_A)) cur.cacheCfg.set(C_TOTAL_OLD, o.get(O_CACHE_A, 0u));
  if (o.has(O_CACHE_B)) cur.cacheCfg.set(C_TOTAL, o.get(O_CACHE_B, 0u));
  zl::message err = check(&kept, &cur);
  if (zl::isError(err)) {
    // The older values do not pass today's checks: the settings stay as
    // they were, and the administrator learns why.
    cerr << "ERROR: the older proxy settings were not taken: " << zl::getError(err) << endl;
    copyObject(&cur, &kept);
    return false;
  }
  changed(true);
  return true;
}
