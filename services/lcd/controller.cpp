/*
 * Runs the panel over a stack of pages whose top one is drawn, gets the touch input and sets the
 * redraw period. start() opens the display and startPanel() creates the pages; once the interfaces
 * have loaded, the first pushScreen() opens the touch device and activates the bottom page. Later
 * pushes and pops go through activate(), which can slide canvases in with transitionStep() while
 * redrawTick() draws them. The timer members hold 0 when nothing is armed. The stack holds bare
 * pointers, so stopPanel() empties it before it deletes pages.
 */
#include "services/lcd/controller.h"

#include <errno.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/packages.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/runner.h"
#include "services/lcd/all_interfaces.h"
#include "services/lcd/bitmap.h"
#include "services/lcd/calibration.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/frame.h"
#include "services/lcd/interface_info.h"
#include "services/lcd/keypad.h"
#include "services/lcd/log_screen.h"
#include "services/lcd/interface_list.h"
#include "services/lcd/single_interface.h"
#include "services/lcd/slideshow.h"
#include "services/lcd/support_file.h"
#include "services/lcd/wireless_info.h"
#include "services/lcd/password_warning.h"
#include "services/lcd/slide_table.h"

namespace lcd {

using K = LcdConfigKeys;

namespace {

zl::ThinRunner& runner() { return *zl::getRunner(); }

// True only when the sender address is the single element 3; a longer address that merely starts
// or ends with 3 does not match.
bool fromLog(const zl::message& req) {
  const vector<uint32_t>* from = req.find(SYS_FROM);
  return from && from->size() == 1 && (*from)[0] == 3;
}

}  // namespace

Controller::Controller(InterfaceInfo* interfaces)
    : AHolder("/zelu/store/glintpad"), ifaces_(interfaces), touch_(this) {
  ifaces_->setShowInterface([this](uint32_t id) { showInterface(id); });
}

void Controller::showInterface(uint32_t id) {
  // A request is dropped silently while the panel is off or absent, or when the interface is shown
  // already. An unknown interface, or a missing page 3, is logged instead.
  if (!cfg() || !present_ || cfg()->disabled || id == cfg()->interface) return;
  SingleInterface* single = static_cast<SingleInterface*>(pages_[3]);
  InterfaceEntry* e = ifaces_->entry(id);
  if (!single || !e || !e->known) {
    cout << "SingleInterface: cannot change to interface: " << id << endl;
    return;
  }
  cout << "SingleInterface: Changing interface to: " << id << endl;
  single->setInterface(e);
  single->redrawGraphs();
}

// The stack goes first because clearScreens() calls leave() on its pages, which must still exist.
// ifaces_, slides_ and pageStore_ are borrowed and are not deleted here.
Controller::~Controller() {
  clearScreens();
  for (ScreenObject*& p : pages_) {
    delete p;
    p = nullptr;
  }
  delete calibration_;
  delete support_;
  delete pin_;
  delete warning_;
}

Object* Controller::createObject() { return new LcdConfig; }

// --- start and stop ---------------------------------------------------------

void Controller::start() {
  // init() loads the record, so it has to run before the first use of cfg().
  init();
  ColorScheme::get().set(cfg()->scheme);
  screen_.setOnFlag(!cfg()->disabled);
  present_ = Screen::present();
  bool usable = present_;
  if (present_ && !screen_.open()) usable = false;
  if (!present_) {
    cfg()->present = false;
    changed();
  }
  if (!usable) {
    // With present_ false, settings changes and commands are answered with "no lcd", and
    // shutdown() returns without drawing.
    present_ = false;
    cfg()->present = false;
    looper()->setupLeave(100);
    return;
  }
  cfg()->present = true;
  screen_.setBackground(color(kBackground));
  screen_.setFlip(cfg()->flip);
  screen_.setBacklight(!cfg()->disabled);
  screen_.sendArea();
  if (!screen_.allocate()) {
    looper()->setupLeave(100);
    return;
  }
  if (slides_) {
    slides_->init();
    slides_->ensureDefaults();
  }
  // Nothing has been built at this point, so for a disabled panel stopPanel() deletes null
  // pointers and finds an empty stack. It still turns touch off and leaves the state that a later
  // startPanel() expects.
  if (cfg()->disabled)
    stopPanel(true);
  else
    startPanel();
}

void Controller::startPanel() {
  // Makes the next pushScreen() take its first-push path, which opens the touch device, loads the
  // calibration and turns the backlight on.
  started_ = false;
  looper()->setupLeave(0);
  delete pin_;
  pin_ = new EnterNumber(4, [this](EnterNumber& e) { pinEntered(e); }, "ENTER PIN CODE");
  pin_->setMasked(cfg()->hidePin);
  bool option = zl::hasOptionPackage();
  if (option && !support_) support_ = new SupportFile;
  // Pages are created only where the slot is null, because stopPanel(true) keeps pages 3 and 7,
  // and page 5 survives both kinds of stop.
  if (!pages_[1]) pages_[1] = new MainMenu(this, cfg()->readOnly, option);
  if (!pages_[3]) {
    SingleInterface* single = new SingleInterface(ifaces_, cfg(), [this]() { changed(true); });
    pages_[3] = single;
    if (pageStore_) {
      pages_[7] = new AllInterfaces(pageStore_, ifaces_, single);
      single->setAllInterfaces(static_cast<AllInterfaces*>(pages_[7]));
    }
  }
  if (!pages_[2]) pages_[2] = new InterfaceList(ifaces_, this);
  if (!pages_[4]) pages_[4] = new StatSlideshow(ifaces_, cfg());
  if (!pages_[8]) pages_[8] = new WirelessInfo(ifaces_, this, cfg()->readOnly);
  if (!pages_[5] && slides_) pages_[5] = new Slideshow(slides_, ifaces_);
  if (!pages_[6]) {
    // The log page is built here and not on its first opening, since cmdUnknown() hands it log
    // lines as soon as the pointer is set, whether or not it was ever shown.
    pages_[6] = new LogScreen;
    pages_[6]->setPanel(this);
    pages_[6]->build();
    pages_[6]->setBuilt();
  }
  ifaces_->clearLoaded();
  ifaces_->watchNetwork();
  ifaces_->loadInterfaces();
  waitRounds_ = 0;
  waitForInterfaces();
}

// Polls until the interfaces are loaded, then opens the first pages. A timer tick is 10 ms, so 100
// ticks make one round per second, and waitRounds_ is roughly the number of seconds waited.
// Removing the old timer first keeps a single poll running if this is called again.
void Controller::waitForInterfaces() {
  runner().removeTimer(waitTimer_);
  waitTimer_ = 0;
  if (!ifaces_->loaded()) {
    ++waitRounds_;
    waitTimer_ = runner().addTimer(100, [this]() {
      waitTimer_ = 0;
      waitForInterfaces();
    });
    return;
  }
  cout << "Controller: waiting for interfaces done in " << waitRounds_ << endl;
  // The main menu always goes to the bottom of the stack, so that leaving the start page leads
  // back to it. Start page 1 is the menu itself, so nothing more is pushed and the user listing
  // for the password check runs instead.
  pushScreen(pages_[1], 0);
  if (cfg()->startPage == 1) {
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{13, 1});
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    usersGetall_ = zl::sendAsyncGetall(
        req,
        [this](const zl::message& user) {
          // An empty message ends the listing; the id is reset so that stopPanel() does not stop a
          // listing that is already over.
          if (user.empty()) {
            usersGetall_ = 0xffffffffu;
            return;
          }
          securityCheck(user);
        },
        this);
  } else {
    switchToScreen(cfg()->startPage);
  }
  redraw();
  subscribe(vector<unsigned>{3}, 3);
  subscribedLog_ = true;
  enableTouch();
}

