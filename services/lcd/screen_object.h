// The page framework: ScreenObject (every page), Button, ButtonScreen (a
// column of buttons that scrolls) and Panel, what a page asks of the
// controller.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/lcd/canvas.h"
#include "services/lcd/touch.h"

namespace lcd {

class FontInfo;
class ScreenObject;

// The controller's operations that pages use.
class Panel {
 public:
  virtual ~Panel() {}
  virtual void pushScreen(ScreenObject* page, int transition) = 0;
  virtual void popScreen(int transition) = 0;
  virtual void setRefresh(unsigned period) = 0;
  virtual void enableTouch() = 0;
  virtual void disableTouch(bool release) = 0;
  virtual int redraw() = 0;
  virtual TouchScreen& touch() = 0;
  virtual bool readOnly() const = 0;
  // Slide transition between two canvases (either may be null).
  virtual void startTransition(Canvas* leaving, Canvas* entering, int transition) = 0;
  // Takes the PIN screen off the stack wherever it is, without a transition.
  virtual void dropPinScreen() = 0;
  // A request to another service, answered through `cb` (a time-out is an
  // ERR_TIMEOUT reply); the post id for cancelPost.
  virtual unsigned post(zl::message msg, unsigned timeoutMs, function<void(const zl::message&)> cb) = 0;
  virtual void cancelPost(unsigned id) = 0;
  // The frame clear colour.
  virtual void setFrameBackground(Color c) = 0;
};

// The two fonts shared by every page (ids 1 and 6), made once.
const FontInfo& sharedFont(int id);

struct Button {
  uint32_t id = 0;
  string label;
  int x = 0, y = 0, width = 0, height = 0;
  CanvasView* canvas = nullptr;
  bool dimmed = false;
  function<void(Button&)> callback;
  ~Button() { delete canvas; }
};

class ScreenObject : public TouchTarget {
 public:
  ScreenObject(uint32_t id, unsigned refresh);
  ~ScreenObject() override;
  ScreenObject(const ScreenObject&) = delete;
  ScreenObject& operator=(const ScreenObject&) = delete;

  virtual void build() = 0;
  virtual void init() = 0;
  virtual void leave() {}
  void touchDown(Point p) override = 0;
  void touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) override = 0;
  void touchUp(int totalDx, int totalDy) override = 0;
  virtual void drawButtonPressed(Button& b);
  virtual void drawButton(Button& b);
  virtual void compose(unsigned char* frame) {}
  virtual void collectLayers(vector<Canvas*>& layers, int transition, bool leaving);
  virtual void resetX() {}
  virtual void resetY() {}

  uint32_t id() const { return id_; }
  unsigned refresh() const { return refresh_; }
  bool built() const { return built_; }
  void setBuilt() { built_ = true; }
  Canvas* canvas() const { return canvas_; }
  Canvas* scrollbar() const { return scrollbar_; }
  Panel* panel() const { return panel_; }
  void setPanel(Panel* p) { panel_ = p; }
  const vector<Button*>& buttons() const { return buttons_; }
  Button* button(uint32_t id) const;

 protected:
  // Inserts in ascending id order (replacing one of the same id).
  void insertButton(Button* b);
  void removeButtons();

  uint32_t id_;
  unsigned refresh_;
  bool built_ = false;
  const FontInfo* font_ = nullptr;
  Canvas* canvas_ = nullptr;
  Canvas* scrollbar_ = nullptr;
  vector<Button*> buttons_;  // ascending id
  Panel* panel_ = nullptr;
};

class ButtonScreen : public ScreenObject {
 public:
  ButtonScreen(uint32_t id, unsigned refresh) : ScreenObject(id, refresh) {}

  void touchDown(Point p) override;
  void touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) override;
  void touchUp(int totalDx, int totalDy) override;
  void resetX() override;
  void resetY() override;

  Button* addButton(uint32_t id, const string& label, function<void(Button&)> cb, int x, int width,
                    bool advance, bool dimmed);
  void addBackButton();
  void relayout();
  bool hitTest(const Button& b, Point p) const;
  int cursor() const { return cursor_; }

 protected:
  // Makes the main canvas (160 x 128) on `background` with the screen's font.
  void makeCanvas(Color background);
  void updateScrollbar();

  int topMargin_ = 5;
  int cursor_ = 5;
  Button* hovered_ = nullptr;
};

}  // namespace lcd
