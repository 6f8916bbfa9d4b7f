/*
 * Four accessors return topic 64 streams that differ in echo target and level numbers; the quiet
 * one echoes nowhere.
 */
#include "services/vossa/logs.h"

#include "platform/qmsg/topic_log.h"

namespace vossa {

ostream& infoLog() { return zl::topicLog<&cout, 64, 1>(); }
ostream& errorLog() { return zl::topicLog<&cerr, 64, 3>(); }
ostream& debugLog() { return zl::topicLog<&cout, 64, 5>(); }
ostream& quietLog() { return zl::topicLog<nullptr, 64, 5, 6>(); }

}  // namespace vossa