// Called for each listed user. warning_ stays set until stopPanel(), so a second match adds no
// second page and the warning comes up at most once per start.
void Controller::securityCheck(const zl::message& user) {
  if (warning_ || !adminWithoutPassword(user)) return;
  cout << "SecurityCheck: admin has no password" << endl;
  warning_ = new PasswordWarning(ifaces_, looper());
  if (stack_.empty() || stack_.back() != calibration_) {
    pushScreen(warning_, 0);
    return;
  }
  // Under the calibration page: it shows when calibration ends.
  warning_->setPanel(this);
  warning_->build();
  warning_->setBuilt();
  // Inserting just below the top leaves calibration active and undisturbed. A stack of menu,
  // calibration becomes menu, warning, calibration, and popping calibration then activates the
  // warning.
  stack_.insert(stack_.end() - 1, warning_);
}

void Controller::destroyPage(unsigned n) {
  if (n < 9) {
    delete pages_[n];
    pages_[n] = nullptr;
  }
}

void Controller::stopPanel(bool keepInterfaces) {
  disableTouch(false);
  if (screen_.on()) {
    stopBacklightTimer();
    backlightOff();
  }
  if (subscribedLog_) unsubscribe(vector<unsigned>{3}, 3);
  subscribedLog_ = false;
  // Has to come before the deletions below: it calls leave() on the stacked pages and drops the
  // canvas pointers of a running transition, which would otherwise dangle.
  clearScreens();
  runner().removeTimer(waitTimer_);
  waitTimer_ = 0;
  runner().removeTimer(redrawTimer_);
  redrawTimer_ = 0;
  endTransition();
  destroyPage(1);
  delete support_;
  support_ = nullptr;
  destroyPage(4);
  destroyPage(2);
  delete pin_;
  pin_ = nullptr;
  if (usersGetall_ != 0xffffffffu) zl::stopAsyncGetall(usersGetall_);
  usersGetall_ = 0xffffffffu;
  delete warning_;
  warning_ = nullptr;
  destroyPage(6);
  destroyPage(8);
  // A full stop also drops the interface pages and the interface data. With keepInterfaces they
  // survive, and a following startPanel() reuses pages 3 and 7.
  if (!keepInterfaces) {
    destroyPage(3);
    destroyPage(7);
    ifaces_->unwatchNetwork();
    ifaces_->stopLoading();
    ifaces_->stopStatistics();
    ifaces_->resetAll();
  }
  started_ = false;
  looper()->setupLeave(100);
}

