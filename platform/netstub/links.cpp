// The interface table [20,0]: kernel links, fixture records, notices and
// paged reads with fresh counters.
#include "platform/netstub/links.h"

#include "platform/netstub/fields.h"
#include "platform/netstub/link_record.h"
#include "platform/netstub/template_filter.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace netstub {

namespace {

// Records are announced by the table itself (flushNotices), never by the
// toolbox's change calls, and live in memory only.
class LinkObject : public PlainObject {
 public:
  bool isStored() const override { return false; }
  bool isNotified() const override { return false; }
};

// Walks the records from a lowest id, skipping those the template leaves
// out, each saved with its counters.
class LinkCursor : public zl::ListCursor {
 public:
  LinkCursor(const vector<Object*>& all, size_t at, const zl::message& tmpl,
             function<zl::message(const Object*)> save)
      : all_(all), at_(at), tmpl_(tmpl), save_(save) {
    // The first record may not match either, so the cursor must settle on a match before atEnd or
    // id is asked.
    skip();
  }
  bool atEnd() const override { return at_ >= all_.size(); }
  unsigned id() const override { return all_[at_]->id(); }
  zl::message save(unsigned) const override { return save_(all_[at_]); }
  void advance() override {
    ++at_;
    skip();
  }

 private:
  void skip() {
    while (at_ < all_.size() && !matchesTemplate(tmpl_, static_cast<const PlainObject*>(all_[at_])->fields())) ++at_;
  }
  // The list and the template are held by reference and must outlive the cursor; both do within
  // cmdGetAll.
  const vector<Object*>& all_;
  size_t at_;
  const zl::message& tmpl_;
  function<zl::message(const Object*)> save_;
};

// The record a filter is matched against: the notice itself (fields at top
// level), or the first object of a CMD_NOTIFY list.
const zl::message* noticeRecord(const zl::message& msg) {
  if (msg.get(SYS_CMD, 0u) != CMD_NOTIFY) return &msg;
  const vector<zl::message>* list = msg.find(STD_LIST);
  return list && !list->empty() ? &(*list)[0] : nullptr;
}

}  // namespace

LinkTable::LinkTable(Rtnl& requests, const Config& config, bool writable)
    : AMap(nullptr, 1, 0xfffffff6u), rtnl_(requests), config_(config), writable_(writable) {}

LinkTable::~LinkTable() {}

// kernel_ holds excluded links too, so being known is not enough: the name must also pass the
// exclude list.
bool LinkTable::isPublished(unsigned index) const {
  auto it = kernel_.find(index);
  return it != kernel_.end() && !config_.isExcluded(it->second.info.name);
}

void LinkTable::applyLink(const LinkInfo& link) {
  auto it = kernel_.find(link.index);
  // Zero stands for no master, so a new link that already has one still causes its master to be
  // refreshed below.
  unsigned oldMaster = 0;
  if (it == kernel_.end()) {
    Kernel k;
    k.info = link;
    kernel_.insert(pair<unsigned, Kernel>(link.index, k));
  } else {
    oldMaster = it->second.info.master;
    it->second.info = link;
  }
  refresh(link.index);
  // Both member lists change when a link moves. If link 5 goes from bridge 3 to bridge 7, then 5,
  // 3 and 7 are refreshed in that order.
  if (oldMaster != link.master) {
    if (oldMaster) refresh(oldMaster);
    if (link.master) refresh(link.master);
  }
}

void LinkTable::dropLink(unsigned index) {
  auto it = kernel_.find(index);
  if (it == kernel_.end()) return;
  // Copied before the erase ends the iterator's life. The erase in turn comes before refresh,
  // which takes its removal path only once the link is gone from kernel_.
  unsigned master = it->second.info.master;
  kernel_.erase(it);
  refresh(index);
  if (master) refresh(master);
  // Members whose master went: the kernel sends their own change, but their
  // records name the master until then.
}

