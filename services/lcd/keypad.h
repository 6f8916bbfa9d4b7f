// The on-screen keypad (twelve 30 x 30 keys under a 17-row text line) and
// the number entry built on it (the PIN screen, the prefix length).
#pragma once

#include <stdint.h>

#include "services/lcd/color_scheme.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class KeypadScreen : public ButtonScreen {
 public:
  KeypadScreen();
  ~KeypadScreen() override;

  void build() override;
  void init() override;
  void drawButton(Button& b) override;
  void drawButtonPressed(Button& b) override;
  void collectLayers(vector<Canvas*>& layers, int transition, bool leaving) override;
  void compose(unsigned char* frame) override;
  void resetY() override;

  virtual void keyDigit(Button& b) = 0;
  virtual void keyOk(Button& b) = 0;
  virtual void keyBack(Button& b) = 0;
  virtual void drawLine() = 0;

  Canvas* lineCanvas() const { return line_; }
  const string& text() const { return text_; }

 protected:
  void drawKey(Button& b, ColorRole fill, ColorRole outline, ColorRole text);
  Canvas* line_ = nullptr;
  string text_;
};

class EnterNumber : public KeypadScreen {
 public:
  EnterNumber(unsigned maxDigits, function<void(EnterNumber&)> callback, const string& title);

  void init() override;
  void keyDigit(Button& b) override;
  void keyOk(Button& b) override;
  void keyBack(Button& b) override;
  void drawLine() override;

  void resetEntry(const string& title);
  void setMasked(bool m) { masked_ = m; }
  void setCallback(function<void(EnterNumber&)> cb) { callback_ = static_cast<function<void(EnterNumber&)>&&>(cb); }
  // Puts a number in as if typed.
  void preset(uint32_t value);
  uint32_t value() const { return value_; }
  unsigned count() const { return count_; }
  bool cancelled() const { return cancelled_; }
  const string& title() const { return title_; }

 private:
  unsigned count_ = 0;
  unsigned maxDigits_;
  uint32_t value_ = 0;
  bool masked_ = false;
  bool cancelled_ = false;
  string title_;
  function<void(EnterNumber&)> callback_;
};

// The IPv4 address entry: a dotted address typed with the "." key, then a
// prefix length in an EnterNumber of its own. The callback runs once the
// entry ends: accepted() tells whether an address and mask were entered.
class EnterIP : public KeypadScreen {
 public:
  // `initial` is "a.b.c.d/len" of the address being edited, or empty.
  EnterIP(function<void(EnterIP&)> callback, uint32_t target, const string& initial);
  ~EnterIP() override;

  void init() override;
  void keyDigit(Button& b) override;
  void keyOk(Button& b) override;
  void keyBack(Button& b) override;
  void drawLine() override;

  uint32_t target() const { return target_; }
  bool accepted() const { return accepted_; }
  // Host order.
  uint32_t address() const { return address_; }
  // Network order.
  uint32_t mask() const { return mask_; }
  unsigned dots() const { return dots_; }
  const string& title() const { return title_; }
  EnterNumber* prefixEntry() const { return prefix_; }
  // The entered address was refused: the entry starts again with `title`.
  void refuse(const string& title);

 private:
  void prefixEntered(EnterNumber& e);

  function<void(EnterIP&)> callback_;
  uint32_t target_;
  string initial_;
  string title_ = "ENTER IP ADDRESS";
  unsigned dots_ = 0;
  uint32_t address_ = 0;
  uint32_t mask_ = 0;
  bool accepted_ = false;
  EnterNumber* prefix_ = nullptr;
};

}  // namespace lcd
