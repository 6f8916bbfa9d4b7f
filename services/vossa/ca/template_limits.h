// The limits a template (and every certificate made from parameters) must
// keep: a name of some kind, attribute lengths, key size or curve.
#pragma once

#include "platform/qmsg/message.h"
#include "services/vossa/certs/cert_params.h"

namespace vossa {

// An empty message, or the failure reply naming the broken limit.
zl::message checkTemplateLimits(const CertParams& p);

}  // namespace vossa
