/*
 * Binds both streams to cout and topic 62, differing only in the level.
 */
#include "services/vrrp/logs.h"

#include "platform/qmsg/topic_log.h"

namespace vrrp {

ostream& infoLog() { return zl::topicLog<&cout, 62, 1>(); }
ostream& warnLog() { return zl::topicLog<&cout, 62, 2>(); }

}  // namespace vrrp
