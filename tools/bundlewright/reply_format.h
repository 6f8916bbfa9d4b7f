// Turning outside replies into the support file's text lines.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace bw {

// Topic id -> name, from the logging service's topic table.
class TopicNames {
 public:
  // One topic object (u32 STD_ID, string STD_NAME); others are ignored.
  void add(const zl::message& topic);
  // The name of an id, null when unknown.
  const string* find(uint32_t id) const;

 private:
  vector<uint32_t> ids_;
  vector<string> names_;
};

// One memory-log entry as "%-20s %-20s %s" (at most 255 characters): the
// time (u32 1, UTC, "%b/%d/%Y %H:%M:%S"), the known topic names of u32[] 4
// joined with ",", the text (string 3, "???" when absent).
string formatLogLine(const zl::message& entry, const TopicNames& topics);

// Cookies seen while walking pages.
class CookieSet {
 public:
  CookieSet();
  // False when the cookie was seen before.
  bool insert(uint32_t cookie);

 private:
  vector<uint64_t> slots_;  // cookie + 1, 0 = empty
  unsigned used_ = 0;
};

// The port number of an interface's kernel name "eth<N>"; false otherwise.
bool ethPortNumber(const string& kernelName, unsigned& port);

}  // namespace bw
