/*
 * Both streams write to cout under topic 58; the last argument differs.
 */
#include "services/qorvel/log.h"

#include "platform/qmsg/topic_log.h"

namespace qorvel {

ostream& infoLog() { return zl::topicLog<&cout, 58, 1>(); }
ostream& warnLog() { return zl::topicLog<&cout, 58, 2>(); }

}  // namespace qorvel
