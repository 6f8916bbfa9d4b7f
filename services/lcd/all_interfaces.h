// The all-interfaces page (page 7): the pages of the page store, each up to
// twelve tiles (an interface's name and its small graph) in two columns of
// six; horizontal swipes move to the neighbour pages that have tiles, an
// upward drag closes the page and brings the single-interface page back up.
// It is opened by a downward drag on the single-interface page.
#pragma once

#include <stdint.h>

#include "services/lcd/swipe_screen.h"

namespace lcd {

class InterfaceEntry;
class InterfaceInfo;
class Page;
class Pages;
class SingleInterface;
struct Tile;

class AllInterfaces : public SwipeScreen {
 public:
  AllInterfaces(Pages* pages, InterfaceInfo* interfaces, SingleInterface* below);
  ~AllInterfaces() override;

  void build() override;
  void init() override;
  // What init does without announcing the page: the listeners and the
  // tiles, so that the page is ready while the single-interface page is
  // dragged down to it.
  void prepare();
  // The tiles of the page and its neighbours (the single-interface page
  // shows them above it while it is dragged down).
  void composeTiles(unsigned char* frame);
  void leave() override;
  void compose(unsigned char* frame) override;
  void collectLayers(vector<Canvas*>& layers, int transition, bool leaving) override;
  void resetX() override;
  void resetY() override;
  void drawButton(Button&) override {}
  void drawButtonPressed(Button&) override {}
  void touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) override;
  void touchUp(int totalDx, int totalDy) override;
  void swipeX(int total, int absTotal) override;
  void swipeY(int total, int absTotal) override;
  void moveY(int offset, int base) override;

  // The page shown (its store id; 0 before the first is shown).
  uint32_t currentPage() const { return current_; }

 private:
  // The page of the store with that id, and its neighbours in store order
  // (null at the ends).
  Page* page(uint32_t id) const;
  Page* neighbour(const Page* p, int step) const;
  // The tiles of a page whose interface is in the interface table now.
  vector<Tile*> shownTiles(const Page* p) const;
  // Shows page p: its tiles and those of its neighbours are drawn.
  void showPage(Page* p);
  void drawTile(Tile* t);
  void drawTileGraph(Tile* t);
  // The canvas whose position is the page's: the first tile's name, or the
  // empty-page canvas.
  Canvas* positionCanvas() const;
  void layout(const Page* p, int x, int y, unsigned char* frame);
  void interfaceChanged(InterfaceEntry* e);

  Pages* pages_;
  InterfaceInfo* ifaces_;
  SingleInterface* below_;
  uint32_t current_ = 0;
  Canvas* empty_ = nullptr;
  bool listening_ = false;
  unsigned changeToken_ = 0;
  unsigned sampleToken_ = 0;
};

}  // namespace lcd
