/*
 * Maintains a filtered copy of a remote table, fed by get-all listings and by change notices, both
 * of which go through applyRow. During an async refresh the listing gathers in pending_ while
 * rows_ stays readable; notices change rows_ at once and are also noted in during_. refreshDone
 * then rebuilds rows_ from the two lists. async_ ties this together: it is the id of the running
 * get-all, or 0xffffffff when there is none.
 */
#include "platform/qmsg/mirror.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"

namespace zl {

namespace {

// The type is part of a field's address, so a flag sent as u32 and one sent as bool are different
// fields and both are looked up.
bool isRemoved(const message& row) {
  if (row.get(STD_REMOVED, 0u) != 0) return true;
  return row.get(bool_id(STD_REMOVED.num), false);
}

}  // namespace

bool AMapMirror::fromSource(const vector<uint32_t>& from) const {
  // [s, 0] without a handler 0 is the looper of s, which signs as [s].
  size_t n = source_.size();
  // Source {7, 0} thus accepts {7} as well as {7, 0}, while {7, 3} accepts only {7, 3}.
  if (n == 2 && source_[1] == 0 && from.size() == 1) n = 1;
  if (from.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (from[i] != source_[i]) return false;
  return true;
}

AMapMirror::AMapMirror(const vector<unsigned>& source) : source_(source) {}

AMapMirror::~AMapMirror() {
  // The callbacks of the get-all hold this, so it must not outlive the mirror.
  if (async_ != 0xffffffffu) stopAsyncGetall(async_);
}

void AMapMirror::subscribe() {
  Handler::subscribe(source_, CMD_NOTIFY);
  subscribed_ = true;
}

void AMapMirror::cleanup() {
  if (subscribed_) Handler::unsubscribe(source_, CMD_NOTIFY);
  subscribed_ = false;
  if (async_ != 0xffffffffu) stopAsyncGetall(async_);
  async_ = 0xffffffffu;
  rows_.clear();
  pending_.clear();
  during_.clear();
}

// STD_ID survives any field filter because find, removeRow and applyRow identify rows by it.
message AMapMirror::keep(const message& row) const {
  if (fields_.empty()) return row;
  message out;
  for (const field& f : row)
    if (f.tagged() == STD_ID.tagged()) {
      out.setField(f);
    } else {
      for (uint32_t t : fields_)
        if (t == f.tagged()) out.setField(f);
    }
  return out;
}

// The pointer goes into rows_ and is good only until the rows next change.
const message* AMapMirror::find(unsigned id) const {
  for (const message& r : rows_)
    if (r.get(STD_ID, 0xffffffffu) == id) return &r;
  return nullptr;
}

void AMapMirror::removeRow(unsigned id) {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].get(STD_ID, 0xffffffffu) == id) {
      rows_.erase(rows_.begin() + i);
      return;
    }
}

void AMapMirror::applyRow(const message& row) {
  if (!row.has(STD_ID)) return;
  unsigned id = row.get(STD_ID, 0u);
  // The filter sees the full row, before keep() cuts fields away. A row that stops passing it is
  // removed, not left in its old state.
  if (isRemoved(row) || (rowFilter_ && !rowFilter_(row))) {
    removeRow(id);
    return;
  }
  message kept = keep(row);
  for (message& r : rows_)
    if (r.get(STD_ID, 0xffffffffu) == id) {
      r = static_cast<message&&>(kept);
      return;
    }
  rows_.push_back(static_cast<message&&>(kept));
}

void AMapMirror::changed() {
  if (onChange_) onChange_();
}

bool AMapMirror::refresh() {
  message base;
  base.set(SYS_TO, source_);
  FullReget walk(this);
  walk.setBase(base);
  // The walk fills rows_ directly, so the old rows are set aside and put back if it fails;
  // onChange_ does not run then.
  vector<message> old = static_cast<vector<message>&&>(rows_);
  rows_.clear();
  while (!walk.isEmpty()) applyRow(walk.pop());
  if (walk.failed()) {
    rows_ = static_cast<vector<message>&&>(old);
    return false;
  }
  changed();
  return true;
}

void AMapMirror::refreshAsync() { startRefresh(3); }

void AMapMirror::startRefresh(unsigned retries) {
  if (async_ != 0xffffffffu) stopAsyncGetall(async_);
  async_ = 0xffffffffu;
  pending_.clear();
  // Pages of the new listing are produced after every notice received so
  // far: those are in them.
  during_.clear();
  asyncError_.clear();
  message base;
  base.set(SYS_TO, source_);
  async_ = sendAsyncGetall(
      base,
      [this, retries](const message& row) {
        // An empty message, whose flattened length is 2, marks the end of the listing.
        if (row.max_length() > 2)
          pending_.push_back(row);
        else
          refreshDone(retries);
      },
      this, [this](const message& err) { asyncError_ = err; });
}

void AMapMirror::refreshDone(unsigned retries) {
  async_ = 0xffffffffu;
  // The lists move to locals and async_ is reset first, since startRefresh or an onChange_
  // callback may begin another refresh that uses these members.
  vector<message> got = static_cast<vector<message>&&>(pending_);
  vector<message> during = static_cast<vector<message>&&>(during_);
  pending_.clear();
  during_.clear();
  if (!asyncError_.empty()) {
    // rows_ already holds the notices; keep it.
    bool vanished = getErrno(asyncError_) == ERR_NOTFOUND;
    asyncError_.clear();
    if (vanished && retries > 0) startRefresh(retries - 1);
    return;
  }
  rows_.clear();
  // The order matters: notice rows go over the listed ones, so a removal announced meanwhile takes
  // out a row that an earlier page still contained.
  for (const message& r : got) applyRow(r);
  for (const message& r : during) applyRow(r);
  changed();
}

message AMapMirror::cmdUnknown(const message& req, unsigned cmd) {
  if (cmd != CMD_NOTIFY) return Handler::cmdUnknown(req, cmd);
  // Only the source's notices count.
  if (const vector<uint32_t>* from = req.find(SYS_FROM))
    if (!fromSource(*from)) return message();
  const vector<message>* list = req.find(STD_LIST);
  if (!list) {
    refreshAsync();
    return message();
  }
  for (const message& row : *list) {
    applyRow(row);
    // The row is stored unfiltered, removal flag included, because refreshDone sends it through
    // applyRow again.
    if (async_ != 0xffffffffu) during_.push_back(row);
  }
  changed();
  return message();
}

}  // namespace zl
