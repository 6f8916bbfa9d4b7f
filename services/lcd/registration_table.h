// The registration table of a wireless interface (from the interface
// menu's "Registration Table"): a button per station registered on it
// ([88, 1]), labelled with its MAC address, with a live graph of its
// signal (field 7, -82 to -32); read again every second, and a station
// missing from one reading is removed.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class LevelGraph;

class RegistrationTable : public ButtonScreen {
 public:
  RegistrationTable();
  ~RegistrationTable() override;

  void setInterface(uint32_t id) { interface_ = id; }
  void build() override;
  void init() override;
  void leave() override;
  void drawButton(Button& b) override;

 private:
  struct Station {
    uint32_t id;
    bool seen;
    LevelGraph* graph;
  };
  Station* station(uint32_t id);
  void refresh();
  void record(const zl::message& r);
  void removeStation(size_t index);
  void stop();

  uint32_t interface_ = 0;
  vector<Station> stations_;
  unsigned timer_ = 0;
  unsigned getall_ = 0xffffffffu;
};

}  // namespace lcd
