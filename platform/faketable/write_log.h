// faketable::WriteLog: the writes the fake tables took, and the requests of
// the rules with "log", for tests to compare.
//
// Each entry is {u32[] 1 path, u32 2 command, u32 3 object id (absent for a
// record), msg 4 the request without its routing fields and SYS_CMD
// (SYS_POLICY, SYS_IDENTITY 0xff0010 and SYS_USER stay), str 5 the rule's
// name (requests of rules only)}. With a file, each entry is also one line of
// JSON there, written before the reply leaves:
//   {"path":[20,5],"cmd":"addobj","id":3,"request":{"u32:SYS_POLICY":...}}
//   {"path":[48],"cmd":"0x1","rule":"installs","request":{...}}
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace faketable {

class WriteLog {
 public:
  enum : unsigned { MAX_ENTRIES = 100000 };  // kept in memory (oldest dropped)

  WriteLog() {}
  ~WriteLog();
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // Starts the file (emptied); false with *error when it cannot be made.
  bool open(const char* path, string* error);
  void add(const vector<unsigned>& path, unsigned cmd, unsigned id, bool hasId, const zl::message& request);
  void addRequest(const vector<unsigned>& path, unsigned cmd, const string& rule, const zl::message& request);
  const vector<zl::message>& entries() const { return entries_; }

  // The JSON line of an entry.
  static string line(const zl::message& entry);

 private:
  void push(zl::message e);

  int fd_ = -1;
  vector<zl::message> entries_;
};

}  // namespace faketable
