// The main menu (page 1): the entries to the other pages, and, unless the
// panel is read-only, the PIN-guarded "Reboot" and "Reset Configuration".
#pragma once

#include "services/lcd/pin_guard.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class Dialog;

// The pages the menu opens, and the PIN request.
class MenuTargets {
 public:
  virtual ~MenuTargets() {}
  // The page of that number (2 to 6), null when the panel has none.
  virtual ScreenObject* page(unsigned number) = 0;
  // The support-file page (null without one).
  virtual ScreenObject* supportPage() = 0;
  virtual void requestPin(PinGuard* guard) = 0;
};

class MainMenu : public ButtonScreen, public PinGuard {
 public:
  MainMenu(MenuTargets* targets, bool readOnly, bool optionPackage);
  ~MainMenu() override;

  void build() override;
  void init() override;
  void collectLayers(vector<Canvas*>& layers, int transition, bool leaving) override;
  void onPinAccepted() override;

 private:
  void open(unsigned number, int transition);
  MenuTargets* targets_;
  bool readOnly_;
  bool option_;
  Dialog* reboot_ = nullptr;
  Dialog* reset_ = nullptr;
};

}  // namespace lcd
