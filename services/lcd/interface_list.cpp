/*
 * Draws the pages that lead from the list of present interfaces, through one interface's menu, to
 * the choice of graph shown on the single-interface page. Each level hands the next an interface
 * id before pushing it, and the entry is looked up in the shared InterfaceInfo table when it is
 * needed. While the list is listening, change notices update or rebuild its buttons and samples
 * repaint their live graphs. The graph kind lives in the entries themselves, so the list and the
 * single-interface page share it.
 */
#include "services/lcd/interface_list.h"

#include "core/iostream.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/addresses.h"
#include "services/lcd/font.h"
#include "services/lcd/interface_details.h"
#include "services/lcd/interface_info.h"
#include "services/lcd/registration_table.h"
#include "services/lcd/single_interface.h"
#include "services/lcd/stats_series.h"

namespace lcd {

namespace {

bool linkUp(const InterfaceEntry* e) { return (e->flags & 0x100) != 0; }

}  // namespace

// --- stat selection -------------------------------------------------------------

StatSelection::StatSelection(InterfaceInfo* interfaces, MenuTargets* targets)
    : ButtonScreen(0, 0), ifaces_(interfaces), targets_(targets) {
  font_ = &sharedFont(1);
}

void StatSelection::build() {
  makeCanvas(color(kMenuBackground));
  addBackButton();
  addButton(0, "Bandwidth", [this](Button&) { choose(0); }, 15, 130, true, false);
  addButton(1, "Packets", [this](Button&) { choose(1); }, 15, 130, true, false);
  relayout();
}

void StatSelection::init() { cout << "Controller: stat selection init" << endl; }

void StatSelection::choose(int type) {
  InterfaceEntry* e = ifaces_->entry(interface_);
  SingleInterface* page = static_cast<SingleInterface*>(targets_->page(3));
  if (!e || !page) return;
  panel_->pushScreen(page, 2);
  // The page gets the entry itself, not the id, so the null check above has to come first.
  page->setInterface(e);
  // The kinds of all graphs move together, one step at a time, until this
  // interface shows the chosen one.
  while (e->seriesType != type) {
    // With two kinds, one pass is enough: if this interface shows 0 and 1 is chosen, every present
    // entry flips, and entries that agreed before still agree.
    for (Object* o : ifaces_->objects()) {
      InterfaceEntry* i = static_cast<InterfaceEntry*>(o);
      if (i->known) i->seriesType = (i->seriesType + 1) % 2;
    }
  }
  // Redrawn only after the loop, so the page picks up the new kind.
  page->redrawGraphs();
}

// --- interface menu -------------------------------------------------------------

InterfaceMenu::InterfaceMenu(InterfaceInfo* interfaces, MenuTargets* targets)
    : ButtonScreen(0, 0), ifaces_(interfaces), targets_(targets) {
  font_ = &sharedFont(1);
}

// The four pages exist only after build(); until then the pointers are null and deleting them does
// nothing.
InterfaceMenu::~InterfaceMenu() {
  delete stats_;
  delete info_;
  delete addresses_;
  delete stations_;
}

// Creates only the pages. The buttons depend on the interface chosen and are therefore made in
// init().
void InterfaceMenu::build() {
  makeCanvas(color(kMenuBackground));
  stats_ = new StatSelection(ifaces_, targets_);
  info_ = new InterfaceDetails(ifaces_, targets_, panel_->readOnly());
  addresses_ = new AddressScreen(targets_);
  stations_ = new RegistrationTable;
}

// Builds the buttons anew for the interface set last, since the same menu object serves every
// interface.
void InterfaceMenu::init() {
  cout << "Controller: menu interface init" << endl;
  removeButtons();
  hovered_ = nullptr;
  canvas_->clear();
  addBackButton();
  InterfaceEntry* e = ifaces_->entry(interface_);
  // wireless() ignores bit 0x40000000, so a virtual wireless type, 0x40000023, also counts as 35.
  // Ethernet (1) gets "Info" but no registration table; other types get neither.
  if (e && (e->type == 1 || e->wireless()))
    addButton(0, "Info",
              [this](Button&) {
                info_->setInterface(interface_);
                panel_->pushScreen(info_, 1);
              },
              15, 130, true, false);
  if (e && e->wireless())
    addButton(1, "Registration Table",
              [this](Button&) {
                stations_->setInterface(interface_);
                panel_->pushScreen(stations_, 1);
              },
              15, 130, true, false);
  addButton(2, "Addresses",
            [this](Button&) {
              addresses_->setInterface(interface_);
              panel_->pushScreen(addresses_, 1);
            },
            15, 130, true, false);
  addButton(3, "Stats",
            [this](Button&) {
              stats_->setInterface(interface_);
              panel_->pushScreen(stats_, 1);
            },
            15, 130, true, false);
  relayout();
}

// --- interface list -------------------------------------------------------------

InterfaceList::InterfaceList(InterfaceInfo* interfaces, MenuTargets* targets)
    : ButtonScreen(2, 100), ifaces_(interfaces), targets_(targets) {
  font_ = &sharedFont(1);
}

// The listeners capture this object, so they must be removed before it goes; the InterfaceInfo
// table must therefore outlive the list.
InterfaceList::~InterfaceList() {
  leave();
  delete menu_;
}

unsigned InterfaceList::presentCount() const {
  unsigned n = 0;
  for (Object* o : ifaces_->objects()) n += static_cast<InterfaceEntry*>(o)->known;
  return n;
}

// The interface id doubles as the button id, which lets the listeners and drawButton() get from an
// entry to its button and back.
void InterfaceList::addInterfaceButtons() {
  addBackButton();
  for (Object* o : ifaces_->objects()) {
    InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
    if (!e->known) continue;
    uint32_t id = e->id();
    addButton(id, Canvas::fitText(e->ifName, *font_, 125, true),
              [this, id](Button&) {
                menu_->setInterface(id);
                panel_->pushScreen(menu_, 1);
              },
              15, 130, true, !linkUp(e));
  }
}

void InterfaceList::build() {
  makeCanvas(color(kMenuBackground));
  menu_ = new InterfaceMenu(ifaces_, targets_);
  addInterfaceButtons();
}

void InterfaceList::rebuild() {
  removeButtons();
  // Cleared with the buttons, or it would still point to one that was removed.
  hovered_ = nullptr;
  canvas_->clear();
  addInterfaceButtons();
  relayout();
}

void InterfaceList::init() {
  cout << "Controller: interface list init" << endl;
  // init() can run again without a leave() in between; the flag prevents a second pair of
  // listeners whose first tokens would be lost.
  if (!listening_) {
    changeToken_ = ifaces_->addChangeListener([this](InterfaceEntry* e) { interfaceChanged(e); });
    sampleToken_ = ifaces_->addSampleListener([this](InterfaceEntry* e, const zl::message&) {
      Button* b = button(e->id());
      // Dimmed buttons show no graph, and the hovered one keeps its highlighted look, so neither
      // is repainted on a sample.
      if (b && !b->dimmed && b != hovered_) drawButton(*b);
    });
    listening_ = true;
  }
  // Each opening of the list puts the present interfaces back to the bandwidth graph, undoing an
  // earlier choice of packets.
  for (Object* o : ifaces_->objects()) {
    InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
    if (e->known) e->seriesType = 0;
  }
  rebuild();
}

void InterfaceList::leave() {
  if (!listening_) return;
  ifaces_->removeChangeListener(changeToken_);
  ifaces_->removeSampleListener(sampleToken_);
  listening_ = false;
}

void InterfaceList::interfaceChanged(InterfaceEntry* e) {
  Button* b = button(e->id());
  // The extra one is the back button: three present interfaces need four buttons. If the entry has
  // no button, is gone, or the count differs, the whole list is rebuilt; otherwise only this
  // button is touched.
  if (b && e->known && buttons_.size() == presentCount() + 1) {
    b->label = Canvas::fitText(e->ifName, *font_, 125, true);
    b->dimmed = !linkUp(e);
    if (b != hovered_) drawButton(*b);
    return;
  }
  rebuild();
}

void InterfaceList::drawButton(Button& b) {
  // The id 0xFFFFFFFF stands for no interface, so it is not looked up and gets the plain drawing.
  InterfaceEntry* e = b.id == 0xFFFFFFFFu ? nullptr : ifaces_->entry(b.id);
  if (!e || b.dimmed || !b.canvas) {
    ButtonScreen::drawButton(b);
    return;
  }
  // The live graph fills the button; the name sits on a translucent box.
  b.canvas->fill(color(kBackground));
  Graph* g = e->seriesType ? e->packets : e->traffic;
  // Entries without details have no graphs; the button then shows just background, outline and
  // name.
  if (g) {
    g->rescale(0);
    g->draw(*b.canvas, true);
  }
  b.canvas->drawRect(0, 0, b.width, b.height + 1, color(kButtonOutline));
  int w = Canvas::textWidth(b.label, *font_);
  int h = font_->lineHeight();
  int y = (b.height - h) / 2;
  // The mask drops the colour's top byte and 0x93 replaces it, which makes the box translucent. It
  // is drawn after the graph and before the text, so the name stays readable.
  b.canvas->fillRect(5, y, w, h, (color(kButtonFill) & 0xffffff) | 0x93000000u,
                     (color(kButtonFill) & 0xffffff) | 0x93000000u);
  b.canvas->drawTextAt(b.label, color(kButtonText), font_, y + h - 2, 5);
}

}  // namespace lcd
