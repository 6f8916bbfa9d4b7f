/*
 * Builds a sorted list of distinct names from the source table afresh for each get-all, keeping no
 * copy of its own. A subscriber count decides when the source is listened to: the first subscriber
 * starts it, and the last one leaving, or the destructor, stops it.
 */
#include "services/brisconf/name_list.h"

#include <string.h>

#include <algorithm>

#include "platform/qmsg/keys.h"

namespace brisconf {

namespace {
const zl::string_id NAME_FIELD(12);

// Bytes compare as unsigned, and a prefix sorts first: "ab" before "abc".
bool byteLess(const string& a, const string& b) {
  size_t n = std::min(a.size(), b.size());
  int c = memcmp(a.c_str(), b.c_str(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}
}  // namespace

NameList::~NameList() {
  if (subscribers_) source_->unlisten(&NameList::onSource, this);
}

zl::message NameList::cmdGetAll(const zl::message&) {
  vector<string> names;
  for (const auto& e : source_->objects())
    if (const string* n = e.second.find(NAME_FIELD)) names.push_back(*n);
  std::sort(names.begin(), names.end(), byteLess);
  vector<zl::message> list;
  unsigned total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // Sorting has put equal names side by side, so checking the previous one is enough.
    if (i > 0 && names[i] == names[i - 1]) continue;
    zl::message o;
    o.set(STD_ID, uint32_t(list.size() + 1));
    o.set(STD_NAME, names[i]);
    // Counted before adding: the object that would pass the limit is left out and ends the page.
    total += o.max_length();
    if (total > PAGE_BYTES) break;
    list.push_back(o);
  }
  zl::message reply;
  reply.set(STD_LIST, list);
  return reply;
}

void NameList::subscriptionAdded(const zl::Subscription&) {
  if (subscribers_++ == 0) source_->listen(&NameList::onSource, this);
}

void NameList::subscriptionRemoved(const zl::Subscription&) {
  // Keeps an unmatched removal from wrapping the unsigned count.
  if (subscribers_ == 0) return;
  if (--subscribers_ == 0) source_->unlisten(&NameList::onSource, this);
}

void NameList::onSource(void* self) {
  zl::message n;
  n.set(SYS_CMD, CMD_NOTIFY);
  static_cast<NameList*>(self)->sendNotify(n);
}

}  // namespace brisconf
