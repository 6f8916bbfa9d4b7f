/*
 * Keeps a table of one to five pages, each listing up to twelve interfaces, and the tiles those
 * pages share. The check methods refuse a bad change before it happens, and the after methods then
 * bring the tile use counts in line with the new lists. start() runs once the store is loaded: it
 * polls until interfaces exist, collects the default ids, attaches restored pages and makes
 * default pages if there are none. An empty message from a check means the change is accepted.
 */
#include "services/lcd/pages.h"

#include <stdio.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/interface_info.h"

namespace lcd {

namespace {

constexpr zl::u32_array_id kInterfaces(401);
constexpr unsigned kSaveDefaults = 0x20000000u;

// Joins the ids with single spaces for the log, so 3 and 7 give "3 7". Sixteen bytes are enough,
// as a 32-bit number has at most ten digits.
string idList(const vector<uint32_t>& ids) {
  string s;
  for (uint32_t id : ids) {
    if (!s.empty()) s += ' ';
    char b[16];
    snprintf(b, sizeof(b), "%u", id);
    s += b;
  }
  return s;
}

}  // namespace

void Page::save(zl::message& m, unsigned flags) const {
  m.set(kInterfaces, interfaces);
  // The stored form holds just the interface list; the default flag and default list are worked
  // out afresh for other readers.
  if (flags & SAVE_STORE) return;
  unsigned defaults = owner_->defaultPages();
  bool isDefault = id() <= defaults;
  m.set(STD_DEFAULT, isDefault);
  if ((flags & kSaveDefaults) && isDefault) {
    const vector<uint32_t>& all = owner_->defaults();
    vector<uint32_t> mine;
    // Page ids start at 1, so page n owns the default ids from (n - 1) * 12 up to n * 12. With 13
    // defaults, page 2 starts at index 12 and gets one id.
    for (size_t i = size_t(id() - 1) * 12; i < all.size() && i < size_t(id()) * 12; ++i) mine.push_back(all[i]);
    cout << "Page: export " << id() << ", first: " << (id() - 1) * 12 << ", last: " << defaults * 12 - 1
         << ", default interfaces: " << idList(mine) << endl;
    zl::message d;
    d.set(kInterfaces, mine);
    m.set(STD_DEFAULTS, d);
  }
}

void Page::load(const zl::message& m, unsigned) {
  if (const vector<uint32_t>* v = m.find(kInterfaces)) interfaces = *v;
}

Pages::Pages(InterfaceInfo* interfaces, function<bool()> panelDisabled)
    : AOmap("/zelu/store/glintpad-pages", 1, 0xfffffffdu), ifaces_(interfaces),
      panelDisabled_(static_cast<function<bool()>&&>(panelDisabled)) {}

Pages::~Pages() {
  // The timer's callback captures this object, so it must not outlive it.
  zl::getRunner()->removeTimer(timer_);
  for (Tile* t : tiles_) delete t;
}

Object* Pages::createObject() { return new Page(this); }

void Pages::copyObject(Object* dst, const Object* src) {
  static_cast<Page*>(dst)->interfaces = static_cast<const Page*>(src)->interfaces;
}

// Also returns a tile whose count has dropped to zero, because tiles stay in tiles_ until the
// destructor.
const Tile* Pages::tile(uint32_t interface) const {
  for (const Tile* t : tiles_)
    if (t->interface == interface) return t;
  return nullptr;
}

// A list of 12 passes and one of 13 is refused. Repeated ids are not refused; attach() then counts
// the shared tile once for each mention.
zl::message Pages::checkList(const Page* p) const {
  if (p->interfaces.empty()) return zl::failedMsg("no interfaces set");
  if (p->interfaces.size() > 12) return zl::failedMsg("can not add more interfaces");
  for (uint32_t id : p->interfaces)
    if (!ifaces_->entry(id)) return zl::failedMsg("interface not found");
  return zl::message();
}

zl::message Pages::checkAdd(Object* obj) {
  if (count() >= 5) return zl::failedMsg("can not add more pages");
  return checkList(static_cast<Page*>(obj));
}

zl::message Pages::checkSet(Object* obj, Object* old) {
  if (panelDisabled_ && panelDisabled_()) return zl::failedMsg("lcd is disabled");
  zl::message r = checkList(static_cast<Page*>(obj));
  // The old list is kept only for an accepted change. afterSet() needs it, since by then the page
  // already holds the new list.
  if (r.empty()) before_ = static_cast<Page*>(old)->interfaces;
  return r;
}

zl::message Pages::checkRemove(Object*) {
  if (count() == 1) return zl::failedMsg("can not remove last page");
  return zl::message();
}

void Pages::detach(Page* p) {
  for (Tile* t : p->tiles)
    if (t->count) --t->count;
  p->tiles.clear();
}

// Rebuilds the page's tile list from its interface ids and adds one use to each tile, creating a
// tile on first use. An id that is missing from the interface table is skipped, so tiles can be
// shorter than interfaces.
void Pages::attach(Page* p) {
  p->tiles.clear();
  for (uint32_t id : p->interfaces) {
    if (!ifaces_->entry(id)) continue;
    Tile* t = nullptr;
    for (Tile* x : tiles_)
      if (x->interface == id) t = x;
    if (!t) {
      t = new Tile;
      t->interface = id;
      t->name = new Canvas(40, 21, color(kBackground));
      t->graph = new Canvas(40, 21, color(kBackground));
      tiles_.push_back(t);
    }
    ++t->count;
    p->tiles.push_back(t);
  }
}

void Pages::afterAdd(Object* obj) { attach(static_cast<Page*>(obj)); }

void Pages::afterSet(Object* obj) {
  Page* p = static_cast<Page*>(obj);
  // The tiles of the list before the change give up this page.
  for (uint32_t id : before_) {
    for (Tile* t : tiles_)
      if (t->interface == id && t->count) --t->count;
  }
  before_.clear();
  p->tiles.clear();
  // Attaching after the release leaves a kept interface's count unchanged: going from 1, 2 to 2, 3
  // lowers tiles 1 and 2, then raises 2 and 3.
  attach(p);
}

void Pages::afterRemove(Object* obj) { detach(static_cast<Page*>(obj)); }

void Pages::start() {
  zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
  if (ifaces_->count() == 0) {
    timer_ = zl::getRunner()->addTimer(100, [this]() {
      // This timer has fired, so its id is forgotten before start() runs again and perhaps sets a
      // new one.
      timer_ = 0;
      start();
    });
    return;
  }
  defaults_.clear();
  for (Object* o : ifaces_->objects()) {
    const InterfaceEntry* e = static_cast<const InterfaceEntry*>(o);
    if (e->plain()) defaults_.push_back(e->id());
  }
  cout << "Pages: default interfaces: " << idList(defaults_) << endl;
  // Restored pages list their tiles too.
  for (Object* o : objects()) {
    Page* p = static_cast<Page*>(o);
    // A page that already has tiles is left alone, because attaching it again would count its uses
    // twice.
    if (p->tiles.empty()) attach(p);
  }
  if (count() > 0) return;
  makeDefaults();
}

// Cuts the default ids into runs of twelve: 25 ids give pages of 12, 12 and 1. No default ids
// means no pages.
void Pages::makeDefaults() {
  for (size_t at = 0; at < defaults_.size(); at += 12) {
    Page* p = new Page(this);
    for (size_t i = at; i < defaults_.size() && i < at + 12; ++i) p->interfaces.push_back(defaults_[i]);
    if (!add(p)) {
      // A refused page still belongs to this method, and the remaining ids are given up with it.
      delete p;
      break;
    }
    attach(p);
  }
  cout << "Page: default pages added" << endl;
}

}  // namespace lcd
