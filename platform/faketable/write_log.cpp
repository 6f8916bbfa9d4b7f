/*
 * Turns each recorded write or rule request into an entry message, keeps the newest entries in
 * memory and, while a file is open, appends each one there as a line of JSON. Both ways of adding
 * build the entry under numbered fields and end in push, which writes the line before it stores
 * the entry. With no file open, or after a failed open, only the memory copy is kept.
 */
#include "platform/faketable/write_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/faketable/fields.h"
#include "platform/faketable/json.h"
#include "platform/faketable/rules.h"
#include "platform/qmsg/keys.h"

namespace faketable {

namespace {

// Null for any other code makes line fall back to the number in hex, so 1 prints as "0x1".
const char* commandText(unsigned cmd) {
  switch (cmd) {
    case 0xfe000e: return "set";
    case 0xfe000f: return "reset";
    case 0xfe0003: return "setobj";
    case 0xfe0005: return "addobj";
    case 0xfe0006: return "removeobj";
    case 0xfe0007: return "moveobj";
  }
  return nullptr;
}

}  // namespace

WriteLog::~WriteLog() {
  if (fd_ >= 0) close(fd_);
}

bool WriteLog::open(const char* path, string* error) {
  if (fd_ >= 0) close(fd_);
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = string(path) + ": " + strerror(errno);
    return false;
  }
  return true;
}

void WriteLog::add(const vector<unsigned>& path, unsigned cmd, unsigned id, bool hasId, const zl::message& request) {
  zl::message e;
  e.set(zl::u32_array_id(1), path);
  e.set(zl::u32_id(2), cmd);
  // Leaving the field out, rather than storing 0, keeps a write to object 0 distinct from one that
  // names no object.
  if (hasId) e.set(zl::u32_id(3), id);
  zl::message copy = recordedCopy(request);
  copy.remove(SYS_CMD);
  e.set(zl::message_id(4), copy);
  push(static_cast<zl::message&&>(e));
}

void WriteLog::addRequest(const vector<unsigned>& path, unsigned cmd, const string& rule, const zl::message& request) {
  zl::message e;
  e.set(zl::u32_array_id(1), path);
  e.set(zl::u32_id(2), cmd);
  zl::message copy = recordedCopy(request);
  copy.remove(SYS_CMD);
  e.set(zl::message_id(4), copy);
  e.set(zl::string_id(5), rule);
  push(static_cast<zl::message&&>(e));
}

void WriteLog::push(zl::message e) {
  if (fd_ >= 0) {
    // The text has to be built before e is moved into entries_ below.
    string l = line(e) + "\n";
    // One write per line with O_APPEND: a reader sees whole lines.
    ssize_t n = write(fd_, l.data(), l.size());
    // A failed or short write is only reported on stderr; the entry is still kept in memory.
    if (n != ssize_t(l.size())) fprintf(stderr, "faketable: write log: %s\n", n < 0 ? strerror(errno) : "short write");
  }
  if (entries_.size() >= MAX_ENTRIES) entries_.erase(entries_.begin());
  entries_.push_back(static_cast<zl::message&&>(e));
}

string WriteLog::line(const zl::message& e) {
  string out = "{\"path\":[";
  vector<unsigned> path = e.get(zl::u32_array_id(1));
  // Room enough for the longest piece put here, ,"id":4294967295 with 16 characters and its
  // terminator.
  char b[32];
  for (unsigned i = 0; i < path.size(); ++i) {
    snprintf(b, sizeof b, i ? ",%u" : "%u", path[i]);
    out += b;
  }
  out += "],\"cmd\":";
  unsigned cmd = e.get(zl::u32_id(2), 0u);
  if (const char* name = commandText(cmd)) {
    out += "\"";
    out += name;
    out += "\"";
  } else {
    snprintf(b, sizeof b, "\"0x%x\"", cmd);
    out += b;
  }
  if (const uint32_t* id = e.find(zl::u32_id(3))) {
    snprintf(b, sizeof b, ",\"id\":%u", *id);
    out += b;
  }
  if (const string* rule = e.find(zl::string_id(5))) {
    out += ",\"rule\":";
    out += jsonQuote(*rule);
  }
  out += ",\"request\":";
  out += messageToJson(e.get(zl::message_id(4)));
  out += "}";
  return out;
}

}  // namespace faketable
