/*
 * Holds what the pages share: a canvas, an optional scrollbar canvas and a list of owned buttons
 * kept in ascending id order. ButtonScreen stacks its buttons down the canvas with a running
 * cursor; relayout() then grows the canvas to fit them, makes the scrollbar and paints them. A
 * touch goes through touchDown(), which remembers the button hit in hovered_, touchMove(), which
 * scrolls or drops it, and touchUp(), which runs its callback if it is still held. makeCanvas()
 * has to come before addButton(), because a button gets its view of the canvas when it is added.
 */
#include "services/lcd/screen_object.h"

#include "core/iostream.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"

namespace lcd {

const FontInfo& sharedFont(int id) {
  static FontInfo font1(1), font6(6);
  return id == 6 ? font6 : font1;
}

ScreenObject::ScreenObject(uint32_t id, unsigned refresh) : id_(id), refresh_(refresh) {}

ScreenObject::~ScreenObject() {
  // The buttons go first because their views were made on canvas_.
  removeButtons();
  delete scrollbar_;
  delete canvas_;
}

Button* ScreenObject::button(uint32_t id) const {
  for (Button* b : buttons_)
    if (b->id == id) return b;
  return nullptr;
}

void ScreenObject::insertButton(Button* b) {
  size_t i = 0;
  while (i < buttons_.size() && buttons_[i]->id < b->id) ++i;
  // A button with the same id is freed and its slot reused, so pointers to the old one are dead
  // after this.
  if (i < buttons_.size() && buttons_[i]->id == b->id) {
    delete buttons_[i];
    buttons_[i] = b;
    return;
  }
  buttons_.insert(buttons_.begin() + i, b);
}

void ScreenObject::removeButtons() {
  for (Button* b : buttons_) delete b;
  buttons_.clear();
}

void ScreenObject::drawButton(Button& b) {
  if (!b.canvas) return;
  ColorRole fill = b.dimmed ? kButtonFillDimmed : kButtonFill;
  ColorRole outline = b.dimmed ? kButtonOutlineDimmed : kButtonOutline;
  ColorRole text = b.dimmed ? kButtonTextDimmed : kButtonText;
  b.canvas->fill(color(fill));
  b.canvas->drawRect(0, 0, b.width, b.height + 1, color(outline));
  b.canvas->drawText(b.label, color(text), font_);
}

void ScreenObject::drawButtonPressed(Button& b) {
  if (!b.canvas) return;
  b.canvas->fill(color(kButtonFillPressed));
  b.canvas->drawRect(0, 0, b.width, b.height + 1, color(kButtonOutlinePressed));
  b.canvas->drawText(b.label, color(kButtonTextPressed), font_);
}

void ScreenObject::collectLayers(vector<Canvas*>& layers, int, bool) {
  if (canvas_) layers.push_back(canvas_);
}

void ButtonScreen::makeCanvas(Color background) {
  delete canvas_;
  canvas_ = new Canvas(160, 128, background, font_);
}

Button* ButtonScreen::addButton(uint32_t id, const string& label, function<void(Button&)> cb, int x, int width,
                                bool advance, bool dimmed) {
  // An empty list restarts the column at the top margin. An advancing button takes 39 rows, 34 of
  // its own and a gap of 5, so with a margin of 5 the tops are 5, 44, 83.
  if (buttons_.empty()) cursor_ = topMargin_;
  Button* b = new Button;
  b->id = id;
  b->label = label;
  b->x = x;
  b->y = cursor_;
  b->width = width;
  b->height = 34;
  b->dimmed = dimmed;
  b->callback = static_cast<function<void(Button&)>&&>(cb);
  if (canvas_) {
    b->canvas = new CanvasView(canvas_, b->x, b->y, b->width, b->height);
  }
  insertButton(b);
  if (advance) cursor_ += 39;
  return b;
}

void ButtonScreen::addBackButton() {
  addButton(0xFFFFFFFFu, "Back", [this](Button&) { panel_->popScreen(3); }, 15, 130, true, false);
}

void ButtonScreen::relayout() {
  if (!canvas_) return;
  int want = cursor_ > 128 ? cursor_ : 128;
  if (want != canvas_->height()) {
    int sx = canvas_->scrollX(), sy = canvas_->scrollY();
    canvas_->setHeight(want);
    canvas_->setScroll(sx, sy);
    delete scrollbar_;
    scrollbar_ = nullptr;
  }
  if (canvas_->height() > 128 && !scrollbar_) {
    int h = canvas_->height();
    // The bar's length is the visible share of the canvas, worked out in whole percent first:
    // height 200 gives 12800 / 200 = 64, then 64 * 128 / 100 = 81 rows.
    scrollbar_ = new Canvas(2, (12800 / h) * 128 / 100, color(kScrollbar));
    scrollbar_->setPos(158, 0);
    updateScrollbar();
  }
  for (Button* b : buttons_) drawButton(*b);
}

void ButtonScreen::updateScrollbar() {
  if (!scrollbar_ || !canvas_) return;
  int h = canvas_->height();
  scrollbar_->setPos(158, (canvas_->scrollY() * 100 / h) * 128 / 100);
}

bool ButtonScreen::hitTest(const Button& b, Point p) const {
  int offX = canvas_ ? canvas_->absX() - canvas_->scrollX() : 0;
  int offY = canvas_ ? canvas_->absY() - canvas_->scrollY() : 0;
  int bx = b.x + offX, by = b.y + offY;
  return p.x >= bx && p.x <= bx + b.width && p.y >= by && p.y <= by + b.height;
}

void ButtonScreen::touchDown(Point p) {
  panel_->setRefresh(12);
  for (Button* b : buttons_) {
    if (hitTest(*b, p)) {
      hovered_ = b;
      drawButtonPressed(*b);
      cout << "TS: hover btn: " << b->id << endl;
      break;
    }
  }
}

void ButtonScreen::touchMove(Point p, int dx, int dy, int&, int&) {
  bool tall = canvas_ && canvas_->height() > 128;
  if (tall) canvas_->scrollBy(-dy);
  if (hovered_) {
    if (!hitTest(*hovered_, p)) {
      Button* b = hovered_;
      hovered_ = nullptr;
      drawButton(*b);
    } else if (tall) {
      // Takes back the scroll made above, so the page stands still while the finger stays on the
      // held button.
      canvas_->scrollBy(dy);
    }
  }
  updateScrollbar();
}

void ButtonScreen::touchUp(int, int) {
  panel_->setRefresh(refresh_);
  if (!hovered_) return;
  Button* b = hovered_;
  // Cleared and repainted before the callback, which may switch to another screen, as the Back
  // button does.
  hovered_ = nullptr;
  drawButton(*b);
  cout << "TS: button \"" << b->label << "\" (" << b->id << ") pushed" << endl;
  if (b->callback) b->callback(*b);
}

void ButtonScreen::resetX() {
  if (canvas_) canvas_->setPos(0, canvas_->y());
}

void ButtonScreen::resetY() {
  if (canvas_) canvas_->setPos(canvas_->x(), 0);
}

}  // namespace lcd