void LinkTable::resync(const vector<LinkInfo>& all) {
  map<unsigned, bool> seen;
  for (const LinkInfo& l : all) {
    seen[l.index] = true;
    applyLink(l);
  }
  // Collected first, because dropLink erases from kernel_ and would break a loop running over it.
  vector<unsigned> gone;
  for (const auto& e : kernel_)
    if (!seen.count(e.first)) gone.push_back(e.first);
  for (unsigned index : gone) dropLink(index);
}

void LinkTable::refresh(unsigned index) {
  // Ids from FIXTURE_MIN up belong to fixture and bus-added records, which a kernel link must not
  // replace.
  if (index >= FIXTURE_MIN) return;
  PlainObject* obj = static_cast<PlainObject*>(find(index));
  auto it = kernel_.find(index);
  // A link that went and a link renamed into the exclude list end the same way: the record is
  // removed and announced as removed.
  if (it == kernel_.end() || config_.isExcluded(it->second.info.name)) {
    if (!obj) return;
    // The notice goes out after the object is gone, so its fields are copied before remove.
    zl::message last = obj->fields();
    last.set(STD_ID, index);
    last.set(IF_FLAGS, last.get(IF_FLAGS, 0u) | FLAG_REMOVED);
    last.set(STD_REMOVED, 1u);
    remove(obj);
    // A record already waiting for a notice has its entry turned into a removal, which keeps one
    // entry per id.
    for (Pending& p : pending_)
      if (p.id == index) {
        p.removed = true;
        p.last = last;
        return;
      }
    pending_.push_back(Pending{index, false, true, last});
    return;
  }
  vector<uint32_t> members;
  // Excluded links are left out, so a bridge's member list doesn't name an interface that has no
  // record.
  for (const auto& e : kernel_)
    if (e.second.info.master == index && !config_.isExcluded(e.second.info.name)) members.push_back(e.first);
  zl::message rec = linkRecord(it->second.info, members);
  // linkRecord knows only what the kernel reports, so a comment set over the bus has to be laid
  // over each rebuilt record or the next link event would wipe it.
  if (!it->second.comment.empty()) rec.set(STD_COMMENT, it->second.comment);
  if (!obj) {
    obj = new LinkObject;
    obj->fields() = rec;
    // When the id cannot be added, the object still belongs to this method and is deleted here.
    if (!addWithId(obj, index, false)) {
      delete obj;
      return;
    }
    markChanged(index, false);
    return;
  }
  // The record holds no counters, so an event that brings only new statistics ends here without a
  // notice.
  if (obj->fields() == rec) return;
  // Compared before the old fields are overwritten.
  bool renamed = obj->fields().get(IF_NAME, string()) != rec.get(IF_NAME, string());
  obj->fields() = rec;
  markChanged(index, renamed);
}

// Merges changes by id until the next flush. A rename followed by an MTU change leaves one entry
// with renamed still set. A link removed and created again in the same read loses its removed mark
// and is announced with its new fields.
void LinkTable::markChanged(unsigned id, bool renamed) {
  for (Pending& p : pending_)
    if (p.id == id) {
      p.renamed = p.renamed || renamed;
      p.removed = false;
      return;
    }
  pending_.push_back(Pending{id, renamed, false, zl::message()});
}

zl::message LinkTable::recordOf(unsigned id) const {
  const PlainObject* obj = static_cast<const PlainObject*>(find(id));
  if (!obj) return zl::message();
  zl::message m = obj->fields();
  m.set(STD_ID, id);
  return m;
}