void Controller::shutdown() {
  cout << "System shutting down" << endl;
  if (!present_) return;
  disableTouch(false);
  // A pending redraw would draw the page stack over the logo, so it is cancelled before the logo
  // is composed.
  runner().removeTimer(redrawTimer_);
  redrawTimer_ = 0;
  screen_.setFlip(false);
  Logo logo;
  if (screen_.hasFrame() && loadLogo(zl::rootPath("/flash/boot/logo.bmp").c_str(), logo)) {
    composeLogo(screen_.frame(), logo, screen_.background());
    screen_.draw();
  } else {
    screen_.showDriverLogo();
  }
  if (!screen_.on()) screen_.setBacklight(true);
}

// --- settings -----------------------------------------------------------------

zl::message Controller::check(Object* beforeObj, Object* nowObj) {
  // Without an earlier record there is nothing to compare, so the settings are accepted and no
  // device is touched. An empty message means acceptance throughout this method.
  if (!beforeObj) return zl::message();
  if (!present_) return zl::failedMsg("no lcd");
  const LcdConfig* before = static_cast<const LcdConfig*>(beforeObj);
  LcdConfig* now = static_cast<LcdConfig*>(nowObj);
  // Every refusal is decided before anything is changed, so that a refused
  // change leaves the device and the store as they were.
  zl::message refusal = settingsRefusal(*before, *now, ifaces_->hasWirelessInterface());
  if (!refusal.empty()) return refusal;

  if (now->touch != before->touch) {
    if (now->touch)
      enableTouch();
    else
      disableTouch(!now->disabled);
  }
  if (now->flip != before->flip) {
    // The pen is released before the orientation changes, so a press begun in the old orientation
    // does not carry on in the new one. enableTouch() turns input back on only if the touch
    // setting allows it.
    disableTouch(true);
    screen_.setFlip(now->flip);
    enableTouch();
    redraw();
  }
  if (now->disabled != before->disabled) {
    if (!now->disabled) {
      cout << "Controller: lcd enabled!" << endl;
      startPanel();
    } else {
      cout << "Controller: lcd disabled!" << endl;
      stopPanel(false);
    }
  }
  if (now->backlightTimer != before->backlightTimer) {
    cout << "Controller: new backlight timer: " << now->backlightTimer << endl;
    stopBacklightTimer();
    // A lit panel gets a fresh countdown, or none if the new value is 0. A dark panel is lit when
    // the value becomes 0; with a non-zero value it stays dark and only the timer is armed.
    if (screen_.on() || now->backlightTimer != 0)
      restartBacklightTimer();
    else
      backlightOn();
  }
  if (now->hidePin != before->hidePin && pin_) pin_->setMasked(now->hidePin);
  // The main menu and the wireless page take the read-only flag in their constructors, so they
  // must be created anew. The interface pages can stay.
  if (now->readOnly != before->readOnly && !now->disabled) {
    cout << "Controller: read-only-mode changed to: " << now->readOnly << endl;
    stopPanel(true);
    startPanel();
  }
  if (now->scheme != before->scheme) {
    // The palette changes before the restart, so that the pages created by startPanel() already
    // read the new colours.
    ColorScheme::get().set(now->scheme);
    screen_.setBackground(color(kBackground));
    if (!now->disabled) {
      stopPanel(false);
      startPanel();
    }
  }
  return zl::message();
}

