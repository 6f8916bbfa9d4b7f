// Disk targets: lines appended to the user file "<name>.0.txt", rotated by
// line count across "<name>.<i>.txt" (i < count), and read back into the
// action's memory buffer at start. Files are created with mode 0640. The
// lines of one pass of the loop go out in one write, before the loop sleeps
// (or at 64 KiB). Lines that cannot be written (a full disk) are counted,
// and one line "missed N messages while could not write log file" goes
// first once writing works.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/string_view.h"
#include "platform/qmsg/runner.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class Action;
class MemoryBuffer;

class DiskSet {
 public:
  enum : unsigned { LOAD_TICKS = 300, BLOCK = 4096, RETRY_TICKS = 200, SYNC_TICKS = 100, FLUSH_BYTES = 65536 };

  DiskSet(const string& name, const string& fileName);
  ~DiskSet();
  // The user file of index i; empty when the name is refused.
  string path(unsigned i) const;
  void write(const TopicList& topics, string_view text);
  // Opens file 0 and loads the files into the buffer (retried every 2 s
  // while file 0 cannot be opened).
  void tryStart();
  // Line count of the current file.
  uint32_t currentLines() const { return lines_; }

  string name;
  string fileName;
  uint32_t maxLines = 1000;
  bool stop = false;
  uint32_t fileCount = 2;
  MemoryBuffer* buffer = nullptr;
  unsigned refs = 0;

 private:
  // Loads one file in front of the buffer; the number of lines loaded.
  unsigned loadFile(unsigned index, uint32_t startTicks);
  bool loadLine(string_view line);
  // "<time> <topic names> <text>\n"
  static string diskLine(const TopicList& topics, string_view text);
  // Writes the gathered lines (also before the loop sleeps).
  void flush();
  void rotate();
  void sync();
  void closeFile();

  int fd_ = -1;
  uint32_t missed_ = 0;      // lines lost while file 0 could not be opened
  uint32_t unwritten_ = 0;   // lines lost to failed writes
  bool torn_ = false;        // the file ends inside a line
  string out_;               // lines not yet written, gathered in one pass
  unsigned flushHook_ = 0;
  uint32_t lines_ = 0;
  zl::Timer startTimer_;
  zl::Timer syncTimer_;
};

// The file set of the action (shared by every rule of that action), with one
// more reference; `buffer` is the action's memory buffer.
DiskSet* getDiskSet(const Action* a, MemoryBuffer* buffer);
void putDiskSet(DiskSet* d);

// "%b/%d/%Y %H:%M:%S" of the local time of `utc`.
string diskTime(uint32_t utc);

}  // namespace logsvc