void LinkTable::flushNotices() {
  vector<Pending> todo;
  // Takes the whole list before sending, so a change marked while notices go out waits for the
  // next flush instead of altering the list being walked.
  todo.swap(pending_);
  for (const Pending& p : todo) {
    zl::message listed;
    zl::message state;
    if (p.removed) {
      state = p.last;
      // The list notice of a removal is short, but it keeps kind and category so that a
      // subscription filter on them has something to match in acceptNotify.
      listed.set(STD_ID, p.id);
      listed.set(STD_REMOVED, 1u);
      listed.set(IF_KIND, p.last.get(IF_KIND, 0u));
      listed.set(IF_CATEGORY, p.last.get(IF_CATEGORY, 0u));
    } else {
      state = recordOf(p.id);
      // The record may have gone since the change was marked; there is nothing to describe then.
      if (state.empty()) continue;
      listed = state;
    }
    if (p.renamed) {
      zl::message n = state;
      n.set(SYS_CMD, CODE_RENAME);
      sendNotify(n);
    }
    state.set(SYS_CMD, CODE_STATE);
    sendNotify(state);
    zl::message n;
    n.set(SYS_CMD, uint32_t(CMD_NOTIFY));
    n.append(STD_LIST, listed);
    sendNotify(n);
  }
}

bool LinkTable::acceptNotify(const zl::Subscription& sub, const zl::message& msg) {
  if (sub.filter.empty()) return true;
  const zl::message* rec = noticeRecord(msg);
  // A notice without a record to test, such as one with an empty list, is let through.
  return !rec || matchesTemplate(sub.filter, *rec);
}

bool LinkTable::addFixture(unsigned id, const zl::message& fields) {
  // Id 0 is replaced by the lowest free one. The new record is only marked here, so the caller has
  // to call flushNotices to announce it.
  if (id == 0 && !freeFixtureId(id)) return false;
  if (id < FIXTURE_MIN || find(id)) return false;
  LinkObject* obj = new LinkObject;
  obj->load(fields, 0);
  if (!addWithId(obj, id, false)) {
    delete obj;
    return false;
  }
  markChanged(id, false);
  return true;
}

// Fixture records get no counters. With stats given, a link missing from the map goes out without
// them rather than costing a request of its own; a null stats asks the kernel for this one link.
zl::message LinkTable::withCounters(unsigned id, const zl::message& record, const map<unsigned, LinkStats>* stats) {
  zl::message m = record;
  m.set(STD_ID, id);
  if (id >= FIXTURE_MIN) return m;
  if (stats) {
    auto it = stats->find(id);
    if (it != stats->end()) addCounters(m, it->second);
    return m;
  }
  LinkInfo now;
  if (rtnl_.getLink(id, now) && now.haveStats) addCounters(m, now.stats);
  return m;
}

zl::message LinkTable::cmdGetObj(const zl::message& req) {
  unsigned id = req.get(STD_ID, 0xffffffffu);
  const PlainObject* obj = static_cast<const PlainObject*>(find(id));
  if (!obj) return zl::errorMsg(ERR_NOTFOUND, "no such interface");
  return withCounters(id, obj->fields(), nullptr);
}

zl::message LinkTable::cmdGetAll(const zl::message& req) {
  unsigned cookie = req.get(STD_COOKIE, 0u);
  // A cookie of 0xffffffff starts from the beginning, just as 0 does.
  if (cookie == 0xffffffffu) cookie = 0;
  // The counters of every link from one dump: a page costs one request to
  // the kernel, not one per record.
  map<unsigned, LinkStats> stats;
  vector<LinkInfo> links;
  // If the dump fails, the page is still answered, only without counters.
  if (rtnl_.dumpLinks(links))
    for (const LinkInfo& l : links)
      if (l.haveStats) stats[l.index] = l.stats;
  const vector<Object*>& all = objects();
  size_t lo = 0, hi = all.size();
  // Finds the first record whose id is not below the cookie, which relies on objects() being in
  // ascending id order. With ids 1, 2, 5, 8 and cookie 3, hi drops to 2, lo rises to 2, and the
  // page starts at id 5.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (all[mid]->id() < cookie) lo = mid + 1;
    else hi = mid;
  }
  // What remains of the request without its system fields serves as the filter template.
  zl::message tmpl = req;
  zl::cleanSys(tmpl);
  LinkCursor cur(all, lo, tmpl, [this, &stats](const Object* o) {
    return withCounters(o->id(), static_cast<const PlainObject*>(o)->fields(), &stats);
  });
  return zl::listPage(cur, req.get(STD_LIMIT, 0u), requestFlags(req));
}

}  // namespace netstub
