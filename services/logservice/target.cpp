/*
 * Makes and releases targets and passes lines on to the storage or sender behind them. A target
 * takes its buffer or disk set when it is made and returns it in releaseTarget, so each target
 * needs exactly one release. Memory and disk lines go to what the target holds, the other kinds to
 * the states shared through service().
 */
#include "services/logservice/target.h"

#include "services/logservice/actions.h"
#include "services/logservice/disk_target.h"
#include "services/logservice/echo_target.h"
#include "services/logservice/email_target.h"
#include "services/logservice/memory_target.h"
#include "services/logservice/remote_target.h"
#include "services/logservice/service.h"

namespace logsvc {

Target* getMemoryTarget(Action* a, const string& prefix, unsigned maxLines, bool stop) {
  Target* t = new Target();
  t->type = TARGET_MEMORY;
  t->prefix = prefix;
  t->action = a;
  // Without a buffer table the target is still made, with a null buffer.
  if (service().buffers) t->buffer = service().buffers->get(a->actionName, maxLines, stop);
  return t;
}

Target* getTarget(unsigned type, Action* a, const string& prefix) {
  Target* t = new Target();
  t->type = type;
  t->prefix = prefix;
  t->action = a;
  if (type == TARGET_DISK) {
    // This only looks for a buffer and may find none, so a disk action's memory target should be
    // made first.
    MemoryBuffer* b = service().buffers ? service().buffers->findByName(a->actionName) : nullptr;
    t->disk = getDiskSet(a, b);
  }
  return t;
}

void releaseTarget(Target* t) {
  if (!t) return;
  if (t->buffer && service().buffers) service().buffers->put(t->buffer);
  if (t->disk) putDiskSet(t->disk);
  delete t;
}

void deliverTo(Target* t, const TopicList& topics, string_view line) {
  Service& svc = service();
  switch (t->type) {
    case TARGET_MEMORY:
      storeMemoryLine(t->buffer, topics, line);
      break;
    case TARGET_DISK:
      if (t->disk) t->disk->write(topics, line);
      break;
    case TARGET_ECHO:
      // While the state for this kind is not set, the line is dropped silently.
      if (svc.echo) svc.echo->deliver(t->action, topics, line);
      break;
    case TARGET_REMOTE:
      if (svc.remote) svc.remote->deliver(t->action, topics, line);
      break;
    case TARGET_EMAIL:
      if (svc.email) svc.email->deliver(t->action, topics, line);
      break;
    default:
      break;
  }
}

}  // namespace logsvc
