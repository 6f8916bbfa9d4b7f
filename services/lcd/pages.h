// Pages: the user-ordered table of the all-interfaces pages (handler 4,
// "/zelu/store/glintpad-pages"), each up to twelve interface ids, with the
// default pages made from the router's physical interfaces, and the tiles
// (an interface's name and small graph canvases) that the pages share.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/vector.h"
#include "platform/qbox/aomap.h"
#include "services/lcd/canvas.h"

namespace lcd {

class InterfaceInfo;
class InterfaceEntry;
class Pages;

struct Tile {
  uint32_t interface = 0;
  Canvas* name = nullptr;
  Canvas* graph = nullptr;
  unsigned count = 0;
  ~Tile() {
    delete name;
    delete graph;
  }
};

class Page : public OObject {
 public:
  explicit Page(const Pages* owner) : owner_(owner) {}
  string name() const override { return string("page"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  vector<uint32_t> interfaces;
  vector<Tile*> tiles;

 private:
  const Pages* owner_;
};

class Pages : public AOmap {
 public:
  Pages(InterfaceInfo* interfaces, function<bool()> panelDisabled);
  ~Pages() override;

  // After the store is loaded: waits for the interface table, then makes
  // the default pages when the table has none.
  void start();

  Object* createObject() override;
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  void afterAdd(Object* obj) override;
  void afterSet(Object* obj) override;
  void afterRemove(Object* obj) override;

  const vector<uint32_t>& defaults() const { return defaults_; }
  unsigned defaultPages() const { return unsigned((defaults_.size() + 11) / 12); }
  // The tile of an interface (null when no page ever listed it).
  const Tile* tile(uint32_t interface) const;

 private:
  zl::message checkList(const Page* p) const;
  void attach(Page* p);
  void detach(Page* p);
  void makeDefaults();

  InterfaceInfo* ifaces_;
  function<bool()> panelDisabled_;
  vector<uint32_t> defaults_;
  vector<Tile*> tiles_;
  unsigned timer_ = 0;
  vector<uint32_t> before_;  // the list of a page being changed
};

}  // namespace lcd
