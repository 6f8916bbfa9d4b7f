// The single-interface page (page 3): a header line (tx/rx legend, the
// interface's name, the time interval) over the traffic or packet graph of
// one interface; a horizontal swipe moves to the next or previous
// interface, an upward one closes the page, the interval name steps the
// time interval and a tap elsewhere switches between bandwidth and packets.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "services/lcd/swipe_screen.h"

namespace lcd {

class AllInterfaces;
class InterfaceEntry;
class InterfaceInfo;
class LcdConfig;

class SingleInterface : public SwipeScreen {
 public:
  // `settingsChanged` stores and announces the settings record.
  SingleInterface(InterfaceInfo* interfaces, LcdConfig* cfg, function<void()> settingsChanged);
  ~SingleInterface() override;

  void build() override;
  void init() override;
  void leave() override;
  void touchUp(int totalDx, int totalDy) override;
  void compose(unsigned char* frame) override;
  void collectLayers(vector<Canvas*>& layers, int transition, bool leaving) override;
  void resetX() override;
  void resetY() override;
  void drawButton(Button&) override {}
  void drawButtonPressed(Button&) override {}
  void swipeX(int total, int absTotal) override;
  void swipeY(int total, int absTotal) override;
  void moveY(int offset, int base) override;

  virtual void setInterface(InterfaceEntry* e);
  void redrawGraphs();
  // Moves the time interval to `id`, or one step forward when 0.
  void stepInterval(uint32_t id = 0);
  InterfaceEntry* current() const { return current_; }
  // The all-interfaces page, above this one while it is dragged down.
  void setAllInterfaces(AllInterfaces* all) { all_ = all; }

  static constexpr int kHeaderHeight = 11;

 protected:
  SingleInterface(uint32_t id, InterfaceInfo* interfaces, LcdConfig* cfg, function<void()> settingsChanged);
  // What every interface page does when it comes on top: the frame colour,
  // the stored interval, the listeners and the graphs.
  void startPage();
  void drawGraph(InterfaceEntry* e, Canvas& c);
  void drawHeader();
  void interfaceChanged(InterfaceEntry* e);

  InterfaceInfo* ifaces_;
  LcdConfig* cfg_;
  function<void()> settingsChanged_;
  InterfaceEntry* current_ = nullptr;
  Canvas* header_ = nullptr;
  Canvas* prev_ = nullptr;
  Canvas* next_ = nullptr;
  bool headerDirty_ = true;
  unsigned changeToken_ = 0;
  unsigned sampleToken_ = 0;
  bool listening_ = false;
  AllInterfaces* all_ = nullptr;
};

// The stat slideshow (page 4): the graphs of the interfaces that are not
// disabled, each for its slide time; only upward strokes count (they close
// the page), a tap switches between bandwidth and packets.
class StatSlideshow : public SingleInterface {
 public:
  StatSlideshow(InterfaceInfo* interfaces, LcdConfig* cfg);
  ~StatSlideshow() override;

  void init() override;
  void leave() override;
  void touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) override;
  void setInterface(InterfaceEntry* e) override;

 private:
  InterfaceEntry* nextShown(const InterfaceEntry* after) const;
  void show(InterfaceEntry* e);
  void tick();
  unsigned timer_ = 0;
};

}  // namespace lcd
