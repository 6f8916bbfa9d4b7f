// The log page (page 6): the logging service's recent echo lines ([3, 4]
// command 2) and those it notifies later, newest first, up to five.
#pragma once

#include <stdint.h>

#include "services/lcd/info_table.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class LogScreen : public ButtonScreen {
 public:
  LogScreen();
  ~LogScreen() override;

  void build() override;
  void init() override;
  void leave() override;
  // A line the logging service notified (local time, text).
  void addLogLine(uint32_t time, const string& text);
  // The reply of the echo lines request.
  void replied(const zl::message& reply);
  int entryCount() const { return int(entries_.size()); }

 private:
  struct Entry {
    uint32_t id;
    InfoTable* table;
  };
  void addEntry(uint32_t id, uint32_t time, const string& text);
  void fit();
  void paint();
  void repaintTick();
  vector<Entry> entries_;  // highest id first
  int total_ = 0;
  uint32_t highest_ = 1;
  unsigned post_ = 0xffffffffu;
  unsigned timer_ = 0;
  int keyColumn_ = 0;
};

}  // namespace lcd
