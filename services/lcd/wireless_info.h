// The wireless information page (page 8): the SSID of the default wireless
// interface and, for a WPA2 profile, its key. The key shows as "********"
// until the PIN is entered on this page (a tap on the table asks for it),
// and always in read-only mode; a tap elsewhere closes the page.
#pragma once

#include <stdint.h>

#include "services/lcd/info_table.h"
#include "services/lcd/main_menu.h"
#include "services/lcd/pin_guard.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class InterfaceEntry;
class InterfaceInfo;

class WirelessInfo : public ButtonScreen, public PinGuard {
 public:
  WirelessInfo(InterfaceInfo* interfaces, MenuTargets* targets, bool readOnly);
  ~WirelessInfo() override;

  void build() override;
  void init() override;
  void leave() override;
  void drawButton(Button&) override {}
  void drawButtonPressed(Button&) override {}
  void onPinAccepted() override;

  void profile(const zl::message& p);
  InterfaceEntry* watched() const { return watched_; }
  bool keyShown() const { return revealed_; }

 private:
  void watch(InterfaceEntry* e);
  void interfaceChanged(InterfaceEntry* e);
  void setRows();
  void paint();
  void repaintTick();

  InterfaceInfo* ifaces_;
  MenuTargets* targets_;
  bool readOnly_;
  InfoTable* table_ = nullptr;
  InterfaceEntry* watched_ = nullptr;
  zl::message profile_;  // the watched interface's security profile
  bool revealed_ = false;
  bool listening_ = false;
  unsigned profileToken_ = 0;
  unsigned changeToken_ = 0;
  unsigned timer_ = 0;
};

}  // namespace lcd
