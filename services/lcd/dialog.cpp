/*
 * Puts a yes-or-no question on the LCD and, on a yes, posts one bus request and turns its reply
 * into a closing text. build() makes the canvas and the two buttons, and init() then places and
 * draws them, so build() has to run first. confirm() keeps the id of the waiting post in post_,
 * and answered() is reached through that post's callback.
 */
#include "services/lcd/dialog.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"

namespace lcd {

namespace {

const FontInfo& dialogFont() {
  static FontInfo f(2);
  return f;
}

}  // namespace

Dialog::Dialog(const char* message, Kind kind) : ButtonScreen(0, 0), message_(message), kind_(kind) {
  font_ = &dialogFont();
}

Dialog::~Dialog() {
  // 0xffffffff means no post is waiting. The callback captures this, so a waiting post must not
  // outlive the dialog.
  if (post_ != 0xffffffffu && panel_) panel_->cancelPost(post_);
}

void Dialog::build() {
  makeCanvas(color(kMenuBackground));
  for (int i = 0; i < 2; ++i) {
    Button* b = new Button;
    b->id = uint32_t(i);
    b->label = i == 0 ? "Yes" : "No";
    b->callback = i == 0 ? function<void(Button&)>([this](Button&) { confirm(); })
                         : function<void(Button&)>([this](Button&) { decline(); });
    insertButton(b);
  }
}

void Dialog::show(const string& text) {
  shown_ = text;
  // init() has already printed message_, so just the later texts are logged.
  if (text != message_) cout << "Dialog: " << text << endl;
  canvas_->clear();
  canvas_->drawText(text, color(kText), font_, 0, 5, 160, 60);
}

void Dialog::init() {
  cout << "Controller: dialog (" << message_ << ") init" << endl;
  show(message_);
  int h = Canvas::textHeight(message_, *font_);
  int x[2] = {5, 86};
  for (Button* b : buttons_) {
    b->x = x[b->id];
    // The buttons move down by half the text height: a 30-pixel message gives y = 15 + 79 = 94,
    // and the buttons end at 124.
    b->y = h / 2 + 79;
    b->width = 72;
    b->height = 30;
    delete b->canvas;
    b->canvas = new CanvasView(canvas_, b->x, b->y, b->width, b->height);
    drawButton(*b);
  }
}

void Dialog::confirm() {
  // Both buttons lose their area and leave the screen before the request goes out, so neither is
  // left while the answer is awaited.
  for (Button* b : buttons_) {
    b->width = 0;
    b->height = 0;
    b->x = -1000;
    delete b->canvas;
    b->canvas = nullptr;
  }
  show(kind_ == Reboot ? "Rebooting..." : "Resetting...");
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{24});
  m.set(SYS_CMD, uint32_t(kind_ == Reboot ? 5 : 7));
  post_ = panel_->post(m, 6000, [this](const zl::message& reply) {
    // The post is finished; clearing its id first keeps the destructor from cancelling it.
    post_ = 0xffffffffu;
    answered(reply);
  });
}

void Dialog::answered(const zl::message& reply) {
  bool error = zl::isError(reply);
  uint32_t code = reply.get(SYS_ERRNO, 0u);
  if (kind_ == Reboot && (!error || code == ERR_TIMEOUT)) {
    show("System will reboot shortly");
  } else if (kind_ == Reset && !error) {
    show("Configuration will be reset");
  } else {
    string text = "Refused:\n";
    text += reply.get(SYS_ERRSTR, string());
    cout << "Dialog: request refused: " << reply.get(SYS_ERRSTR, string()) << endl;
    show(text);
  }
  panel_->redraw();
}

void Dialog::decline() {
  panel_->dropPinScreen();
  panel_->popScreen(3);
}

}  // namespace lcd
