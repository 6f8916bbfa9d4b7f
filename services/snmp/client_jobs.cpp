/*
 * Runs SNMP requests for bus clients as jobs that are started, collected and cancelled by id. A
 * plain job sends its request when first collected; a walk starts at once, with step() asking for
 * what follows the last OID and walkResult() sorting the answers into pages that deliver() hands
 * out one per collect request. Callbacks carry the job's id and look it up again, because a
 * cancel, the timer or the final reply may have deleted the job meanwhile.
 */
#include "services/snmp/client_jobs.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/snmp/snmp_client.h"

namespace {
const zl::u32_id P_PDU(103);
const zl::message_array_id P_VARS(104);
const zl::u32_array_id V_OID(1);
const zl::string_id V_OIDTEXT(8);
const zl::u32_id V_TYPE(2);
const unsigned kCancel = 0xFE0011;
const unsigned kPageBytes = 0x4000;
const unsigned kJobTicks = 6000;
}  // namespace

ClientJobs::~ClientJobs() {
  for (Job* j : jobs_) {
    if (j->timer && looper()) looper()->runner().removeTimer(j->timer);
    delete j;
  }
}

ClientJobs::Job* ClientJobs::find(unsigned id) {
  for (Job* j : jobs_)
    if (j->id == id) return j;
  return nullptr;
}

void ClientJobs::drop(unsigned id) {
  for (unsigned i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i]->id == id) {
      // The timer goes first, so that it does not fire for a job that no longer exists.
      if (jobs_[i]->timer) looper()->runner().removeTimer(jobs_[i]->timer);
      delete jobs_[i];
      jobs_.erase(jobs_.begin() + i);
      return;
    }
  }
}

void ClientJobs::handleCmd(const zl::message& msg, unsigned cmd) {
  if (!isAllowed(msg)) {
    replyMessage(msg, zl::errorMsg(ERR_INUSE, ""));
    return;
  }
  if (cmd == CMD_START) {
    Job* j = new Job;
    j->id = nextId_++;
    // Restarting at 1 keeps the counter from wrapping to 0, the id looked up when a request names
    // none.
    if (nextId_ == 0xffffffffu) nextId_ = 1;
    j->params = msg;
    zl::cleanSys(j->params);
    if (walk_) {
      // The numeric OID wins when a text form is given too.
      if (const vector<uint32_t>* ids = msg.find(V_OID))
        j->root.ids = *ids;
      else
        j->root = Oid(msg.get(V_OIDTEXT, string()).c_str());
      j->last = j->root;
      cout << "snmpwalk start " << j->root.text() << endl;
    }
    unsigned id = j->id;
    // The timer is set once and not renewed, so it limits the job's whole life however far a walk
    // has come.
    j->timer = looper()->runner().addTimer(kJobTicks, [this, id] {
      Job* g = find(id);
      // Cleared because the timer is already firing, so drop() does not try to remove it.
      if (g) g->timer = 0;
      drop(id);
    });
    jobs_.push_back(j);
    zl::message reply;
    reply.set(STD_ID, id);
    replyMessage(msg, reply);
    // Runs after the job is in the list, where step() looks it up, and after the client has been
    // sent the id.
    if (walk_) step(id);
    return;
  }
  if (cmd == CMD_GETALL) {
    Job* j = find(msg.get(STD_ID, 0u));
    if (!j) {
      replyMessage(msg, zl::errorMsg(ERR_NOTFOUND, ""));
      return;
    }
    // The request is kept and answered later, once a result or a page is ready.
    j->collect = msg;
    j->collecting = true;
    if (walk_) {
      deliver(j);
      return;
    }
    if (j->started) return;
    j->started = true;
    unsigned id = j->id;
    client_->request(j->params, [this, id](const zl::message& result) {
      Job* g = find(id);
      if (!g) return;
      zl::message reply;
      if (zl::isError(result)) {
        reply = result;
      } else {
        reply.set(STD_LIST, result.get(P_VARS, vector<zl::message>()));
      }
      reply.set(STD_FINAL, true);
      replyMessage(g->collect, reply);
      drop(id);
    });
    return;
  }
  if (cmd == kCancel) {
    if (walk_) cout << "snmpwalk cancel " << msg.get(STD_ID, 0u) << endl;
    drop(msg.get(STD_ID, 0u));
    // An unknown id gets the same empty reply, so cancelling twice does no harm.
    replyMessage(msg, zl::message());
    return;
  }
  zl::Handler::handleCmd(msg, cmd);
}

