/*
 * Holds the PIN and repaint logic that the derived information screens share. A tap on the reveal
 * button stores it in pending and requests the PIN; onPinAccepted() then sets revealed_ and has
 * the derived class rebuild its rows, for which keyText() supplies the real key or the mask.
 */
#include "services/lcd/pin_info_screen.h"

#include "platform/qmsg/runner.h"

namespace lcd {

namespace {

constexpr uint32_t kKeyButton = 1;
const char* const kHiddenKey = "********";

}  // namespace

PinInfoScreen::PinInfoScreen(uint32_t id, InterfaceInfo* interfaces, MenuTargets* targets, bool readOnly)
    : ButtonScreen(id, 100), ifaces_(interfaces), targets_(targets), readOnly_(readOnly) {
  font_ = &sharedFont(1);
}

PinInfoScreen::~PinInfoScreen() { delete table_; }

void PinInfoScreen::onPinAccepted() {
  pending = nullptr;
  revealed_ = true;
  // The rows are rebuilt before the pop, so the key text is in place when this screen returns.
  setRows();
  panel_->popScreen(3);
}

void PinInfoScreen::repaintTick() {
  zl::getRunner()->removeTimer(timer_);
  paint();
  timer_ = zl::getRunner()->addTimer(100, [this]() {
    timer_ = 0;
    repaintTick();
  });
}

void PinInfoScreen::stopRepaint() {
  // The callback captures this object, so painting must be stopped before the screen goes away.
  zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
}

// An existing button is reused, so repeated calls add just one. It is returned even when askable
// is false.
Button* PinInfoScreen::revealButton(bool askable) {
  Button* reveal = button(kKeyButton);
  if (askable && !reveal) {
    reveal = new Button;
    reveal->id = kKeyButton;
    reveal->callback = [this](Button& b) {
      pending = &b;
      targets_->requestPin(this);
    };
    insertButton(reveal);
  }
  return reveal;
}

string PinInfoScreen::keyText(uint32_t field) const {
  // Read-only mode keeps the mask even after a PIN was accepted. A field missing from the profile
  // gives an empty string, not the mask.
  if (revealed_ && !readOnly_) return profile_.get(zl::string_id(field), string());
  return string(kHiddenKey);
}

}  // namespace lcd
