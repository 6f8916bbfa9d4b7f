/*
 * Turns service replies into text and small values: a topic name table, a log line builder, a set
 * of numbers already seen and a parser for interface names. Topics have to be added before lines
 * are formatted, since formatLogLine looks each id up in the table it is given and drops those it
 * can't find. The set and the parser stand on their own.
 */
#include "tools/bundlewright/reply_format.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/qmsg/keys.h"

namespace bw {

void TopicNames::add(const zl::message& topic) {
  if (!topic.has(STD_ID)) return;
  uint32_t id = topic.get(STD_ID, 0u);
  // A known id gets its new name in place, so ids_ and names_ stay parallel and free of
  // duplicates.
  for (unsigned i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id) {
      names_[i] = topic.get(STD_NAME);
      return;
    }
  ids_.push_back(id);
  names_.push_back(topic.get(STD_NAME));
}

const string* TopicNames::find(uint32_t id) const {
  for (unsigned i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id) return &names_[i];
  return nullptr;
}

string formatLogLine(const zl::message& entry, const TopicNames& topics) {
  time_t t = time_t(entry.get(zl::u32_id(1), 0u));
  struct tm tm;
  char when[64] = "";
  if (gmtime_r(&t, &tm)) strftime(when, sizeof when, "%b/%d/%Y %H:%M:%S", &tm);
  string names;
  if (const vector<uint32_t>* ids = entry.find(zl::u32_array_id(4))) {
    for (uint32_t id : *ids) {
      const string* n = topics.find(id);
      if (!n) continue;
      if (!names.empty()) names += ',';
      names += *n;
    }
  }
  const string* text = entry.find(zl::string_id(3));
  char out[256];
  snprintf(out, sizeof out, "%-20s %-20s %s", when, names.c_str(), text ? text->c_str() : "???");
  return string(out);
}

CookieSet::CookieSet() { slots_.resize(1024, 0); }

bool CookieSet::insert(uint32_t cookie) {
  // Growing at half full keeps empty slots, which end the probe loop below: 512 cookies fit 1024
  // slots, the next insert doubles them.
  if ((used_ + 1) * 2 > slots_.size()) {
    vector<uint64_t> old = slots_;
    slots_.clear();
    slots_.resize(old.size() * 2, 0);
    used_ = 0;
    for (uint64_t v : old)
      if (v) insert(uint32_t(v - 1));
  }
  size_t mask = slots_.size() - 1;
  size_t i = (cookie * 2654435761u) & mask;
  for (;;) {
    if (slots_[i] == 0) {
      slots_[i] = uint64_t(cookie) + 1;
      ++used_;
      return true;
    }
    if (slots_[i] == uint64_t(cookie) + 1) return false;
    i = (i + 1) & mask;
  }
}

bool ethPortNumber(const string& kernelName, unsigned& port) {
  const char* s = kernelName.c_str();
  if (strncmp(s, "eth", 3) != 0) return false;
  // "%d" takes a sign and leading blanks; digits only here.
  const char* p = s + 3;
  if (*p < '0' || *p > '9') return false;
  // Stopping once v reaches 100000000 keeps it at 999999999 or less, which fits 32 bits.
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9' && v < 100000000) v = v * 10 + unsigned(*p++ - '0');
  port = unsigned(v);
  return true;
}

}  // namespace bw
