// What the tables and samplers need from the graphing process: the global
// clock refresh, the store flush, the page refresh setting, the leave delay
// and the process's text time. The process (service.cpp) installs itself.
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace graphing {

class Process {
 public:
  virtual ~Process() {}
  // Refreshes the stored clock stamp (at every sampler update).
  virtual void refreshClock() = 0;
  // Writes the queued records of the data handlers.
  virtual void writeChangesToStore() = 0;
  // Refresh interval of the pages (seconds).
  virtual uint32_t pageRefresh() const = 0;
  // A sampler started or stopped.
  virtual void samplersChanged() = 0;
};

// The installed process; a stand-in that does nothing when none is.
Process& process();
void setProcess(Process* p);

// Local time as ctime text without its newline.
string timeText();

// Milliseconds a request to another service waits for its reply.
const unsigned REQUEST_TIMEOUT_MS = 60000;

}  // namespace graphing
