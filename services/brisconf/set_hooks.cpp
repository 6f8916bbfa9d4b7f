/*
 * Overwrites fields of a set request with the values a mode dictates, whatever the caller sent.
 * routerSetHook() also settles the address pool, working in host order and storing it back in
 * network order.
 */
#include "services/brisconf/set_hooks.h"

#include <arpa/inet.h>

#include "services/brisconf/ipv4.h"

namespace brisconf {

namespace {
const zl::u32_id WAN_MODE(2), BRIDGING(1), BRIDGE_DHCP(104), RADIO_605(605), RADIO_613(613);
const zl::bool_id ALL_PORTS(28), DHCP_SERVER(6), MASQUERADE(9), INPUT_RULES(31), RADIO_612(612);
const zl::be32_id POOL_FIRST(12), POOL_LAST(13);
}  // namespace

void bridgedSetHook(zl::message& request) {
  request.set(BRIDGING, 2u);
  request.set(ALL_PORTS, true);
  request.set(DHCP_SERVER, false);
  request.set(MASQUERADE, false);
  if (request.get(BRIDGE_DHCP, 0u) == 2) request.set(BRIDGE_DHCP, 0u);
}

void routerSetHook(const zl::message& record, uint32_t lanAddr, uint32_t lanMask, zl::message& request) {
  request.set(WAN_MODE, 1u);
  request.set(MASQUERADE, true);
  request.set(INPUT_RULES, true);
  request.set(RADIO_605, 0u);
  request.set(RADIO_613, 2u);
  request.set(RADIO_612, false);

  // The range is taken from the record, not the request, whose own pool ends are replaced or
  // removed.
  uint32_t first = record.get(POOL_FIRST, 0u), last = record.get(POOL_LAST, 0u);
  uint32_t mask = ntohl(lanMask);
  PoolRange pool;
  // The inverted mask is the highest host number: /30 gives 3 and passes, /31 gives 1 and /32
  // gives 0. With lanAddr 0 this stays false, so a complete range in the record is still used.
  bool tiny = lanAddr != 0 && ~mask <= 1;
  if (!tiny && first && last) {
    pool.first = ntohl(first);
    pool.last = ntohl(last);
  } else if (tiny || lanAddr == 0 || !defaultPool(ntohl(lanAddr), mask, pool)) {
    // Removed rather than set to false, so merging the request leaves the record's values alone.
    request.remove(DHCP_SERVER);
    request.remove(POOL_FIRST);
    request.remove(POOL_LAST);
    return;
  }
  request.set(DHCP_SERVER, true);
  request.set(POOL_FIRST, htonl(pool.first));
  request.set(POOL_LAST, htonl(pool.last));
}

}  // namespace brisconf