// --- commands -------------------------------------------------------------------

zl::message Controller::commandScreenshot(const zl::message& req) {
  string name = req.get(zl::string_id(1), string());
  string path;
  int err = 0;
  if (!screen_.hasFrame()) return zl::failedMsg("no lcd");
  // writeScreenshot() fills path and err for the log lines below. The caller gets the same reply
  // for a failed open and a failed write; only the log tells them apart.
  ShotResult r = writeScreenshot(name, screen_.frame(), path, err);
  switch (r) {
    case ShotResult::Ok:
      cout << "BMP: saved file " << path << endl;
      return zl::message();
    case ShotResult::BadName:
      if (!name.empty()) cout << "BMP: failed to normalize path: " << name << endl;
      return zl::failedMsg("invalid filename");
    case ShotResult::OpenFailed:
      cout << "BMP: failed to open file: " << path << " " << strerror(err) << endl;
      return zl::failedMsg("file operation error");
    case ShotResult::WriteFailed:
      cout << "BMP: failed to write file: " << path << " " << strerror(err) << endl;
      return zl::failedMsg("file operation error");
  }
  return zl::failedMsg("file operation error");
}

zl::message Controller::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (!present_) return zl::failedMsg("no lcd");
  // Checked before the disabled test and the switch, because command 3 means a log line when it
  // comes from the logging service and a page change when it comes from anyone else.
  if (fromLog(req)) {
    // An echo notice of the logging service: its line goes to the log page.
    if (cmd == 3 && !cfg()->disabled && pages_[6]) {
      string line = req.get(zl::string_id(3), string());
      if (!line.empty())
        static_cast<LogScreen*>(pages_[6])->addLogLine(req.get(zl::u32_id(1), 0u), line);
    }
    return AHolder::cmdUnknown(req, cmd);
  }
  if (cfg()->disabled) return zl::failedMsg("lcd is disabled");
  switch (cmd) {
    case 1:
      cout << "Controller: recalibration executed!" << endl;
      recalibrate();
      return zl::message();
    case 2:
      return commandScreenshot(req);
    case 3: {
      uint32_t n = req.get(zl::u32_id(1), 0u);
      if (n > 8) return zl::failedMsg("invalid screen");
      if (n == 8 && !ifaces_->hasWirelessInterface()) return zl::failedMsg("no wireless interface");
      // Page 1 is exempt since showScreen() pushes the menu in any case. Other numbers need an
      // existing page: 7, for example, is missing when no page store was set.
      if (n != 1 && !page(n)) return zl::failedMsg("invalid screen");
      showScreen(n);
      return zl::message();
    }
    case 4:
      if (req.get(zl::bool_id(1), false)) {
        backlightOn();
      } else {
        // backlightOff() only forgets the timer id, so the timer has to be removed first.
        stopBacklightTimer();
        backlightOff();
      }
      return zl::message();
    default:
      cout << "Controller: received unknown message: " << cmd << endl;
      return AHolder::cmdUnknown(req, cmd);
  }
}

// --- pages ----------------------------------------------------------------------

ScreenObject* Controller::page(unsigned number) {
  if (number == 0) return calibration_;
  if (number >= 9) return nullptr;
  return pages_[number];
}

unsigned Controller::pageNumber(const ScreenObject* p) const { return p ? p->id() : 0; }

