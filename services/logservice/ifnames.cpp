// The interface-name table: records by object id and by index, filled from
// the network service's interface table and its notices.
#include "services/logservice/ifnames.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace logsvc {
namespace {

const vector<unsigned> kInterfaces = {20, 0};
constexpr zl::u32_id IF_INDEX(IfNames::CODE_INDEX);
constexpr zl::string_id IF_NAME(IfNames::FIELD_NAME);

}  // namespace

IfNames::IfNames() {}

IfNames::~IfNames() {
  if (getall_ != 0xffffffffu) cancelPost(getall_);
  dropAll();
}

void IfNames::start() {
  if (starts_++ > 0) return;
  // Subscribing comes before the read, so a change made while the table is being read still
  // arrives as a notice.
  subscribe(kInterfaces, CODE_INDEX);
  subscribe(kInterfaces, CODE_OTHER);
  requestPage(0xffffffffu);
}

// Stops past the last start are ignored. Records stay, so name() still answers from them
// afterwards.
void IfNames::stop() {
  if (starts_ == 0 || --starts_ > 0) return;
  if (getall_ != 0xffffffffu) cancelPost(getall_);
  getall_ = 0xffffffffu;
  unsubscribe(kInterfaces, CODE_INDEX);
  unsubscribe(kInterfaces, CODE_OTHER);
}

void IfNames::requestPage(unsigned cookie) {
  if (getall_ != 0xffffffffu) cancelPost(getall_);
  zl::message req;
  req.set(SYS_TO, kInterfaces);
  req.set(SYS_CMD, CMD_GETALL);
  if (cookie != 0xffffffffu) req.set(STD_COOKIE, cookie);
  getall_ = postMessage(req, 0, [this](const zl::message& reply) {
    // Cleared first, because onPage() may ask for the next page and requestPage() would cancel
    // this finished request.
    getall_ = 0xffffffffu;
    onPage(reply);
  });
}

void IfNames::onPage(const zl::message& reply) {
  if (zl::isError(reply)) {
    cout << "zl::CMD_GETALL failed: " << zl::getError(reply) << endl;
    return;
  }
  if (const vector<zl::message>* list = reply.find(STD_LIST))
    for (const zl::message& obj : *list) apply(obj);
  unsigned cookie = reply.get(STD_COOKIE, 0xffffffffu);
  if (reply.has(STD_COOKIE) && cookie != 0xffffffffu && starts_ > 0) requestPage(cookie);
}

bool IfNames::name(unsigned index, string& out) const {
  auto it = byIndex_.find(index);
  if (it == byIndex_.end() || !it->second->named) return false;
  out = it->second->name;
  return true;
}

void IfNames::queueLine(unsigned index, const TopicList& topics, const string& text) {
  Rec* r;
  auto it = byIndex_.find(index);
  if (it != byIndex_.end()) {
    r = it->second;
  } else {
    r = new Rec;
    r->index = index;
    byIndex_[index] = r;
  }
  r->queue.push_back(Line{topics, text});
  armDrop(r);
}

void IfNames::armDrop(Rec* r) {
  // The wait counts from the first line; later lines do not extend it.
  if (r->timer.armed()) return;
  r->timer.setCallback([this, r]() { drop(r); });
  r->timer.start(WAIT_TICKS);
}

void IfNames::drop(Rec* r) {
  // An entry is erased just when it still points to r: the id or index may belong to another
  // record by now, and a record made by queueLine() has no id entry.
  auto i = byId_.find(r->id);
  if (i != byId_.end() && i->second == r) byId_.erase(i);
  auto j = byIndex_.find(r->index);
  if (j != byIndex_.end() && j->second == r) byIndex_.erase(j);
  delete r;
}

// Takes over the waiting lines of a record that `r` replaces, then drops it.
void IfNames::absorb(Rec* r, Rec* old) {
  for (Line& l : old->queue) r->queue.push_back(static_cast<Line&&>(l));
  drop(old);
}

// Finds the record by id, then by index, so lines queued under an index meet their name. With
// lines waiting for index 5, an object with id 7 and index 5 takes over that record, enters it
// under id 7, names it and routes the lines.
void IfNames::apply(const zl::message& obj) {
  if (!obj.has(STD_ID)) return;
  unsigned id = obj.get(STD_ID, 0);
  auto it = byId_.find(id);
  Rec* r = it != byId_.end() ? it->second : nullptr;
  if (!obj.has(IF_INDEX)) {
    // The interface is gone: its record goes after a while, so that lines
    // about its last moments still get the name.
    if (r) armDrop(r);
    return;
  }
  unsigned index = obj.get(IF_INDEX, 0);
  if (!r) {
    auto j = byIndex_.find(index);
    if (j != byIndex_.end()) r = j->second;
  }
  if (!r) r = new Rec;
  // Ends a pending drop: the record is in use again, whether it waited for a name or its interface
  // had gone.
  r->timer.stop();
  // The map test is needed for an id equal to the initial 0xffffffff, which matches a new record
  // that has no entry yet.
  if (r->id != id || byId_.find(id) == byId_.end()) {
    auto old = byId_.find(r->id);
    if (old != byId_.end() && old->second == r) byId_.erase(old);
    r->id = id;
    auto other = byId_.find(id);
    if (other != byId_.end() && other->second != r) absorb(r, other->second);
    byId_[id] = r;
  }
  // When an interface moves from index 5 to 6, entry 5 goes, and a record already waiting under 6
  // hands over its lines before it is deleted.
  if (r->index != index || byIndex_.find(index) == byIndex_.end()) {
    auto old = byIndex_.find(r->index);
    if (old != byIndex_.end() && old->second == r) byIndex_.erase(old);
    r->index = index;
    auto other = byIndex_.find(index);
    if (other != byIndex_.end() && other->second != r) absorb(r, other->second);
    byIndex_[index] = r;
  }
  r->name = obj.get(IF_NAME, string());
  r->named = true;
  // The queue is moved out first, so the loop does not walk a vector that queueLine() could grow.
  vector<Line> queue = static_cast<vector<Line>&&>(r->queue);
  r->queue.clear();
  for (const Line& l : queue) {
    string line = r->name;
    line += l.text;
    route(l.topics, line);
  }
}

// A record can be in both maps, so the pointers are gathered without duplicates to delete each
// once.
void IfNames::dropAll() {
  vector<Rec*> all;
  for (auto& e : byIndex_) all.push_back(e.second);
  for (auto& e : byId_) {
    bool seen = false;
    for (Rec* r : all) seen = seen || r == e.second;
    if (!seen) all.push_back(e.second);
  }
  byId_.clear();
  byIndex_.clear();
  for (Rec* r : all) delete r;
}

zl::message IfNames::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != CODE_INDEX && cmd != CODE_OTHER) return zl::Handler::cmdUnknown(req, cmd);
  if (const vector<zl::message>* list = req.find(STD_LIST)) {
    for (const zl::message& obj : *list) apply(obj);
  } else {
    apply(req);
  }
  return zl::message();
}

zl::Handler* makeInterfaceNames() { return new IfNames; }

void dropInterfaceNames(zl::Handler* ifn) {
  if (ifn) static_cast<IfNames*>(ifn)->dropAll();
}

}  // namespace logsvc
