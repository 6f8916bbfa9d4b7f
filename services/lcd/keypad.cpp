/*
 * Provides an on-screen keypad with a text line above it, and two entries built on it: a number
 * and an IPv4 address with prefix length. The base class lays out twelve keys and routes presses
 * to keyDigit(), keyOk() and keyBack(), which the entries implement. Each change of the text ends
 * in drawLine(). The address entry runs in two stages: a valid address pushes a number entry for
 * the prefix, whose callback returns to prefixEntered(), and only then is the owner called with
 * the result.
 */
#include "services/lcd/keypad.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/iostream.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/frame.h"

namespace lcd {

namespace {

// Built on first use and then shared by all keypads, as is the key font below.
const FontInfo& lineFont() {
  static FontInfo f(4);
  return f;
}
const FontInfo& keyFont() {
  static FontInfo f(5);
  return f;
}

// The index is the key's id: 3 confirms, 11 goes back and the others are digits. drawKey()
// recognises "V" and "<-" by their text and draws them as shapes.
const char* const kLabels[12] = {"1", "2", "3", "V", "4", "5", "6", "0", "7", "8", "9", "<-"};

}  // namespace

KeypadScreen::KeypadScreen() : ButtonScreen(0, 0) { font_ = &keyFont(); }

KeypadScreen::~KeypadScreen() { delete line_; }

void KeypadScreen::build() {
  line_ = new Canvas(160, 17, color(kKeypadBackground), &lineFont());
  canvas_ = new Canvas(160, 111, color(kKeypadBackground), &keyFont());
  canvas_->setPos(0, 17);
  for (uint32_t id = 0; id < 12; ++id) {
    Button* b = new Button;
    b->id = id;
    b->label = kLabels[id];
    // Four columns and three rows with a 37 pixel step, leaving 7 pixels between the 30 pixel
    // keys. Key 6 lands in column 2, row 1, at x = 83, y = 37.
    b->x = 9 + 37 * int(id % 4);
    b->y = 37 * int(id / 4);
    b->width = 30;
    b->height = 30;
    b->canvas = new CanvasView(canvas_, b->x, b->y, b->width, b->height);
    if (id == 3)
      b->callback = [this](Button& k) { keyOk(k); };
    else if (id == 11)
      b->callback = [this](Button& k) { keyBack(k); };
    else
      b->callback = [this](Button& k) { keyDigit(k); };
    insertButton(b);
  }
  for (Button* b : buttons_) drawButton(*b);
  // Comes after the keys are inserted because the address entry's drawLine() also relabels and
  // redraws key 3.
  drawLine();
}

void KeypadScreen::init() {
  cout << "Controller: numpad init" << endl;
  panel_->setFrameBackground(color(kKeypadBackground));
}

void KeypadScreen::drawKey(Button& b, ColorRole fill, ColorRole outline, ColorRole text) {
  if (!b.canvas) return;
  Color t = color(text);
  b.canvas->fill(color(fill));
  b.canvas->drawRect(0, 0, b.width, b.height + 1, color(outline));
  if (b.label == "<-") {
    b.canvas->drawLine(8, 15, 22, 15, t);
    b.canvas->drawLine(8, 15, 13, 10, t);
    b.canvas->drawLine(8, 15, 13, 20, t);
  } else if (b.label == "V") {
    b.canvas->drawLine(8, 15, 13, 21, t);
    b.canvas->drawLine(13, 21, 22, 9, t);
  } else {
    b.canvas->drawText(b.label, t, font_);
  }
}

void KeypadScreen::drawButton(Button& b) { drawKey(b, kKeyFill, kKeyOutline, kKeyText); }
void KeypadScreen::drawButtonPressed(Button& b) { drawKey(b, kKeyFillPressed, kKeyOutlinePressed, kKeyTextPressed); }

void KeypadScreen::collectLayers(vector<Canvas*>& layers, int, bool) {
  if (canvas_) layers.push_back(canvas_);
  if (line_) layers.push_back(line_);
}

void KeypadScreen::compose(unsigned char* frame) {
  if (line_) drawCanvas(frame, *line_);
}

// Only the vertical places are restored, with the line at 0 and the keys right below its 17 rows;
// x is left alone.
void KeypadScreen::resetY() {
  if (canvas_) canvas_->setPos(canvas_->x(), 17);
  if (line_) line_->setPos(line_->x(), 0);
}

EnterNumber::EnterNumber(unsigned maxDigits, function<void(EnterNumber&)> callback, const string& title)
    : maxDigits_(maxDigits), title_(title), callback_(static_cast<function<void(EnterNumber&)>&&>(callback)) {}

// Drops an earlier cancel but keeps the typed digits, so a preset survives the page being shown.
void EnterNumber::init() {
  KeypadScreen::init();
  cancelled_ = false;
}

void EnterNumber::resetEntry(const string& title) {
  text_.clear();
  count_ = 0;
  value_ = 0;
  cancelled_ = false;
  title_ = title;
  drawLine();
}

// Fills the entry as if the number had been typed: 24 gives "24" with two digits, which the back
// key can remove. Zero leaves the text empty, so the title shows instead.
void EnterNumber::preset(uint32_t value) {
  value_ = value;
  text_.clear();
  count_ = 0;
  if (value) {
    char b[16];
    snprintf(b, sizeof(b), "%u", value);
    text_ = b;
    count_ = text_.size();
  }
  drawLine();
}

void EnterNumber::drawLine() {
  if (!line_) return;
  line_->clear();
  string shown;
  if (text_.empty()) {
    shown = title_;
  } else if (masked_) {
    // One star per digit, so the length stays visible while the digits do not.
    for (unsigned i = 0; i < count_; ++i) shown += "  *  ";
  } else {
    shown = text_;
  }
  line_->drawText(shown, color(kKeyText), nullptr);
}

void EnterNumber::keyDigit(Button& b) {
  // A limit of 0 means no limit; digits beyond a limit are ignored. Typing 2 then 4 makes the
  // value 2, then 2 * 10 + 4 = 24.
  if (maxDigits_ == 0 || count_ < maxDigits_) {
    text_ += b.label;
    ++count_;
    value_ = value_ * 10 + uint32_t(b.label[0] - '0');
  }
  drawLine();
}

// Also reports an empty entry, with value 0; the callback tells a confirmation from a cancel by
// cancelled().
void EnterNumber::keyOk(Button&) {
  if (callback_) callback_(*this);
}

void EnterNumber::keyBack(Button&) {
  // Text, count and value shrink together: "24" becomes "2" and 24 / 10 = 2. With nothing left to
  // remove, the key cancels, through the same callback as a confirmation.
  if (count_ > 0) {
    text_.resize(text_.size() - 1);
    --count_;
    value_ /= 10;
    drawLine();
    return;
  }
  if (text_.empty()) {
    cancelled_ = true;
    cout << "EnterNumber: cancel" << endl;
    if (callback_) callback_(*this);
  }
}

EnterIP::EnterIP(function<void(EnterIP&)> callback, uint32_t target, const string& initial)
    : callback_(static_cast<function<void(EnterIP&)>&&>(callback)), target_(target), initial_(initial) {
  const char* slash = strchr(initial.c_str(), '/');
  text_ = slash ? string(initial.c_str(), unsigned(slash - initial.c_str())) : initial;
  for (char c : initial) dots_ += c == '.';
}

EnterIP::~EnterIP() { delete prefix_; }

void EnterIP::init() {
  KeypadScreen::init();
  drawLine();
}

void EnterIP::drawLine() {
  if (!line_) return;
  line_->clear();
  line_->drawText(text_.empty() ? title_ : text_, color(kKeyText), nullptr);
  if (Button* ok = button(3)) {
    // Key 3 has two jobs: it types the dot until the address has three, then it confirms. The
    // label is refreshed here because typing and deleting both change the count.
    ok->label = dots_ <= 2 ? "." : "V";
    drawButton(*ok);
  }
}

void EnterIP::keyDigit(Button& b) {
  text_ += b.label;
  drawLine();
}

void EnterIP::keyOk(Button&) {
  if (dots_ <= 2) {
    text_ += '.';
    ++dots_;
    drawLine();
    return;
  }
  in_addr a;
  if (inet_pton(AF_INET, text_.c_str(), &a) != 1) {
    cout << "EnterIP: invalid IP!" << endl;
    title_ = "INVALID IP, TRY AGAIN";
    text_.clear();
    // The old prefix belonged to the discarded address, so it is not offered for the next one.
    initial_.clear();
    dots_ = 0;
    drawLine();
    return;
  }
  // Kept in host byte order, unlike mask_, which is stored in network order.
  address_ = ntohl(a.s_addr);
  char hex[16];
  snprintf(hex, sizeof(hex), "%x", address_);
  cout << "EnterIP: end ip: " << text_ << "(" << hex << ")" << endl;
  // The entry from an earlier confirmation is released here or in the destructor, not in
  // prefixEntered(), which runs inside that entry's own callback.
  delete prefix_;
  prefix_ = new EnterNumber(2, [this](EnterNumber& e) { prefixEntered(e); }, "ENTER SUBNET MASK");
  prefix_->setPanel(panel_);
  prefix_->build();
  prefix_->setBuilt();
  if (const char* slash = strchr(initial_.c_str(), '/')) prefix_->preset(uint32_t(strtoul(slash + 1, nullptr, 10)));
  panel_->pushScreen(prefix_, 1);
}

void EnterIP::keyBack(Button&) {
  if (!text_.empty()) {
    // The dot count must follow the text, and the last character has to be looked at before it is
    // cut off.
    dots_ -= text_.back() == '.';
    text_.resize(text_.size() - 1);
    drawLine();
    return;
  }
  cout << "EnterIP: cancel" << endl;
  accepted_ = false;
  if (callback_) callback_(*this);
}

// Lets the owner reject a finished address: the entry is emptied, shows the reason as its title,
// and slides back from where prefixEntered() moved it.
void EnterIP::refuse(const string& title) {
  title_ = title;
  text_.clear();
  dots_ = 0;
  accepted_ = false;
  if (canvas_) canvas_->setPos(0, canvas_->y());
  if (line_) line_->setPos(0, line_->y());
  drawLine();
}

void EnterIP::prefixEntered(EnterNumber& e) {
  if (e.cancelled()) {
    // Cancelling the prefix only returns to the address, which is still there to edit; the owner
    // is not called.
    panel_->popScreen(3);
    return;
  }
  uint32_t len = e.value();
  if (len > 32) {
    // Nothing is sent for a length that is no prefix: the entry stays open
    // so that the user can type another one.
    cout << "EnterIP: invalid prefix: " << len << endl;
    e.resetEntry("invalid prefix");
    return;
  }
  accepted_ = true;
  // A shift by 32 is undefined in C++, so length 0 is handled apart. Length 24 shifts by 8 and
  // gives 0xffffff00.
  mask_ = htonl(len == 0 ? 0u : 0xffffffffu << (32 - len));
  char hex[16];
  snprintf(hex, sizeof(hex), "%08x", ntohl(mask_));
  cout << "Mask is: 0x" << hex << endl;
  // Moves both canvases one keypad width to the right before the prefix page is popped; refuse()
  // sets x back to 0.
  if (canvas_) canvas_->setPos(canvas_->x() + 160, canvas_->y());
  if (line_) line_->setPos(line_->x() + 160, line_->y());
  panel_->popScreen(0);
  if (callback_) callback_(*this);
}

}  // namespace lcd
