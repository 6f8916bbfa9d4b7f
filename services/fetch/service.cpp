/*
 * Serves the start, stop and poll commands and owns the running tasks. A start takes an id, builds
 * a TaskSpec and, for FTP, TFTP and SFTP without an address, waits in pending_ for the resolver;
 * launch() then creates the task and files it in tasks_. An entry stays there, even when finished
 * or failed, until cmdStop() removes it and frees its id. CMD_START_RAM is the exception: it has
 * no id and no entry, and its reply comes when the task is done. Until launch() gets the spec,
 * each failing path must close the stream descriptor itself.
 */
#include "services/fetch/service.h"

#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/devmode.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "services/fetch/log.h"
#include "services/fetch/start_args.h"
#include "services/fetch/tasks.h"

namespace fetch {

// Fields of the poll reply. They are numbered apart from the request's fields: 24 is the content
// here, but the header list in an HTTP request.
static const zl::u32_id kStatus(20);
static const zl::u64_id kDownKiB(21);
static const zl::u64_id kTotalKiB(22);
static const zl::u32_id kBeganAt(23);
static const zl::string_id kContent(24);
static const zl::u64_id kUpKiB(25);
static const zl::message_array_id kHeaderList(26);
static const zl::string_id kHeaderName(27);
static const zl::string_id kHeaderValue(28);

// Policy bits of the commands.
static const unsigned kPolicyStart = 0x200, kPolicyPoll = 0x40;

FetchLooper::FetchLooper() : ids_(1, 100) {
  set_policy(CMD_START, kPolicyStart);
  set_policy(CMD_STOP, kPolicyStart);
  set_policy(CMD_POLL, kPolicyPoll);
  set_policy(CMD_START_RAM, zl::policies::SYSTEM);
  set_policy(CMD_START_STREAM, zl::policies::SYSTEM);
  set_policy(CMD_START_RAW, zl::policies::SYSTEM);
}

FetchLooper::~FetchLooper() {
  for (PendingStart* p : pending_) delete p;
  for (Entry& e : tasks_) delete e.task;
}

int FetchLooper::findTask(uint32_t id) const {
  for (unsigned i = 0; i < tasks_.size(); ++i)
    if (tasks_[i].id == id) return int(i);
  return -1;
}

zl::message FetchLooper::cmdUnknown(const zl::message& req, unsigned cmd) {
  switch (cmd) {
    case CMD_START:
    case CMD_START_RAM:
    case CMD_START_STREAM:
    case CMD_START_RAW:
      return cmdStart(req, cmd);
    case CMD_STOP:
      return cmdStop(req);
    case CMD_POLL:
      return cmdPoll(req);
    default:
      return zl::errorMsg(ERR_NOTIMP, "");
  }
}

// Gives back the id, if one was taken, so that a refused start does not use up the limit. Only
// CMD_START is logged.
zl::message FetchLooper::startError(uint32_t id, unsigned cmd, const string& text) {
  if (id != zl::Allocator::NONE) ids_.free(id);
  if (cmd == CMD_START) {
    logInfo() << "Couldn't start task: " << text << endl;
    logDebug() << "Couldn't start task: " << text << endl;
  }
  return zl::failedMsg(text);
}

zl::message FetchLooper::cmdStart(const zl::message& req, unsigned cmd) {
  cout << "** cmd_start" << endl;
  TaskSpec spec;
  // Taken before any check, so that each refusal below can close it.
  if (cmd == CMD_START_STREAM) spec.streamFd = zl::takeFd(req);
  if (cmd == CMD_START && zl::omxMode()[5] == 0) {
    if (spec.streamFd >= 0) ::close(spec.streamFd);
    return zl::badmodeMsg();
  }
  // A RAM start keeps NONE: it can be neither polled nor stopped and does not count towards the
  // limit.
  uint32_t id = zl::Allocator::NONE;
  if (cmd != CMD_START_RAM) {
    id = ids_.alloc();
    if (id == zl::Allocator::NONE) {
      if (spec.streamFd >= 0) ::close(spec.streamFd);
      return startError(id, cmd, "maximum connection count reached");
    }
  }
  string err = buildSpec(req, cmd, &spec);
  if (!err.empty()) {
    if (spec.streamFd >= 0) ::close(spec.streamFd);
    return startError(id, cmd, err);
  }
  printSpec(spec);
  const string& s = spec.uri.scheme;
  // HTTP is left out because HttpTask can pass the host name on to its client.
  if ((s == "ftp" || s == "tftp" || s == "sftp") && !spec.hasAddr) {
    PendingStart* p = new PendingStart(this);
    p->id = id;
    p->spec = static_cast<TaskSpec&&>(spec);
    // Listed before resolve() is called, so that onResolved() finds the entry and the destructor
    // can delete one still waiting.
    pending_.push_back(p);
    p->resolver.resolve(p->spec.uri.host, kBusTimeoutMs,
                        [this, p](const vector<IPAddr6>& addrs, const string&) { onResolved(p, addrs); });
    // The caller gets its answer from onResolved().
    return noReply();
  }
  return launch(id, static_cast<TaskSpec&&>(spec));
}

void FetchLooper::onResolved(PendingStart* p, const vector<IPAddr6>& addrs) {
  for (unsigned i = 0; i < pending_.size(); ++i) {
    if (pending_[i] == p) {
      pending_.erase(pending_.begin() + i);
      break;
    }
  }
  // IPv4 addresses come first.
  zl::message reply;
  if (addrs.empty()) {
    if (p->spec.streamFd >= 0) ::close(p->spec.streamFd);
    p->spec.streamFd = -1;
    reply = startError(p->id, p->spec.cmd, "unable to resolve hostname");
  } else {
    p->spec.hasAddr = true;
    p->spec.addr = addrs[0];
    // Copied first, because launch() takes the spec and the request inside it, which is still
    // needed to address the reply.
    zl::message req = p->spec.request;
    reply = launch(p->id, static_cast<TaskSpec&&>(p->spec));
    // A RAM start yields no reply yet; the task answers later by itself.
    if (!isNoReply(reply)) replyMessage(req, reply);
    delete p;
    return;
  }
  replyMessage(p->spec.request, reply);
  delete p;
}

zl::message FetchLooper::launch(uint32_t id, TaskSpec&& spec) {
  unsigned cmd = spec.cmd;
  Get* task = makeTask(this, static_cast<TaskSpec&&>(spec));
  if (!task) return startError(id, cmd, "Unknown scheme");
  task->start();
  // Catches only failures inside start() itself, such as a malformed header. Later ones, for
  // example after a device lookup, show up in cmdPoll().
  if (task->status == S_FAILED) {
    string text = task->errorString;
    delete task;
    if (id != zl::Allocator::NONE) ids_.free(id);
    return zl::failedMsg(text);
  }
  if (cmd == CMD_START_RAM) {
    // No entry in tasks_ owns this task, so it is deleted through its release callback.
    task->setOnRelease([](Get* t) { delete t; });
    task->answerWhenDone();
    return noReply();
  }
  Entry e = {id, task};
  // Keeps tasks_ sorted by id: with 1 and 3 present, 2 goes in at position 1.
  unsigned pos = 0;
  while (pos < tasks_.size() && tasks_[pos].id < id) ++pos;
  tasks_.insert(tasks_.begin() + pos, e);
  cout << "new fetch id: " << id << endl;
  // Counterpart of setupLeave(1000), which main() calls at the start and cmdStop() when the last
  // entry goes.
  setupLeave(0);
  zl::message reply;
  reply.set(STD_ID, id);
  return reply;
}

zl::message FetchLooper::cmdStop(const zl::message& req) {
  cout << "** cmd_stop" << endl;
  if (!req.has(STD_ID)) return zl::errorMsg(ERR_BADARG, "id field missing");
  uint32_t id = req.get(STD_ID, 0);
  int i = findTask(id);
  if (i < 0) return zl::errorMsg(ERR_NOTFOUND, "");
  Get* task = tasks_[unsigned(i)].task;
  zl::message reply;
  // A failed task reports its error text here, since the poll reply carries only the status; the
  // task is removed either way.
  if (task->status == S_FAILED) reply = zl::failedMsg(task->errorString);
  tasks_.erase(tasks_.begin() + i);
  delete task;
  ids_.free(id);
  cout << "stopped fetch with id: " << id << endl;
  if (tasks_.empty()) setupLeave(1000);
  return reply;
}

zl::message FetchLooper::cmdPoll(const zl::message& req) {
  cout << "** cmd_poll" << endl;
  if (!req.has(STD_ID)) return zl::errorMsg(ERR_BADARG, "no id");
  int i = findTask(req.get(STD_ID, 0));
  if (i < 0) return zl::errorMsg(ERR_NOTFOUND, "");
  const Get& t = *tasks_[unsigned(i)].task;
  zl::message r;
  r.set(kStatus, t.status);
  // Relies on the order of the status values: one added between these two would report its
  // counters as well.
  if (t.status >= S_DOWNLOADING && t.status <= S_FINISHED) {
    // Whole KiB, rounded down: 1023 bytes give 0 and 1536 give 1.
    r.set(t.spec.download ? kDownKiB : kUpKiB, t.bytes / 1024);
    if (t.total != ~uint64_t(0)) r.set(kTotalKiB, t.total / 1024);
    if (t.beganAt != 0) r.set(kBeganAt, t.beganAt);
    if (t.spec.inMemory) r.set(kContent, t.content);
    if (t.spec.headers) {
      vector<zl::message> list;
      // headerNames and headerValues are parallel lists, so whoever fills them must append to
      // both.
      for (unsigned k = 0; k < t.headerNames.size(); ++k) {
        zl::message h;
        h.set(kHeaderName, t.headerNames[k]);
        h.set(kHeaderValue, t.headerValues[k]);
        list.push_back(static_cast<zl::message&&>(h));
      }
      r.set(kHeaderList, list);
    }
  }
  // Marks the last state a poller will see; the entry and its id remain until a stop.
  if (t.status == S_FINISHED || t.status == S_FAILED) r.set(STD_FINAL, true);
  return r;
}

}  // namespace fetch
