// The support-file maker: the sources a section can hold, over one section
// writer and one bus looper that only carries the maker's requests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/string.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/message.h"
#include "tools/bundlewright/section_writer.h"

namespace bw {

// How long a program, or the console's hold on its output file, may take
// (60 s; BUNDLEWRIGHT_TIMEOUT_MS sets another value for tests).
unsigned sourceTimeoutMs();

class Maker {
 public:
  Maker(int fd, zl::Looper* looper);

  // --- sources (each appends to the open section) ---
  void section(const char* name) { w_.beginSection(name); }
  void heading(const char* text) { w_.appendLine(text); }
  void line(const string& text) { w_.appendLine(text.c_str(), text.size()); }
  void line(const char* text) { w_.appendLine(text); }
  void bytes(const void* data, size_t len) { w_.append(data, len); }
  // A console script's output, through the console service [48].
  void script(const char* text);
  // A file copied to its end ("" path or a file that does not open: nothing).
  void file(const char* fixedPath);
  // The rest of an open descriptor.
  void copyFd(int fd);
  // A program under the runtime root with fixed arguments (null-ended).
  void program(const char* fixedPath, const char* const* args);

  // --- sections with their own flows ---
  void profileSection();     // .profile
  void livetraceSection();   // .livetrace
  void oopsSection();        // oops
  void backtraceSection();   // backtrace
  void logSection();         // log
  void wirelessDump();       // wirelessdump
  void wirelessLog();        // wirelesslog
  void hwDebugSection();     // .hw_debug

  // Ends the last section. False when any write to the file failed.
  bool finish();
  bool initFailed() const { return w_.initFailed(); }
  SectionWriter& writer() { return w_; }
  zl::Looper* looper() { return looper_; }

 private:
  SectionWriter w_;
  zl::Looper* looper_;
};

// Runs every section in order.
void writeAllSections(Maker& m);

}  // namespace bw
