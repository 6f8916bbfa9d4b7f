// The wireless information page (page 8): the SSID of the default wireless
// interface and, for a WPA2 profile, its key. The key shows as "********"
// until the PIN is entered on this page (a tap on the table asks for it),
// and always in read-only mode; a tap elsewhere closes the page.
#pragma once

#include <stdint.h>

#include "services/lcd/pin_info_screen.h"

namespace lcd {

class InterfaceEntry;
class InterfaceInfo;

class WirelessInfo : public PinInfoScreen {
 public:
  WirelessInfo(InterfaceInfo* interfaces, MenuTargets* targets, bool readOnly);
  ~WirelessInfo() override;

  void build() override;
  void init() override;
  void leave() override;
  void drawButton(Button&) override {}
  void drawButtonPressed(Button&) override {}

  void profile(const zl::message& p);
  InterfaceEntry* watched() const { return watched_; }
  bool keyShown() const { return revealed_; }

 private:
  void watch(InterfaceEntry* e);
  void interfaceChanged(InterfaceEntry* e);
  void setRows() override;
  void paint() override;

  InterfaceEntry* watched_ = nullptr;
};

}  // namespace lcd
