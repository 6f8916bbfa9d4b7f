/*
 * Each stream is a topicLog instance on cout with its own level; debug is 5, and 4 is unused here.
 */
#include "services/ups/logs.h"

#include "platform/qmsg/topic_log.h"

namespace ups {

ostream& infoLog() { return zl::topicLog<&cout, 42, 1>(); }
ostream& warnLog() { return zl::topicLog<&cout, 42, 2>(); }
ostream& errorLog() { return zl::topicLog<&cout, 42, 3>(); }
ostream& debugLog() { return zl::topicLog<&cout, 42, 5>(); }

}  // namespace ups
