/*
 * Lists the stations of one wireless interface as buttons with a live signal graph. refresh() runs
 * on a timer in a mark-and-sweep manner: it removes stations the last reading did not mark as
 * seen, clears the marks and starts a new reading. record() then marks, adds or updates a station
 * for each reply. A station and its button are tied only by sharing an id, so both must be added
 * and removed together. leave() stops the timer and the reading before it frees the graphs.
 */
#include "services/lcd/registration_table.h"

#include <stdio.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/stats_series.h"

namespace lcd {

namespace {

constexpr zl::raw_id kMac(1);
constexpr zl::u32_id kInterface(2);
// Field 7 of a station's record: its signal level (signed, dBm).
constexpr uint32_t kSignalField = 7;
// This id belongs to the back button, so record() ignores a station carrying it.
constexpr uint32_t kBack = 0xFFFFFFFFu;

string macText(const vector<unsigned char>& mac) {
  string s;
  for (size_t i = 0; i < mac.size(); ++i) {
    // Room for a colon, two hex digits and the terminator. Bytes 0A and 1B give "0A:1B".
    char b[4];
    snprintf(b, sizeof(b), i ? ":%02X" : "%02X", mac[i]);
    s += b;
  }
  return s;
}

// A station's signal over the range -82 to -32 dBm.
LevelGraph* newSignalGraph() {
  LevelGraph* g = new LevelGraph(-82, -32, IntervalSet::get());
  g->addSeries(kSignalField, color(kSignalLine), color(kSignalFill));
  return g;
}

}  // namespace

RegistrationTable::RegistrationTable() : ButtonScreen(0, 0) { font_ = &sharedFont(1); }

RegistrationTable::~RegistrationTable() { leave(); }

void RegistrationTable::build() { makeCanvas(color(kMenuBackground)); }

// Cancels the timer and any reading under way, as both callbacks use this object. It may be called
// when neither is active.
void RegistrationTable::stop() {
  zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
  if (getall_ != 0xffffffffu) zl::stopAsyncGetall(getall_);
  getall_ = 0xffffffffu;
}

void RegistrationTable::init() {
  cout << "Controller: registration table init" << endl;
  stop();
  removeButtons();
  // The buttons are gone, so a pointer to one of them must not remain.
  hovered_ = nullptr;
  canvas_->clear();
  addBackButton();
  relayout();
  refresh();
}

void RegistrationTable::leave() {
  stop();
  for (Station& s : stations_) delete s.graph;
  stations_.clear();
}

// The pointer leads into stations_ and holds only until an element is added or removed.
RegistrationTable::Station* RegistrationTable::station(uint32_t id) {
  for (Station& s : stations_)
    if (s.id == id) return &s;
  return nullptr;
}

// Frees the station's graph, then its button, and closes the gap in the column. The id is copied
// first because it is needed after the entry is erased.
void RegistrationTable::removeStation(size_t index) {
  uint32_t id = stations_[index].id;
  cout << "RegistrationTable: Removing: " << id << endl;
  delete stations_[index].graph;
  stations_.erase(stations_.begin() + index);
  Button* gone = button(id);
  if (!gone) return;
  // The shift is the button's height plus the 5-pixel gap, so a button 15 high moves the rest up
  // by 20.
  int y = gone->y, shift = gone->height + 5;
  for (size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i] == gone) buttons_.erase(buttons_.begin() + i);
  if (hovered_ == gone) hovered_ = nullptr;
  delete gone;
  // The buttons below move up into its place.
  for (Button* b : buttons_) {
    if (b->y <= y) continue;
    b->y -= shift;
    // The view was made for the old position, so a new one is made at the moved coordinates.
    delete b->canvas;
    b->canvas = new CanvasView(canvas_, b->x, b->y, b->width, b->height);
  }
  // The layout position goes back by the same amount, so the freed space is not kept at the end.
  cursor_ -= shift;
}

void RegistrationTable::refresh() {
  timer_ = 0;
  bool removed = false;
  // Runs from the end, so an erase shifts only entries already visited.
  for (size_t i = stations_.size(); i-- > 0;) {
    if (stations_[i].seen) continue;
    removeStation(i);
    removed = true;
  }
  if (removed) {
    canvas_->clear();
    relayout();
    panel_->redraw();
  }
  for (Station& s : stations_) s.seen = false;
  // At most one reading runs at a time; one that is still unfinished is stopped.
  if (getall_ != 0xffffffffu) zl::stopAsyncGetall(getall_);
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{88, 1});
  req.set(SYS_CMD, uint32_t(CMD_GETALL));
  req.set(STD_FLAGS, uint32_t(7));
  getall_ = zl::sendAsyncGetall(
      req,
      [this](const zl::message& r) {
        if (r.empty()) {
          getall_ = 0xffffffffu;
          panel_->redraw();
          return;
        }
        record(r);
      },
      nullptr);
  timer_ = zl::getRunner()->addTimer(100, [this]() { refresh(); });
}

void RegistrationTable::record(const zl::message& r) {
  // The reading is not limited to one interface, so records of other interfaces are dropped here.
  if (zl::isError(r) || r.get(kInterface, 0u) != interface_) return;
  uint32_t id = r.get(STD_ID, 0u);
  if (id == kBack) return;
  Station* s = station(id);
  if (!s) {
    addButton(id, macText(r.get(kMac, vector<unsigned char>())), function<void(Button&)>(), 15, 130, true, false);
    stations_.push_back({id, false, newSignalGraph()});
    // Taken after push_back, which may move the elements of stations_.
    s = &stations_.back();
    relayout();
  }
  s->seen = true;
  s->graph->addSample(r);
  if (Button* b = button(id)) drawButton(*b);
}

void RegistrationTable::drawButton(Button& b) {
  // The back button and a button with no station entry are drawn in the ordinary way. That
  // includes a new button drawn before record() has stored its station.
  Station* s = b.id == kBack ? nullptr : station(b.id);
  if (!s || !b.canvas) {
    ButtonScreen::drawButton(b);
    return;
  }
  // The station's signal fills the button; the address sits on a
  // translucent box in the middle.
  b.canvas->fill(color(kBackground));
  s->graph->draw(*b.canvas, true);
  b.canvas->drawRect(0, 0, b.width, b.height + 1, color(&b == hovered_ ? kButtonOutlinePressed : kButtonOutline));
  int w = Canvas::textWidth(b.label, *font_);
  int h = font_->lineHeight();
  int x = (b.width - w) / 2, y = (b.height - h) / 2;
  // Keeps the low 24 bits of the fill colour and puts 0x93 in the top byte.
  Color box = (color(kButtonFill) & 0xffffff) | 0x93000000u;
  b.canvas->fillRect(x, y, w, h, box, box);
  b.canvas->drawTextAt(b.label, color(kButtonText), font_, y + h - 2, x);
}

}  // namespace lcd
