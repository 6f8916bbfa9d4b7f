/*
 * Shows pages of interface tiles, each a name and a graph, and handles dragging sideways between
 * pages and upwards to the screen below. The current page is kept by id and looked up at each use,
 * since pages can disappear. One canvas, chosen by positionCanvas, holds the offset of the whole
 * page; the swipe methods move it, and compose lays out the current page and its neighbours from
 * it. prepare registers the listeners that keep tiles fresh, and leave removes them. showPage has
 * to run whenever the page or its set of shown tiles changes, because it also chooses that canvas.
 */
#include "services/lcd/all_interfaces.h"

#include <stdlib.h>

#include "core/iostream.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/frame.h"
#include "services/lcd/interface_info.h"
#include "services/lcd/pages.h"
#include "services/lcd/single_interface.h"
#include "services/lcd/stats_series.h"

namespace lcd {

namespace {

constexpr int kTileHeight = 21;
constexpr int kRowsPerColumn = 6;
// Two columns of 80 fill the 160 pixels of width; in each, the graph starts 40 pixels in, after
// the name.
constexpr int kColumnWidth = 80;
constexpr int kNameWidth = 40;

}  // namespace

AllInterfaces::AllInterfaces(Pages* pages, InterfaceInfo* interfaces, SingleInterface* below)
    : SwipeScreen(7, 100), pages_(pages), ifaces_(interfaces), below_(below) {
  font_ = &sharedFont(1);
}

AllInterfaces::~AllInterfaces() {
  // The listeners capture this object and must be gone before it is.
  leave();
  // canvas_ may point to empty_, which is deleted next; clearing it leaves no dangling pointer for
  // the base destructor.
  canvas_ = nullptr;
  delete empty_;
}

Page* AllInterfaces::page(uint32_t id) const { return static_cast<Page*>(pages_->find(id)); }

// Only the sign of step counts. A null or unlisted page has no neighbour, so callers can pass the
// result of page() unchecked.
Page* AllInterfaces::neighbour(const Page* p, int step) const {
  const vector<Object*>& all = pages_->objects();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != p) continue;
    if (step < 0) return i > 0 ? static_cast<Page*>(all[i - 1]) : nullptr;
    return i + 1 < all.size() ? static_cast<Page*>(all[i + 1]) : nullptr;
  }
  return nullptr;
}

// A null page gives an empty list, which lets callers treat a missing neighbour and one without
// known interfaces alike.
vector<Tile*> AllInterfaces::shownTiles(const Page* p) const {
  vector<Tile*> tiles;
  if (!p) return tiles;
  for (Tile* t : p->tiles) {
    const InterfaceEntry* e = ifaces_->entry(t->interface);
    if (e && e->known) tiles.push_back(t);
  }
  return tiles;
}

void AllInterfaces::build() {
  const vector<Object*>& all = pages_->objects();
  showPage(all.empty() ? nullptr : static_cast<Page*>(all[0]));
}

void AllInterfaces::init() {
  cout << "Controller: all interface init" << endl;
  panel_->setFrameBackground(color(kBackground));
  prepare();
}

void AllInterfaces::prepare() {
  // The flag keeps a repeated prepare from registering the listeners twice and losing the first
  // tokens.
  if (!listening_) {
    changeToken_ = ifaces_->addChangeListener([this](InterfaceEntry* e) { interfaceChanged(e); });
    sampleToken_ = ifaces_->addSampleListener([this](InterfaceEntry* e, const zl::message&) {
      Page* p = page(current_);
      // The neighbours are refreshed too, because a sideways drag brings their graphs into view.
      for (Page* q : {neighbour(p, -1), p, neighbour(p, 1)})
        for (Tile* t : shownTiles(q))
          if (t->interface == e->id()) drawTileGraph(t);
    });
    listening_ = true;
  }
  // The page may have gone or changed since it was last shown.
  Page* p = page(current_);
  if (!p && !pages_->objects().empty()) p = static_cast<Page*>(pages_->objects()[0]);
  showPage(p);
}

