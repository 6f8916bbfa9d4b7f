// Controller: handler 1 of the panel, the holder of the settings record
// (LcdConfig), the display and touch devices, the page stack and its
// transitions, the redraw and backlight timers, and the panel's start and
// stop.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "platform/qbox/aholder.h"
#include "services/lcd/lcd_config.h"
#include "services/lcd/main_menu.h"
#include "services/lcd/screen.h"
#include "services/lcd/screen_object.h"
#include "services/lcd/touch.h"

namespace lcd {

class CalibrationScreen;
class EnterNumber;
class InterfaceInfo;
class PasswordWarning;
class Pages;
class SlideTable;

class Controller : public AHolder, public Panel, public TouchOwner, public MenuTargets {
 public:
  explicit Controller(InterfaceInfo* interfaces);
  ~Controller() override;

  // Loads the record, opens the display and starts (or stops) the panel.
  void start();
  // The bus shutdown: the logo on the display.
  void shutdown();

  LcdConfig* cfg() const { return static_cast<LcdConfig*>(object()); }
  // Shows interface `id` on the single-interface page (handler 3's
  // command 1), while the panel is on.
  void showInterface(uint32_t id);

  // --- AHolder ---
  Object* createObject() override;
  zl::message check(Object* before, Object* now) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

  // --- Panel ---
  void pushScreen(ScreenObject* page, int transition) override;
  void popScreen(int transition) override;
  void setRefresh(unsigned period) override;
  void enableTouch() override;
  void disableTouch(bool release) override;
  int redraw() override;
  TouchScreen& touch() override { return touch_; }
  bool readOnly() const override { return cfg()->readOnly; }
  void startTransition(Canvas* leaving, Canvas* entering, int transition) override;
  void dropPinScreen() override;
  void setTransitionTarget(int target) override { target_ = target; }
  unsigned post(zl::message msg, unsigned timeoutMs, function<void(const zl::message&)> cb) override;
  void cancelPost(unsigned id) override { zl::Handler::cancelPost(id); }
  void setFrameBackground(Color c) override { screen_.setBackground(c); }

  // --- TouchOwner ---
  TouchTarget* touchTarget() override;
  bool backlightIsOn() override { return screen_.on(); }
  bool panelOn() override { return !cfg()->disabled; }
  bool flipped() override { return cfg()->flip; }
  void backlightOn() override;
  void restartBacklightTimer() override;
  void stopBacklightTimer() override;

  // --- MenuTargets ---
  ScreenObject* page(unsigned number) override;
  ScreenObject* supportPage() override { return support_; }
  void requestPin(PinGuard* guard) override;

  // --- for tests and the other handlers ---
  const vector<ScreenObject*>& stack() const { return stack_; }
  void showScreen(unsigned n);
  void switchToScreen(unsigned n);
  void recalibrate();
  void backlightOff();
  Screen& screen() { return screen_; }
  void setSlides(SlideTable* s) { slides_ = s; }
  // The all-interfaces pages (page 7 shows them).
  void setPageStore(Pages* p) { pageStore_ = p; }

 private:
  void activate(ScreenObject* page, ScreenObject* previous);
  void clearScreens();
  void redrawTick();
  void transitionStep();
  void endTransition();
  void startPanel();
  void stopPanel(bool keepInterfaces);
  void waitForInterfaces();
  void destroyPage(unsigned n);
  void pinEntered(EnterNumber& e);
  unsigned pageNumber(const ScreenObject* p) const;
  zl::message commandScreenshot(const zl::message& req);

  InterfaceInfo* ifaces_;
  SlideTable* slides_ = nullptr;
  Pages* pageStore_ = nullptr;
  ScreenObject* support_ = nullptr;  // with the optional package
  Screen screen_;
  TouchScreen touch_;
  bool present_ = true;
  vector<ScreenObject*> stack_;
  ScreenObject* pages_[9] = {};
  CalibrationScreen* calibration_ = nullptr;
  EnterNumber* pin_ = nullptr;
  PinGuard* guard_ = nullptr;

  unsigned period_ = 0;
  unsigned redrawTimer_ = 0;
  unsigned backlightTimer_ = 0;
  unsigned waitTimer_ = 0;
  unsigned waitRounds_ = 0;
  unsigned transitionTimer_ = 0;

  int transition_ = 0;
  vector<Canvas*> leaving_, entering_;
  int target_ = 0;
  unsigned restorePeriod_ = 0;
  bool started_ = false;
  bool subscribedLog_ = false;
  // The security check of this start: its user listing and the warning.
  unsigned usersGetall_ = 0xffffffffu;
  PasswordWarning* warning_ = nullptr;
  void securityCheck(const zl::message& user);
};

}  // namespace lcd
