// PinInfoScreen: what the two information screens (the interface
// information screen and the wireless information page) share. Both show
// an InfoTable whose key rows read "********" until the PIN is entered on
// the screen (a tap on the table asks for it), repaint every 100 ms while
// shown, and keep the security profile of the interface they show.
#pragma once

#include "services/lcd/info_table.h"
#include "services/lcd/main_menu.h"
#include "services/lcd/pin_guard.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class InterfaceInfo;

class PinInfoScreen : public ButtonScreen, public PinGuard {
 public:
  void onPinAccepted() override;

 protected:
  PinInfoScreen(uint32_t id, InterfaceInfo* interfaces, MenuTargets* targets, bool readOnly);
  ~PinInfoScreen() override;

  virtual void setRows() = 0;
  virtual void paint() = 0;

  // Paints now and again every 100 ms until stopRepaint().
  void repaintTick();
  void stopRepaint();
  // The tap area that asks for the PIN: made when `askable` and missing;
  // null when there is none.
  Button* revealButton(bool askable);
  // The key in string field `field` of the profile, or "********" unless
  // shown (after the PIN, never in read-only mode).
  string keyText(uint32_t field) const;

  InterfaceInfo* ifaces_;
  MenuTargets* targets_;
  bool readOnly_;
  InfoTable* table_ = nullptr;
  zl::message profile_;  // the shown interface's security profile
  bool revealed_ = false;
  bool listening_ = false;
  unsigned changeToken_ = 0;
  unsigned profileToken_ = 0;

 private:
  unsigned timer_ = 0;
};

}  // namespace lcd