void AllInterfaces::leave() {
  if (!listening_) return;
  ifaces_->removeChangeListener(changeToken_);
  ifaces_->removeSampleListener(sampleToken_);
  listening_ = false;
}

void AllInterfaces::interfaceChanged(InterfaceEntry*) {
  // A tile comes or goes with its interface: the pages are laid out again.
  showPage(page(current_));
}

void AllInterfaces::drawTileGraph(Tile* t) {
  // Cleared before the checks, so a tile whose entry or graph is missing goes blank instead of
  // keeping old data.
  t->graph->clear();
  InterfaceEntry* e = ifaces_->entry(t->interface);
  if (!e) return;
  Graph* g = e->seriesType ? e->packets : e->traffic;
  if (!g) return;
  g->rescale(0);
  g->draw(*t->graph, true);
}

void AllInterfaces::drawTile(Tile* t) {
  InterfaceEntry* e = ifaces_->entry(t->interface);
  t->name->clear();
  if (e) t->name->drawText(Canvas::fitText(e->ifName, *font_, kNameWidth, false), color(kNameText), font_);
  drawTileGraph(t);
}

void AllInterfaces::showPage(Page* p) {
  // Keep the place of the page while it is shown again in a drag.
  Canvas* before = current_ ? positionCanvas() : nullptr;
  // The offset is copied out now: current_ changes next, and empty_, which may be this very
  // canvas, can be deleted below. A page redrawn at x = -30 during a drag is thus put back at -30.
  int x = before ? before->x() : 0, y = before ? before->y() : 0;
  current_ = p ? p->id() : 0;
  for (Page* q : {neighbour(p, -1), p, neighbour(p, 1)})
    for (Tile* t : shownTiles(q)) drawTile(t);
  if (shownTiles(p).empty()) {
    if (!empty_) {
      empty_ = new Canvas(160, 128, color(kBackground), font_);
      empty_->drawText("no active interfaces", color(kText), font_);
    }
    canvas_ = empty_;
  } else {
    canvas_ = nullptr;
    delete empty_;
    empty_ = nullptr;
  }
  // Not null here: either the page has a shown tile or empty_ was created above.
  positionCanvas()->setPos(x, y);
}

// Null is possible when the last shown tile has gone and showPage has not yet run, hence the
// checks in the callers.
Canvas* AllInterfaces::positionCanvas() const {
  vector<Tile*> tiles = shownTiles(page(current_));
  return tiles.empty() ? empty_ : tiles[0]->name;
}

void AllInterfaces::layout(const Page* p, int x, int y, unsigned char* frame) {
  int row = 0, column = 0;
  for (Tile* t : shownTiles(p)) {
    // Six rows of 21 pixels fit the 128 of the display.
    if (row == kRowsPerColumn) {
      // The seventh tile starts the second column at x + 80; a thirteenth ends the loop and is not
      // drawn.
      if (++column == 2) break;
      row = 0;
    }
    // The first tile lands on (x, y) itself, so laying out the current page leaves its position
    // canvas where it was.
    int tx = x + kColumnWidth * column, ty = y + kTileHeight * row;
    t->name->setPos(tx, ty);
    t->graph->setPos(tx + kNameWidth, ty);
    drawCanvas(frame, *t->name);
    drawCanvas(frame, *t->graph);
    ++row;
  }
}

void AllInterfaces::compose(unsigned char* frame) {
  Canvas* pos = positionCanvas();
  if (!pos) return;
  // Dragged up: the single-interface page comes up from below.
  if (pos->y() < 0 && below_ && below_->canvas()) {
    // Drawn before the tiles, so that the tiles lie on top where the two overlap.
    drawCanvas(frame, *below_->canvas());
    below_->compose(frame);
  }
  composeTiles(frame);
}

