/*
 * Lays out key and value rows on a canvas and scrolls the texts that do not fit. The table owns
 * its rows and keeps them in the order they were first set. Each drawTable() call draws the
 * present offsets and then moves them one step, so the scrolling speed follows the rate of
 * repainting.
 */
#include "services/lcd/info_table.h"

#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"

namespace lcd {

namespace {

// Moves a text 7 pixels per call and turns round at either end. Width 100 in a limit of 80 goes 0,
// -7, -14, -21, where 79 < 80 turns it back. A text narrower than the limit stays at 0.
void step(Marquee& m, int width, int limit) {
  if (m.left) {
    if (width + m.offset < limit)
      m.left = false;
    else
      m.offset -= 7;
  } else {
    if (m.offset >= 0)
      m.left = true;
    else
      m.offset += 7;
  }
}

}  // namespace

InfoTable::InfoTable(const FontInfo* valueFont, const FontInfo* keyFont, int keyColumn, const char* separator)
    : valueFont_(valueFont), keyFont_(keyFont), keyColumn_(keyColumn), separator_(separator) {}

InfoTable::~InfoTable() { clearRows(); }

void InfoTable::clearRows() {
  for (InfoRow* r : order_) delete r;
  order_.clear();
}

const InfoRow* InfoTable::row(const string& key) const {
  for (const InfoRow* r : order_)
    if (r->key == key) return r;
  return nullptr;
}

void InfoTable::setRow(const string& key, const string& value, bool showKey) {
  for (InfoRow* r : order_) {
    if (r->key != key) continue;
    // A new value scrolls from its start; setting the same value again keeps the position.
    if (r->value != value) r->valueMarquee = Marquee();
    r->value = value;
    r->showKey = showKey;
    return;
  }
  InfoRow* r = new InfoRow;
  r->key = key;
  r->value = value;
  r->showKey = showKey;
  order_.push_back(r);
}

int InfoTable::tableHeight() const { return int(order_.size()) * (keyFont_->lineHeight() + 2); }

void InfoTable::drawTable(Canvas& canvas, int x, int y, int w, int h) {
  int rowHeight = keyFont_->lineHeight() + 2;
  int offset = valueFont_->lineHeight() < 13 ? 2 : 4;
  int top = y + h / 2 - tableHeight() / 2;
  // A table higher than the band starts at the top instead of above it.
  if (top < y) top = y;
  int sepWidth = Canvas::textWidth(separator_, *keyFont_);
  Color text = color(kText);
  for (InfoRow* r : order_) {
    int kw = Canvas::textWidth(r->key, *keyFont_) + sepWidth;
    int vw = Canvas::textWidth(r->value, *valueFont_);
    // With single-line mode off, a value that does not fit beside its key goes on a line below: 80
    // + 90 > 160.
    bool ownLine = !singleLine_ && (kw > keyColumn_ ? kw : keyColumn_) + vw > 160;
    if (r->showKey) {
      // Keys are right-aligned: with a column of 80, a key and separator 50 wide start at 30.
      int cx = keyColumn_ - kw > 0 ? keyColumn_ - kw : 0;
      CanvasView clip(&canvas, x + cx, top, keyColumn_ - sepWidth, rowHeight);
      clip.drawTextAt(r->key, text, keyFont_, rowHeight - offset, r->keyMarquee.offset);
      canvas.drawTextAt(separator_, text, keyFont_, top + rowHeight - offset, x + keyColumn_ - sepWidth);
    }
    if (!ownLine) {
      CanvasView clip(&canvas, x + keyColumn_, top, 160 - keyColumn_, rowHeight);
      clip.drawTextAt(r->value, text, valueFont_, rowHeight - offset, r->valueMarquee.offset);
      step(r->valueMarquee, vw, 160 - keyColumn_);
      top += rowHeight;
    } else {
      CanvasView clip(&canvas, x, top + rowHeight, 160, rowHeight);
      // Up to 159 the value is centred; from 160 on step() moves it, so its offset is used.
      int vx = vw <= 159 ? (160 - vw) / 2 : r->valueMarquee.offset;
      clip.drawTextAt(r->value, text, valueFont_, rowHeight - offset, vx);
      step(r->valueMarquee, vw, 160);
      top += 2 * rowHeight;
    }
    if (r->showKey) step(r->keyMarquee, kw - sepWidth, keyColumn_);
  }
}

}  // namespace lcd
