/*
 * Moves the panel's settings into and out of keyed messages, judges a proposed change and compares
 * a typed PIN with the stored one. Saving writes the present value of each setting, the PIN under
 * a condition, while loading overlays whatever keys the message holds. The refusal check only
 * compares two states, so a caller can run it on a changed copy before anything takes effect.
 */
#include "services/lcd/lcd_config.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace lcd {

using K = LcdConfigKeys;

void LcdConfig::save(zl::message& m, unsigned flags) const {
  m.set(STD_DISABLED, disabled);
  m.set(K::kBacklightTimer, backlightTimer);
  m.set(K::kInterface, interface);
  m.set(K::kInterval, interval);
  m.set(K::kReadOnly, readOnly);
  // The PIN is write-only: only the store form holds it.
  if (flags & SAVE_STORE) m.set(K::kPin, pin);
  m.set(K::kHidePin, hidePin);
  m.set(K::kTouch, touch);
  m.set(K::kStartPage, startPage);
  m.set(K::kPage, page);
  m.set(K::kPresent, present);
  m.set(K::kScheme, scheme);
  m.set(K::kFlip, flip);
}

// A key missing from the message leaves its field as it was, so a message with only kFlip changes
// flip alone.
void LcdConfig::load(const zl::message& m, unsigned) {
  if (const bool* v = m.find(STD_DISABLED)) disabled = *v;
  if (const uint32_t* v = m.find(K::kBacklightTimer)) backlightTimer = *v;
  if (const uint32_t* v = m.find(K::kInterface)) interface = *v;
  if (const uint32_t* v = m.find(K::kInterval)) interval = *v;
  if (const bool* v = m.find(K::kReadOnly)) readOnly = *v;
  if (const string* v = m.find(K::kPin)) pin = *v;
  if (const bool* v = m.find(K::kHidePin)) hidePin = *v;
  if (const bool* v = m.find(K::kTouch)) touch = *v;
  if (const uint32_t* v = m.find(K::kStartPage)) startPage = *v;
  if (const uint32_t* v = m.find(K::kPage)) page = *v;
  // The display-present flag is read from key 108, which nothing writes:
  // neither the store nor a set request changes it; the program sets it.
  if (const bool* v = m.find(K::kPresentIn)) present = *v;
  if (const uint32_t* v = m.find(K::kScheme)) scheme = *v;
  if (const bool* v = m.find(K::kFlip)) flip = *v;
}

zl::message settingsRefusal(const LcdConfig& before, const LcdConfig& now, bool hasWireless) {
  // An unchanged PIN is not judged, so its form cannot block a change to another setting.
  if (now.pin != before.pin) {
    // Digits are checked before length: "12a" gets the first message, "123" the second. An empty
    // PIN skips the loop and fails on length.
    for (unsigned i = 0; i < now.pin.size(); ++i)
      if (now.pin[i] < '0' || now.pin[i] > '9') return zl::failedMsg("invalid value for pin-number");
    if (now.pin.size() != 4) return zl::failedMsg("pin-number must be 4 digits long");
  }
  if (now.startPage != before.startPage &&
      (now.startPage == 0 || (now.startPage == 8 && !hasWireless) || now.startPage > 8))
    return zl::failedMsg("cannot set screen");
  return zl::message();
}

bool pinMatches(const string& typed, const string& pin) {
  // Every byte of the longer text is looked at, whatever differs first.
  unsigned n = typed.size() > pin.size() ? typed.size() : pin.size();
  // Starting from the length difference matters because missing bytes count as 0 below: a PIN
  // followed by a zero byte would otherwise match.
  volatile unsigned char diff = static_cast<unsigned char>(typed.size() != pin.size());
  for (unsigned i = 0; i < n; ++i) {
    unsigned char a = i < typed.size() ? static_cast<unsigned char>(typed[i]) : 0;
    unsigned char b = i < pin.size() ? static_cast<unsigned char>(pin[i]) : 0;
    diff = static_cast<unsigned char>(diff | (a ^ b));
  }
  return diff == 0;
}

}  // namespace lcd
