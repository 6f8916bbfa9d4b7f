/*
 * Keeps the pointer to the graphing process, so that tables and samplers can call it without
 * knowing its class, and formats the current time for their log lines.
 */
#include "services/graphing/process.h"

#include <time.h>

#include "services/graphing/clock.h"

namespace graphing {

namespace {

class NoProcess : public Process {
 public:
  void refreshClock() override {}
  void writeChangesToStore() override {}
  uint32_t pageRefresh() const override { return 300; }
  void samplersChanged() override {}
};

Process* installed = nullptr;

}  // namespace

Process& process() {
  static NoProcess none;
  return installed ? *installed : none;
}

void setProcess(Process* p) { installed = p; }

string timeText() {
  time_t now = time_t(wallNow());
  char buf[64];
  struct tm tm;
  // Local wall-clock seconds: no zone to apply.
  if (!gmtime_r(&now, &tm) || !asctime_r(&tm, buf)) return string();
  string s(buf);
  while (!s.empty() && (s[s.size() - 1] == '\n')) s.resize(s.size() - 1);
  return s;
}

}  // namespace graphing
