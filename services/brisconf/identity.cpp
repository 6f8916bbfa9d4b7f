/*
 * Moves the requester's three fields from one message to another; what the first lacks is not
 * written to the second.
 */
#include "services/brisconf/identity.h"

#include "platform/qmsg/keys.h"

namespace brisconf {

RequestIdentity RequestIdentity::from(const zl::message& request) {
  RequestIdentity id;
  id.policy = request.get(SYS_POLICY, uint32_t(NONE));
  id.identity = request.get(SYS_IDENTITY, uint32_t(NONE));
  id.user = request.get(SYS_USER, string());
  return id;
}

void RequestIdentity::writeInto(zl::message& request) const {
  // A skipped field leaves what `request` already holds there.
  if (policy != NONE) request.set(SYS_POLICY, policy);
  if (identity != NONE) request.set(SYS_IDENTITY, identity);
  if (!user.empty()) request.set(SYS_USER, user);
}

}  // namespace brisconf
