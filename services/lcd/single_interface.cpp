/*
 * Shows one interface's graph under a header and keeps the graphs of its two neighbours ready on
 * canvases to the left and right, so a swipe can drag them into view. build() makes the canvases,
 * init() picks the interface and registers the listeners, and leave() removes them. Touch movement
 * only shifts canvas positions; touchUp() decides whether the stroke changes interface, opens or
 * closes a page, or was a tap. The chosen interface and time interval are written back to the
 * shared settings record. StatSlideshow reuses the drawing but moves on by a timer and leaves the
 * stored interface alone.
 */
#include "services/lcd/single_interface.h"

#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qmsg/runner.h"
#include "services/lcd/all_interfaces.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/frame.h"
#include "services/lcd/interface_info.h"
#include "services/lcd/lcd_config.h"
#include "services/lcd/stats_series.h"

namespace lcd {

namespace {

const FontInfo& graphFont() {
  static FontInfo f(0);
  return f;
}

const char* intervalName(uint32_t id) {
  const Interval* iv = IntervalSet::get().find(id);
  return iv ? iv->name.c_str() : "";
}

}  // namespace

SingleInterface::SingleInterface(InterfaceInfo* interfaces, LcdConfig* cfg, function<void()> settingsChanged)
    : SingleInterface(3, interfaces, cfg, static_cast<function<void()>&&>(settingsChanged)) {}

SingleInterface::SingleInterface(uint32_t id, InterfaceInfo* interfaces, LcdConfig* cfg,
                                 function<void()> settingsChanged)
    : SwipeScreen(id, 100),
      ifaces_(interfaces),
      cfg_(cfg),
      settingsChanged_(static_cast<function<void()>&&>(settingsChanged)) {
  font_ = &sharedFont(1);
}

SingleInterface::~SingleInterface() {
  // Inside a destructor this runs SingleInterface's own leave(), not an override. It also calls
  // into all_, so that page must still exist here.
  leave();
  // canvas_ is left to the base class. Swipes only exchange the pointers canvas_, prev_ and next_,
  // so the three stay distinct and none is freed twice.
  delete header_;
  delete prev_;
  delete next_;
}

void SingleInterface::build() {
  const int graphHeight = 128 - kHeaderHeight;
  Color bg = color(kBackground);
  header_ = new Canvas(160, kHeaderHeight, bg, font_);
  canvas_ = new Canvas(160, graphHeight, bg, &graphFont());
  canvas_->setPos(0, kHeaderHeight);
  prev_ = new Canvas(160, graphHeight, bg, &graphFont());
  prev_->setPos(-160, kHeaderHeight);
  next_ = new Canvas(160, graphHeight, bg, &graphFont());
  next_->setPos(160, kHeaderHeight);
  // The interval name at the header's right end steps the time interval.
  int side = Canvas::textWidth("weekly", *font_) + 3;
  Button* b = new Button;
  b->id = 0;
  b->x = 160 - side;
  b->y = 0;
  b->width = side;
  b->height = side;
  b->callback = [this](Button&) { stepInterval(); };
  insertButton(b);
  InterfaceEntry* e = ifaces_->entry(cfg_->interface);
  // The stored interface is used only while it is known; otherwise the page starts with the first
  // present one, or with none.
  current_ = e && e->known ? e : ifaces_->nextPresent(nullptr);
  headerDirty_ = true;
  // A downward drag draws the all-interfaces page before it is ever pushed, so it has to be built
  // together with this one.
  if (all_ && !all_->built()) {
    all_->setPanel(panel_);
    all_->build();
    all_->setBuilt();
  }
}

void SingleInterface::init() {
  cout << "Controller: single interface init" << endl;
  startPage();
  // The interface may have gone while the page was hidden and its listeners were off, so it is
  // checked again here.
  if (!current_ || !current_->known) current_ = ifaces_->nextPresent(current_);
  if (current_) setInterface(current_);
  redrawGraphs();
  if (all_) all_->prepare();
}

void SingleInterface::startPage() {
  panel_->setFrameBackground(color(kBackground));
  stepInterval(cfg_->interval);
  // The flag keeps a repeated init() from registering the listeners twice, which would lose the
  // first pair of tokens.
  if (!listening_) {
    changeToken_ = ifaces_->addChangeListener([this](InterfaceEntry* e) { interfaceChanged(e); });
    // A sample redraws only the graph in the middle; the neighbours wait for the next
    // redrawGraphs().
    sampleToken_ = ifaces_->addSampleListener([this](InterfaceEntry* e, const zl::message&) {
      if (e == current_) drawGraph(current_, *canvas_);
    });
    listening_ = true;
  }
}

void SingleInterface::leave() {
  if (all_) all_->leave();
  if (!listening_) return;
  ifaces_->removeChangeListener(changeToken_);
  ifaces_->removeSampleListener(sampleToken_);
  listening_ = false;
}

void SingleInterface::interfaceChanged(InterfaceEntry* e) {
  if (e != current_) return;
  if (!e->known) {
    // The interface is gone (its entry may be removed right after): the
    // page moves on, or shows none when it was the last one.
    InterfaceEntry* n = ifaces_->nextPresent(e);
    // The search can come back to the interface that just went, which counts as finding none.
    if (n && n != e)
      setInterface(n);
    else
      current_ = nullptr;
  }
  redrawGraphs();
}

// Makes `e` the shown interface and moves the `single` mark to it from the one stored in the
// settings, announcing both entries. The old entry is looked up by the stored id, so this must
// happen before cfg_->interface is overwritten.
void SingleInterface::setInterface(InterfaceEntry* e) {
  current_ = e;
  headerDirty_ = true;
  if (!e) return;
  InterfaceEntry* old = ifaces_->entry(cfg_->interface);
  if (old && old != e && old->single) {
    old->single = false;
    ifaces_->changed(old);
  }
  if (!e->single) {
    e->single = true;
    ifaces_->changed(e);
  }
  if (cfg_->interface != e->id()) {
    cfg_->interface = e->id();
    // The callback may be empty, as it is for StatSlideshow, hence the test.
    if (settingsChanged_) settingsChanged_();
  }
}

void SingleInterface::stepInterval(uint32_t id) {
  IntervalSet& set = IntervalSet::get();
  uint32_t from = set.current();
  uint32_t to = id;
  // Id 0 or an id that is not in the set means one step forward, and after the last interval the
  // first one follows. The set must therefore hold at least one interval.
  if (!to || !set.find(to)) {
    const Interval* n = set.next(from);
    to = n ? n->id : set.intervals()[0].id;
  }
  set.setCurrent(to);
  cout << "SingleInterfaceBase: switching time interval from: " << intervalName(from)
       << " to: " << intervalName(to) << endl;
  if (cfg_->interval != to) {
    cfg_->interval = to;
    if (settingsChanged_) settingsChanged_();
  }
  headerDirty_ = true;
  redrawGraphs();
}

void SingleInterface::drawGraph(InterfaceEntry* e, Canvas& c) {
  // Cleared before the checks, so a missing interface or graph leaves an empty canvas and not the
  // previous picture.
  c.clear();
  if (!e) return;
  Graph* g = e->seriesType ? e->packets : e->traffic;
  if (!g) return;
  g->rescale(0);
  g->draw(c, false);
}

void SingleInterface::redrawGraphs() {
  if (!canvas_) return;
  drawGraph(current_, *canvas_);
  drawGraph(current_ ? ifaces_->previousPresent(current_) : nullptr, *prev_);
  drawGraph(current_ ? ifaces_->nextPresent(current_) : nullptr, *next_);
}

void SingleInterface::drawHeader() {
  headerDirty_ = false;
  header_->clear();
  const FontInfo& f = *font_;
  // With a header of 11 rows this gives 4 and 9: the 5-pixel squares start at row 2 and the text
  // baseline is row 9.
  int square = kHeaderHeight / 2 - 1;
  int base = kHeaderHeight - 2;
  int txw = Canvas::textWidth("tx ", f), rxw = Canvas::textWidth("rx ", f);
  header_->fillRect(2, square - 2, 5, 5, color(kTxLine), color(kTxFill));
  header_->drawTextAt("tx", color(kNameText), &f, base, 10);
  header_->fillRect(txw + 13, square - 2, 5, 5, color(kRxLine), color(kRxFill));
  header_->drawTextAt("rx", color(kNameText), &f, base, txw + 21);
  string interval = intervalName(IntervalSet::get().current());
  int iw = Canvas::textWidth(interval, f);
  if (current_) {
    // The name starts at txw + rxw + 24 and may be 133 - iw - rxw - txw wide, so it ends by 157 -
    // iw, where the interval name begins.
    string name = Canvas::fitText(current_->ifName, f, 133 - iw - rxw - txw, true);
    header_->drawTextAt(name, color(kCommentText), &f, base, txw + rxw + 24);
  }
  header_->drawTextAt(interval, color(kNameText), &f, base, 157 - iw);
}

void SingleInterface::compose(unsigned char* frame) {
  if (!header_) return;
  if (headerDirty_) drawHeader();
  // The neighbours rest at x = -160 and x = 160, fully off the screen, and are drawn only once a
  // swipe has moved them inwards.
  if (prev_->x() > -160) drawCanvas(frame, *prev_);
  if (next_->x() < 160) drawCanvas(frame, *next_);
  drawCanvas(frame, *header_);
  // Dragged down: the all-interfaces page comes down from above.
  if (all_ && header_->y() > 0) all_->composeTiles(frame);
}

void SingleInterface::collectLayers(vector<Canvas*>& layers, int transition, bool leaving) {
  if (!canvas_) return;
  layers.push_back(canvas_);
  layers.push_back(header_);
  if (leaving) return;
  // Coming in from above, both canvases start 128 rows higher, the header at -128 and the graph at
  // 11 - 128 = -117. The target is the graph's final row, not 0, because the header sits above it.
  if (transition == 2) {
    panel_->setTransitionTarget(kHeaderHeight);
    header_->setPos(0, -128);
    canvas_->setPos(0, kHeaderHeight - 128);
  } else if (transition == 4) {
    panel_->setTransitionTarget(kHeaderHeight);
  }
}

void SingleInterface::resetX() {
  if (!canvas_) return;
  prev_->setPos(-160, prev_->y());
  canvas_->setPos(0, canvas_->y());
  next_->setPos(160, next_->y());
}

void SingleInterface::resetY() {
  if (!canvas_) return;
  header_->setPos(header_->x(), 0);
  canvas_->setPos(canvas_->x(), kHeaderHeight);
  prev_->setPos(prev_->x(), kHeaderHeight);
  next_->setPos(next_->x(), kHeaderHeight);
}

void SingleInterface::swipeX(int total, int) {
  // The neighbours follow the finger with a gap of 5 pixels: at total = -40 the canvases stand at
  // -205, -40 and 125.
  prev_->setPos(total - 160 - 5, prev_->y());
  canvas_->setPos(total, canvas_->y());
  next_->setPos(total + 160 + 5, next_->y());
}

void SingleInterface::swipeY(int total, int absTotal) {
  // A vertical drag stops after 60 rows either way: a total of 75 gives 60, and the all-interfaces
  // page, which starts at -128, then stands at -68.
  int offset = absTotal >= 60 ? (total < 0 ? -60 : 60) : total;
  moveY(offset, 0);
  if (all_ && total > 0) all_->moveY(offset, -128);
}

void SingleInterface::moveY(int offset, int base) {
  header_->setPos(header_->x(), offset + base);
  canvas_->setPos(canvas_->x(), offset + base + kHeaderHeight);
}

// Ends a stroke. Sideways, less than 54 pixels slides the old graph back and 54 or more changes
// interface; downwards 39 opens the all-interfaces page and upwards 39 closes this one. What is
// left is a tap or a stroke too short to count, and that goes on to SwipeScreen. The other
// branches return early, so they reset direction_ themselves.
void SingleInterface::touchUp(int totalDx, int totalDy) {
  if (direction_ == Horizontal && current_) {
    direction_ = None;
    if (abs(totalDx) < 54) {
      panel_->startTransition(totalDx < 0 ? next_ : prev_, canvas_, totalDx < 0 ? 3 : 1);
    } else if (totalDx <= -54) {
      cout << "SingleInterface: next interface" << endl;
      // The neighbour's canvas already shows the new graph, so the pointers are exchanged before
      // the transition starts; redrawGraphs() below then fills all three for the new interface.
      Canvas* old = canvas_;
      canvas_ = next_;
      next_ = old;
      setInterface(ifaces_->nextPresent(current_));
      panel_->startTransition(old, canvas_, 1);
    } else {
      cout << "SingleInterface: previous interface" << endl;
      Canvas* old = canvas_;
      canvas_ = prev_;
      prev_ = old;
      setInterface(ifaces_->previousPresent(current_));
      panel_->startTransition(old, canvas_, 3);
    }
    redrawGraphs();
    return;
  }
  if (direction_ == Vertical && all_ && totalDy >= 39) {
    cout << "SingleInterface: open AllInterface" << endl;
    direction_ = None;
    panel_->pushScreen(all_, 2);
    return;
  }
  if (direction_ == Vertical && totalDy < 0 && abs(totalDy) > 38) {
    cout << "SingleInterface: close screen" << endl;
    direction_ = None;
    panel_->popScreen(4);
    return;
  }
  if (!moved_) {
    if (pressed_) {
      Button* b = pressed_;
      // Cleared before the callback runs, so the press is used up once.
      pressed_ = nullptr;
      if (b->callback) b->callback(*b);
    } else {
      cout << "SingleInterface: change type" << endl;
      for (Object* o : ifaces_->objects()) {
        InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
        // Flips between 0 and 1 for each known interface, so the choice holds when swiping to
        // another one.
        if (e->known) e->seriesType = (e->seriesType + 1) % 2;
      }
      headerDirty_ = true;
    }
  }
  SwipeScreen::touchUp(totalDx, totalDy);
  redrawGraphs();
}

StatSlideshow::StatSlideshow(InterfaceInfo* interfaces, LcdConfig* cfg)
    : SingleInterface(4, interfaces, cfg, function<void()>()) {}

// The pending timer's callback holds `this`, so it must not outlive the page.
StatSlideshow::~StatSlideshow() { zl::getRunner()->removeTimer(timer_); }

InterfaceEntry* StatSlideshow::nextShown(const InterfaceEntry* after) const {
  const vector<Object*>& all = ifaces_->objects();
  size_t at = all.size();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == after) at = i;
  // One round that starts after `after` and tries that entry last, so a lone enabled interface
  // stays on. With three entries and `after` at index 2 the order is 0, 1, 2. An empty list skips
  // the loop and gives null.
  for (size_t n = 1; n <= all.size(); ++n) {
    InterfaceEntry* e = static_cast<InterfaceEntry*>(all[(at + n) % all.size()]);
    if (e->known && !e->disabled) return e;
  }
  return nullptr;
}