// Replaces the whole stack with the menu and page n on top, whatever was open before. Touch stays
// off during the rebuild, so no input reaches a half-built stack.
void Controller::showScreen(unsigned n) {
  disableTouch(false);
  runner().removeTimer(redrawTimer_);
  redrawTimer_ = 0;
  clearScreens();
  pushScreen(pages_[1], 0);
  switchToScreen(n);
  if (!screen_.on()) {
    runner().removeTimer(redrawTimer_);
    redrawTimer_ = 0;
  }
  if (redraw() != 0) {
    setRefresh(0);
    redrawTimer_ = runner().addTimer(2, [this]() {
      redrawTimer_ = 0;
      redrawTick();
    });
  }
  enableTouch();
}

void Controller::switchToScreen(unsigned n) {
  cout << "Controller: switchToScreen: " << n << endl;
  if (n >= 1 && n <= 6) {
    if (pages_[n]) pushScreen(pages_[n], 0);
  } else if (n == 7) {
    // The all-interfaces page goes on top of the single-interface page, so going back from it
    // leads there and then to the menu.
    if (pages_[3]) pushScreen(pages_[3], 0);
    if (pages_[7]) pushScreen(pages_[7], 0);
  } else if (n == 8) {
    if (pages_[8]) pushScreen(pages_[8], 0);
  }
}

void Controller::pushScreen(ScreenObject* page, int transition) {
  if (!page) return;
  // Only the top is compared: a page deeper in the stack can be pushed again, but pushing the top
  // page twice is logged and ignored.
  if (!stack_.empty() && stack_.back() == page) {
    cout << "Controller: object not opened" << endl;
    return;
  }
  cout << "Controller: new object: " << pageNumber(page) << " (stack size: " << stack_.size()
       << "), transition: " << transition << endl;
  ScreenObject* previous = stack_.empty() ? nullptr : stack_.back();
  stack_.push_back(page);
  transition_ = transition;
  // The first push after a start continues below: it opens the touch device, builds every stacked
  // page and activates the bottom one. Without stored calibration data the calibration page is put
  // on top before the panel counts as started.
  if (started_) {
    activate(page, previous);
    return;
  }
  touch_.openDevice(runner());
  for (ScreenObject* p : stack_) {
    if (!p->built()) {
      p->setPanel(this);
      p->build();
      p->setBuilt();
    }
  }
  transition_ = 0;
  activate(stack_[0], nullptr);
  if (!touch_.loadCalibration()) recalibrate();
  started_ = true;
  backlightOn();
}

// Makes a page the visible one, building it on first use. With a transition and a previous page,
// the canvases of both are collected and slid; otherwise the page appears at once with its
// position reset.
void Controller::activate(ScreenObject* page, ScreenObject* previous) {
  if (!page->built()) {
    page->setPanel(this);
    page->build();
    page->setBuilt();
  }
  screen_.setBackground(color(kBackground));
  page->init();
  if (transition_ && previous) {
    leaving_.clear();
    entering_.clear();
    target_ = 0;
    previous->collectLayers(leaving_, transition_, true);
    page->collectLayers(entering_, transition_, false);
    for (Canvas* c : entering_) {
      // Transition 1 starts the entering layers one width to the right of the display, transition
      // 3 one width to the left; both then move towards target_ 0.
      if (transition_ == 1) c->setPos(c->width(), c->y());
      if (transition_ == 3) c->setPos(-c->width(), c->y());
    }
    // setRefresh(6) overwrites period_, so the page's own period is kept here until the last
    // transitionStep() restores it.
    restorePeriod_ = page->refresh();
    setRefresh(6);
    disableTouch(false);
    transitionStep();
  } else {
    setRefresh(page->refresh());
    if (!transition_) {
      page->resetX();
      page->resetY();
    }
  }
  cfg()->page = pageNumber(page);
}

void Controller::popScreen(int transition) {
  // The bottom page is never popped, so the stack does not become empty this way. The popped page
  // must outlive the transition, because leaving_ may point to its canvases.
  if (stack_.size() <= 1) return;
  ScreenObject* top = stack_.back();
  top->leave();
  stack_.pop_back();
  transition_ = transition;
  activate(stack_.back(), top);
}

