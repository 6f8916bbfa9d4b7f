/*
 * Keeps device records of another handler in a local map and reports changes through callbacks.
 * Notices come in through cmdUnknown, single fetches through updateAsync and listings through
 * refreshAsync; all three end in apply, which filters, merges and calls back, or passes a removal
 * to drop. posts_ and getall_ name the work still running, so that cleanup and the destructor can
 * stop it.
 */
#include "platform/qmsg/devmirror.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"

namespace zl {

namespace {

const u32_id kIndex(DeviceMirror::FIELD_INDEX);

// The mark is looked for as a number and, under the same key number, as a bool; either form
// counts.
bool isRemoved(const message& dev) {
  if (dev.get(STD_REMOVED, 0u) != 0) return true;
  return dev.get(bool_id(STD_REMOVED.num), false);
}

}  // namespace

DeviceMirror::DeviceMirror() : source_({20, 0}) {}
DeviceMirror::DeviceMirror(const vector<unsigned>& source) : source_(source) {}

DeviceMirror::~DeviceMirror() {
  // The pending callbacks hold this, so they must be stopped before the object is gone.
  for (const Post& p : posts_) cancelPost(p.id);
  if (getall_ != 0xffffffffu) stopAsyncGetall(getall_);
}

bool DeviceMirror::fromSource(const vector<unsigned>& from) const {
  // [s, 0] without a handler 0 is the looper of s, which signs as [s].
  size_t n = source_.size();
  if (n == 2 && source_[1] == 0 && from.size() == 1) n = 1;
  if (from.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (from[i] != source_[i]) return false;
  return true;
}

void DeviceMirror::subscribe() {
  if (subscribed_) return;
  Handler::subscribe(source_, CODE_STATE);
  Handler::subscribe(source_, CODE_RENAME);
  subscribed_ = true;
}

void DeviceMirror::cleanup() {
  if (subscribed_) {
    Handler::unsubscribe(source_, CODE_STATE);
    Handler::unsubscribe(source_, CODE_RENAME);
  }
  subscribed_ = false;
  for (const Post& p : posts_) cancelPost(p.id);
  posts_.clear();
  if (getall_ != 0xffffffffu) stopAsyncGetall(getall_);
  getall_ = 0xffffffffu;
  devices_.clear();
}

void DeviceMirror::updateAsync(unsigned devid) {
  message req;
  req.set(SYS_TO, source_);
  req.set(SYS_CMD, uint32_t(CMD_GETOBJ));
  req.set(STD_ID, uint32_t(devid));
  // The post id is known only once postMessage returns (the callback never
  // runs inside it), so the callback finds its entry by a number of its own.
  unsigned seq = nextSeq_++;
  unsigned id = postMessage(req, 6000, [this, seq](const message& reply) {
    // The entry goes first, also for an error reply, so that pending() stops counting this fetch.
    for (size_t i = 0; i < posts_.size(); ++i)
      if (posts_[i].seq == seq) {
        posts_.erase(posts_.begin() + i);
        break;
      }
    if (isError(reply)) return;
    message dev = reply;
    cleanSys(dev);
    apply(dev);
  });
  posts_.push_back(Post{seq, id});
}

void DeviceMirror::refreshAsync() {
  // getall_ holds one listing id, so a running listing is stopped before a new one starts.
  if (getall_ != 0xffffffffu) stopAsyncGetall(getall_);
  message base;
  base.set(SYS_TO, source_);
  getall_ = sendAsyncGetall(
      base,
      [this](const message& row) {
        // A row with a max_length() of 2 or less is not applied as a device: it ends the listing
        // and clears the id.
        if (row.max_length() > 2)
          apply(row);
        else
          getall_ = 0xffffffffu;
      },
      this);
}

void DeviceMirror::drop(unsigned devid) {
  auto it = devices_.find(devid);
  if (it == devices_.end()) return;
  bool hadIndex = it->second.get(kIndex, 0u) != 0;
  message last = it->second;
  devices_.erase(it);
  if (hadIndex && onInterface_) onInterface_(devid, 0, last);
}

void DeviceMirror::apply(const message& dev) {
  if (!dev.has(STD_ID)) return;
  unsigned devid = dev.get(STD_ID, 0u);
  if (isRemoved(dev)) {
    drop(devid);
    return;
  }
  if (filter_ && !filter_(dev)) {
    devices_.erase(devid);
    return;
  }
  auto it = devices_.find(devid);
  // Read before the merge, which may overwrite the index.
  unsigned oldIndex = it == devices_.end() ? 0 : it->second.get(kIndex, 0u);
  message& stored = devices_[devid];
  // A notice may carry only some fields: they replace the stored ones.
  stored.merge(dev);
  // The callbacks get a copy, since one that calls cleanup() would erase the record that stored
  // refers to.
  message copy = stored;
  // A notice without the index keeps the stored one, say 7, so no interface call follows.
  unsigned newIndex = copy.get(kIndex, 0u);
  if (onDevice_) onDevice_(copy);
  if (newIndex != oldIndex && onInterface_) onInterface_(devid, newIndex, copy);
}

unsigned DeviceMirror::devid2ifindex(unsigned devid) const {
  auto it = devices_.find(devid);
  return it == devices_.end() ? 0 : it->second.get(kIndex, 0u);
}

unsigned DeviceMirror::ifindex2devid(unsigned ifindex) const {
  // 0 means no index; without this test a device lacking one would match.
  if (ifindex == 0) return NO_DEVICE;
  for (auto& it : devices_)
    if (it.second.get(kIndex, 0u) == ifindex) return it.first;
  return NO_DEVICE;
}

// The pointer leads into the map; a later apply or cleanup can change or erase the record.
const message* DeviceMirror::devid2msg(unsigned devid) const {
  auto it = devices_.find(devid);
  return it == devices_.end() ? nullptr : &it->second;
}

message DeviceMirror::cmdUnknown(const message& req, unsigned cmd) {
  if (cmd != CODE_STATE && cmd != CODE_RENAME) return Handler::cmdUnknown(req, cmd);
  if (const vector<uint32_t>* from = req.find(SYS_FROM))
    if (!fromSource(*from)) return message();
  message dev = req;
  cleanSys(dev);
  apply(dev);
  return message();
}

}  // namespace zl
