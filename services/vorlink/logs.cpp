/*
 * Each function returns the topicLog stream whose echo target, topic and level are fixed as
 * template arguments.
 */
#include "services/vorlink/logs.h"

#include "platform/qmsg/topic_log.h"

namespace vorlink {

ostream& infoLog() { return zl::topicLog<&cerr, 45, 1>(); }
ostream& warnLog() { return zl::topicLog<&cerr, 45, 2>(); }
ostream& errorLog() { return zl::topicLog<&cerr, 45, 3>(); }
ostream& debugLog() { return zl::topicLog<&cerr, 45, 5>(); }

}  // namespace vorlink
