#include "services/fetch/log.h"

#include "platform/qmsg/topic_log.h"

namespace fetch {

// Topic numbers of the platform's topic file: the fetch topic and the info
// and debug levels.
static const unsigned kTopicFetch = 87, kTopicInfo = 1, kTopicDebug = 7;

zl::lstream& logInfo() { return zl::topicLog<nullptr, kTopicFetch, kTopicInfo>(); }
zl::lstream& logDebug() { return zl::topicLog<nullptr, kTopicFetch, kTopicDebug>(); }

}  // namespace fetch
