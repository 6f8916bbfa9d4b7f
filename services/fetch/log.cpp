#include "services/fetch/log.h"

namespace fetch {

// Topic numbers of the platform's topic file: the fetch topic and the info
// and debug levels.
static const unsigned kTopicFetch = 87, kTopicInfo = 1, kTopicDebug = 7;
static const unsigned kInfoTopics[] = {kTopicFetch, kTopicInfo, 0};
static const unsigned kDebugTopics[] = {kTopicFetch, kTopicDebug, 0};

zl::lstream& logInfo() {
  static zl::lstream s(kInfoTopics);
  return s;
}

zl::lstream& logDebug() {
  static zl::lstream s(kDebugTopics);
  return s;
}

}  // namespace fetch