// Only the display changes: unlike the base version, this neither moves the `single` mark nor
// touches the settings, since the slideshow passes through interfaces by itself.
void StatSlideshow::setInterface(InterfaceEntry* e) {
  current_ = e;
  headerDirty_ = true;
}

void StatSlideshow::show(InterfaceEntry* e) {
  zl::getRunner()->removeTimer(timer_);
  // Also used when there is nothing to show, so the timer keeps running and looks again for an
  // interface. A slideTime of 5 gives 500, and 0 keeps 100.
  unsigned period = 100;
  if (e) {
    cout << "StatSlideshow: showing " << e->ifName << endl;
    setInterface(e);
    drawGraph(current_, *canvas_);
    if (e->slideTime) period = e->slideTime * 100;
  }
  timer_ = zl::getRunner()->addTimer(period, [this]() {
    timer_ = 0;
    tick();
  });
}

void StatSlideshow::tick() { show(nextShown(current_)); }

void StatSlideshow::init() {
  cout << "Controller: stat-slideshow init" << endl;
  startPage();
  show(nextShown(nullptr));
}

void StatSlideshow::leave() {
  zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
  SingleInterface::leave();
}

void StatSlideshow::touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) {
  // Sideways and downward totals are wiped in the caller's own variables before the base class
  // sees them, so only upward movement can add up.
  totalDx = 0;
  if (totalDy > 0) totalDy = 0;
  SwipeScreen::touchMove(p, dx, dy, totalDx, totalDy);
}

}  // namespace lcd