void ClientJobs::step(unsigned id) {
  Job* j = find(id);
  if (!j) return;
  zl::message params = j->params;
  zl::message var;
  var.set(V_OID, j->last.ids);
  params.set(P_VARS, vector<zl::message>{var});
  params.set(P_PDU, 1u);
  client_->request(params, [this, id](const zl::message& result) { walkResult(id, result); });
}

void ClientJobs::walkResult(unsigned id, const zl::message& result) {
  Job* j = find(id);
  if (!j) return;
  if (zl::isError(result)) {
    j->finished = true;
    // noSuchName past the end is how a v1 walk ends.
    if (zl::getError(result).compare("no such name") == 0)
      j->pages.push_back(zl::message());
    else
      j->pages.push_back(result);
    deliver(j);
    return;
  }
  const vector<zl::message>* vars = result.find(P_VARS);
  if (!vars || vars->empty()) j->finished = true;
  // pageBytes belongs to the last page, and a new one begins once that exceeds 16384. An empty
  // answer also gets a page here if none is waiting, so a finished walk has something to carry the
  // final mark.
  if (j->pages.empty() || j->pageBytes > kPageBytes) {
    j->pages.push_back(zl::message());
    j->pageBytes = 0;
  }
  zl::message& page = j->pages.back();
  if (vars) {
    for (const zl::message& v : *vars) {
      Oid oid;
      oid.ids = v.get(V_OID, vector<uint32_t>());
      // 0x82 is the end-of-MIB-view value; an OID outside the root's subtree ends the walk as
      // well.
      if (v.get(V_TYPE, 0u) == 0x82 || !oid.startsWith(j->root)) {
        j->finished = true;
        break;
      }
      // OIDs have to grow strictly, or a device that repeats itself would keep the walk going in
      // circles. The error takes the place of the whole open page.
      if (compareIds(oid, j->last) <= 0) {
        j->finished = true;
        page = zl::failedMsg(zl::str("next oid (%s) <= last oid (%s)", oid.text().c_str(), j->last.text().c_str()));
        break;
      }
      j->last = oid;
      zl::message item = v;
      // Numbering runs on across pages, so an item's id is unique within the walk.
      item.set(STD_ID, ++j->counter);
      page.append(STD_LIST, item);
      j->pageBytes += item.max_length();
    }
  }
  deliver(j);
  if (!j->finished) step(id);
}

void ClientJobs::deliver(Job* j) {
  if (!j->collecting || j->pages.empty()) return;
  // A finished walk sends its last page only after the ones before it.
  if (!j->finished && j->pages.size() == 1 && j->pageBytes <= kPageBytes) return;
  // While the walk runs, a single page that is not yet full is held back. The page sent is final
  // only if the walk has finished and nothing is queued behind it; otherwise the cookie tells the
  // client to ask again.
  zl::message page = j->pages[0];
  j->pages.erase(j->pages.begin());
  if (j->pages.empty() && j->finished) {
    page.set(STD_FINAL, true);
  } else {
    page.set(STD_COOKIE, 1u);
  }
  // No page is left for the count to describe, so the next one starts from zero.
  if (j->pages.empty()) j->pageBytes = 0;
  // One collect request is answered with one page; the next page waits for another request.
  j->collecting = false;
  unsigned id = j->id;
  bool last = page.has(STD_FINAL);
  replyMessage(j->collect, page);
  if (last) drop(id);
}
