/*
 * Builds the menu's buttons and turns a tap into a pushed screen. Plain entries go through open(),
 * which asks targets_ for the page. The guarded entries take two steps: the tap stores the button
 * in pending and requests the PIN, and onPinAccepted() later picks the dialog from that button's
 * id.
 */
#include "services/lcd/main_menu.h"

#include "core/iostream.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/dialog.h"

namespace lcd {

MainMenu::MainMenu(MenuTargets* targets, bool readOnly, bool optionPackage)
    : ButtonScreen(1, 0), targets_(targets), readOnly_(readOnly), option_(optionPackage) {
  font_ = &sharedFont(1);
}

// Both pointers are still null when the menu was built read-only, and deleting null does nothing.
MainMenu::~MainMenu() {
  delete reboot_;
  delete reset_;
}

// Number 100 selects the support page. A null page makes the tap do nothing.
void MainMenu::open(unsigned number, int transition) {
  ScreenObject* p = number == 100 ? targets_->supportPage() : targets_->page(number);
  if (p) panel_->pushScreen(p, transition);
}

void MainMenu::build() {
  makeCanvas(color(kMenuBackground));
  // Button ids and page numbers differ: button 0 opens page 2, button 4 opens page 6.
  addButton(0, "Interfaces", [this](Button&) { open(2, 1); }, 15, 130, true, false);
  addButton(1, "Stats", [this](Button&) { open(3, 2); }, 15, 130, true, false);
  addButton(2, "Stat Slideshow", [this](Button&) { open(4, 2); }, 15, 130, true, false);
  addButton(3, "Informative Slideshow", [this](Button&) { open(5, 1); }, 15, 130, true, false);
  addButton(4, "Log", [this](Button&) { open(6, 1); }, 15, 130, true, false);
  if (option_) addButton(100, "Create diagout.dqv", [this](Button&) { open(100, 1); }, 15, 130, true, false);
  if (!readOnly_) {
    auto guarded = [this](Button& b) {
      pending = &b;
      targets_->requestPin(this);
    };
    addButton(5, "Reboot", guarded, 15, 130, true, false);
    addButton(6, "Reset Configuration", guarded, 15, 130, true, false);
    reboot_ = new Dialog("Are you sure\nyou want to reboot ?", Dialog::Reboot);
    reset_ = new Dialog("Reset all configuration ?", Dialog::Reset);
  }
  relayout();
}

void MainMenu::init() { cout << "Controller: main menu init" << endl; }

void MainMenu::collectLayers(vector<Canvas*>& layers, int transition, bool) {
  if (!canvas_) return;
  // Transition 2 brings the canvas back to y 0 and keeps its x.
  if (transition == 2) canvas_->setPos(canvas_->x(), 0);
  layers.push_back(canvas_);
}

void MainMenu::onPinAccepted() {
  if (!pending) return;
  Dialog* d = pending->id == 5 ? reboot_ : pending->id == 6 ? reset_ : nullptr;
  if (d) panel_->pushScreen(d, 1);
}

}  // namespace lcd