void Controller::clearScreens() {
  endTransition();
  while (!stack_.empty()) {
    stack_.back()->leave();
    stack_.pop_back();
  }
}

// Takes the PIN page out at whatever depth it lies, without calling leave() or activating another
// page. pinEntered() leaves the page on the stack after a correct PIN.
void Controller::dropPinScreen() {
  for (size_t i = 0; i < stack_.size(); ++i) {
    if (stack_[i] == pin_) {
      stack_.erase(stack_.begin() + i);
      return;
    }
  }
}

void Controller::recalibrate() {
  if (!calibration_) calibration_ = new CalibrationScreen;
  transition_ = 0;
  ScreenObject* previous = stack_.empty() ? nullptr : stack_.back();
  // Calibration already on top is left running, so a repeated request does not restart it.
  if (previous == calibration_) return;
  stack_.push_back(calibration_);
  cout << "Controller: new object: 0 (stack size: " << stack_.size() - 1 << "), transition: 0" << endl;
  activate(calibration_, previous);
}

TouchTarget* Controller::touchTarget() {
  if (stack_.empty() || !stack_.back()->built()) return nullptr;
  return stack_.back();
}

// --- PIN ------------------------------------------------------------------------

void Controller::requestPin(PinGuard* guard) {
  if (!pin_) return;
  guard_ = guard;
  pushScreen(pin_, 1);
  pin_->setCallback([this](EnterNumber& e) { pinEntered(e); });
  pin_->resetEntry("ENTER PIN CODE");
}

void Controller::pinEntered(EnterNumber& e) {
  PinGuard* g = guard_;
  if (e.cancelled()) {
    popScreen(3);
    if (g) g->pending = nullptr;
    guard_ = nullptr;
    return;
  }
  // A match runs the guard's action, while a wrong PIN only clears the entry with a new title and
  // leaves the page open for another try.
  if (pinMatches(e.text(), cfg()->pin)) {
    if (g) {
      g->onPinAccepted();
      g->pending = nullptr;
    }
    return;
  }
  e.resetEntry("WRONG PIN, TRY AGAIN");
  cout << "PinAuthentication: wrong pin" << endl;
}

// --- drawing --------------------------------------------------------------------

int Controller::redraw() {
  if (!screen_.hasFrame()) return 0;
  unsigned char* frame = screen_.frame();
  // Later drawing covers earlier: background, page canvas, then either the moving layers or the
  // scrollbar, and last whatever compose() adds. The scrollbar appears only for a canvas higher
  // than 128 and never during a transition.
  clearFrame(frame, screen_.background());
  if (!stack_.empty()) {
    ScreenObject* top = stack_.back();
    if (top->canvas()) drawCanvas(frame, *top->canvas());
    if (transition_) {
      for (Canvas* c : leaving_) drawCanvas(frame, *c);
      for (Canvas* c : entering_) drawCanvas(frame, *c);
    } else if (top->canvas() && top->canvas()->height() > 128 && top->scrollbar()) {
      drawCanvas(frame, *top->scrollbar());
    }
    top->compose(frame);
  }
  int r = screen_.draw();
  // A busy or failing device is asked again after 20 ms.
  if (r != 0 && !redrawTimer_)
    redrawTimer_ = runner().addTimer(2, [this]() {
      redrawTimer_ = 0;
      redrawTick();
    });
  return r;
}

void Controller::redrawTick() {
  int r = redraw();
  // redraw() arms its own retry when the device fails; arming the periodic timer as well would
  // overwrite that id and leave two timers running.
  if (redrawTimer_) return;  // the retry is armed already
  if (r != 0) {
    redrawTimer_ = runner().addTimer(2, [this]() {
      redrawTimer_ = 0;
      redrawTick();
    });
  } else if (period_) {
    redrawTimer_ = runner().addTimer(period_, [this]() {
      redrawTimer_ = 0;
      redrawTick();
    });
  }
}

void Controller::setRefresh(unsigned period) {
  period_ = period;
  runner().removeTimer(redrawTimer_);
  redrawTimer_ = 0;
  // A page without a period of its own is drawn once, on the next pass, so
  // that its last state (a released button, the end of a slide) shows.
  redrawTimer_ = runner().addTimer(period ? period : 1, [this]() {
    redrawTimer_ = 0;
    redrawTick();
  });
}