void AllInterfaces::composeTiles(unsigned char* frame) {
  Canvas* pos = positionCanvas();
  if (!pos) return;
  // Taken as numbers before the neighbours are laid out, since a tile shared with a neighbour may
  // be the position canvas and layout would move it.
  int x = pos->x(), y = pos->y();
  Page* p = page(current_);
  // The neighbours first: a tile shown on two pages ends where the
  // current page puts it.
  layout(neighbour(p, -1), x - 160, y, frame);
  layout(neighbour(p, 1), x + 160, y, frame);
  if (pos == empty_) {
    drawCanvas(frame, *empty_);
    return;
  }
  layout(p, x, y, frame);
}

void AllInterfaces::collectLayers(vector<Canvas*>& layers, int transition, bool leaving) {
  Canvas* pos = positionCanvas();
  if (!pos) return;
  layers.push_back(pos);
  if (!leaving && (transition == 2 || transition == 4)) panel_->setTransitionTarget(0);
}

void AllInterfaces::resetX() {
  if (Canvas* pos = positionCanvas()) pos->setPos(0, pos->y());
}

void AllInterfaces::resetY() {
  if (Canvas* pos = positionCanvas()) pos->setPos(pos->x(), 0);
  if (below_) below_->resetY();
}

void AllInterfaces::touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) {
  // The total is a reference, so clamping it here stops a downward drag for the base class and the
  // caller as well.
  if (totalDy > 0) totalDy = 0;
  SwipeScreen::touchMove(p, dx, dy, totalDx, totalDy);
}

void AllInterfaces::swipeX(int total, int) {
  Canvas* pos = positionCanvas();
  if (!pos) return;
  Page* p = page(current_);
  bool toNext = total < 0 && !shownTiles(neighbour(p, 1)).empty();
  bool toPrevious = total > 0 && !shownTiles(neighbour(p, -1)).empty();
  // With no shown tiles on the side being revealed, the page stays at 0 instead of following the
  // finger.
  pos->setPos(toNext || toPrevious ? total : 0, pos->y());
}

void AllInterfaces::swipeY(int total, int) {
  moveY(total, 0);
  // The screen below trails by one display height: a total of -40 puts this page at -40 and that
  // one at 88.
  if (below_) below_->moveY(total, 128);
}

void AllInterfaces::moveY(int offset, int base) {
  if (Canvas* pos = positionCanvas()) pos->setPos(pos->x(), offset + base);
}

void AllInterfaces::touchUp(int totalDx, int totalDy) {
  // An upward drag of 39 pixels changes the screen; one of 38 goes on to the base class.
  if (direction_ == Vertical && totalDy < 0 && abs(totalDy) > 38) {
    direction_ = None;
    panel_->popScreen(4);
    return;
  }
  if (direction_ == Horizontal) {
    direction_ = None;
    Page* p = page(current_);
    Page* next = neighbour(p, 1);
    Page* previous = neighbour(p, -1);
    Canvas* pos = positionCanvas();
    int x = pos ? pos->x() : 0;
    // Under 54 pixels the current page stays and slides back from where it was let go.
    if (abs(totalDx) < 54) {
      // An empty page has no layer: the slide ends at once.
      panel_->startTransition(nullptr, pos == empty_ ? nullptr : pos, totalDx < 0 ? 3 : 1);
      return;
    }
    if (totalDx <= -54 && !shownTiles(next).empty()) {
      showPage(next);
      // The new page starts where it was already drawn as a neighbour: released at x = -60, it
      // begins at 100 and slides on without a jump.
      positionCanvas()->setPos(x + 160, 0);
      panel_->startTransition(nullptr, positionCanvas(), 1);
      return;
    }
    if (totalDx >= 54 && !shownTiles(previous).empty()) {
      showPage(previous);
      positionCanvas()->setPos(x - 160, 0);
      panel_->startTransition(nullptr, positionCanvas(), 3);
      return;
    }
  }
  // A long sideways drag with no page to show on that side also ends up here, with direction_
  // already reset.
  SwipeScreen::touchUp(totalDx, totalDy);
}

}  // namespace lcd