void Controller::startTransition(Canvas* leaving, Canvas* entering, int transition) {
  endTransition();
  // The target returns to 0 with every transition, so a caller that needs another end position
  // sets it after this call. The first step is taken here, against 0.
  target_ = 0;
  leaving_.clear();
  entering_.clear();
  if (leaving) leaving_.push_back(leaving);
  if (entering) entering_.push_back(entering);
  transition_ = transition;
  restorePeriod_ = 100;
  setRefresh(6);
  disableTouch(false);
  transitionStep();
}

// Moves all layers by 35 pixels every 60 ms, left or up for transitions 1 and 4, right or down
// otherwise. The first entering canvas decides the end: from x = 100 with transition 1 it goes to
// 65 and 30, and as the next step would give -5, the step is cut to -30 and it stops at 0. A
// canvas that lands exactly on the target takes one more round with step 0.
void Controller::transitionStep() {
  transitionTimer_ = 0;
  if (!transition_) return;
  bool horizontal = transition_ == 1 || transition_ == 3;
  int step = (transition_ == 1 || transition_ == 4) ? -35 : 35;
  bool last = false;
  if (entering_.empty()) {
    // Nothing enters: the transition ends at once.
    step = 0;
    last = true;
  } else {
    int pos = horizontal ? entering_[0]->x() : entering_[0]->y();
    int next = pos + step;
    if ((step < 0 && next < target_) || (step > 0 && next > target_)) {
      step = target_ - pos;
      last = true;
    }
  }
  for (Canvas* c : entering_) c->setPos(c->x() + (horizontal ? step : 0), c->y() + (horizontal ? 0 : step));
  for (Canvas* c : leaving_) c->setPos(c->x() + (horizontal ? step : 0), c->y() + (horizontal ? 0 : step));
  if (last) {
    // endTransition() must run before setRefresh() and the position resets, so that the next
    // redraw shows the plain page; the period is copied out first.
    unsigned restore = restorePeriod_;
    endTransition();
    enableTouch();
    setRefresh(restore);
    if (!stack_.empty()) {
      stack_.back()->resetX();
      stack_.back()->resetY();
    }
    return;
  }
  transitionTimer_ = runner().addTimer(6, [this]() { transitionStep(); });
}

void Controller::endTransition() {
  runner().removeTimer(transitionTimer_);
  transitionTimer_ = 0;
  transition_ = 0;
  leaving_.clear();
  entering_.clear();
}

// --- backlight and touch --------------------------------------------------------

void Controller::backlightOn() {
  screen_.setBacklight(true);
  setRefresh(stack_.empty() ? 0 : stack_.back()->refresh());
  restartBacklightTimer();
}

void Controller::backlightOff() {
  screen_.setBacklight(false);
  // The id is only cleared, which suits the timer callback, where the timer has already fired.
  backlightTimer_ = 0;
}

void Controller::restartBacklightTimer() {
  if (cfg()->backlightTimer == 0) return;
  runner().removeTimer(backlightTimer_);
  // Seconds become 10 ms ticks in 64 bits, so 42949673 s gives 4294967300, above the 32-bit limit,
  // and is clamped instead of wrapping to a few ticks.
  uint64_t ticks = uint64_t(cfg()->backlightTimer) * 100;
  if (ticks > 0xffffffffu) ticks = 0xffffffffu;
  backlightTimer_ = runner().addTimer(unsigned(ticks), [this]() { backlightOff(); });
}

void Controller::stopBacklightTimer() {
  runner().removeTimer(backlightTimer_);
  backlightTimer_ = 0;
}

void Controller::enableTouch() {
  if (cfg()->touch) touch_.setAccept(true);
}

void Controller::disableTouch(bool release) {
  touch_.setAccept(false);
  if (release) touch_.releasePen();
}

unsigned Controller::post(zl::message msg, unsigned timeoutMs, function<void(const zl::message&)> cb) {
  // The casts do the work of std::move: named parameters are lvalues, and without them the message
  // and the callback would be copied.
  return postMessage(static_cast<zl::message&&>(msg), timeoutMs, static_cast<function<void(const zl::message&)>&&>(cb));
}

}  // namespace lcd
