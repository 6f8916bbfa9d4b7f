/*
 * Shows the SSID and, for a WPA2 profile, the key text of one watched interface on the 160x128
 * panel. init() picks that interface and registers two listeners, whose callbacks update watched_
 * and profile_ and then have setRows() refill the table. paint() draws just what the table holds,
 * so a change of state needs setRows() before it can be seen. build() has to run first, since the
 * table it creates is used by the later steps without a null test. leave() undoes init().
 */
#include "services/lcd/wireless_info.h"

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/interface_info.h"

namespace lcd {

namespace {

const FontInfo& font(int id) {
  static FontInfo f3(3), f8(8);
  return id == 3 ? f3 : f8;
}


}  // namespace

WirelessInfo::WirelessInfo(InterfaceInfo* interfaces, MenuTargets* targets, bool readOnly)
    : PinInfoScreen(8, interfaces, targets, readOnly) {}

WirelessInfo::~WirelessInfo() { leave(); }

void WirelessInfo::build() {
  makeCanvas(color(kMenuBackground));
  addBackButton();
  relayout();
  // A tap anywhere closes the page ...
  if (Button* b = button(0xFFFFFFFFu)) {
    b->x = 0;
    b->y = 0;
    b->width = 160;
    b->height = 128;
    delete b->canvas;
    b->canvas = nullptr;
  }
  table_ = new InfoTable(&font(3), &font(8), Canvas::textWidth("WPA2: ", font(8)) + 5);
  table_->setSingleLine(false);
}

void WirelessInfo::init() {
  cout << "Controller: wireless info init" << endl;
  InterfaceEntry* chosen = nullptr;
  for (Object* o : ifaces_->objects()) {
    InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
    if (e->defaultWireless) {
      chosen = e;
      break;
    }
  }
  // With no default marked, the first wireless entry takes the mark, and changed() reports the
  // edited entry to the interface list.
  if (!chosen) {
    for (Object* o : ifaces_->objects()) {
      InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
      if (e->wireless()) {
        chosen = e;
        e->defaultWireless = true;
        ifaces_->changed(e);
        break;
      }
    }
  }
  // Back from the PIN screen the page keeps its profile and what the PIN
  // showed; leaving the page forgets both.
  if (chosen != watched_) {
    profile_ = zl::message();
    revealed_ = false;
  }
  watched_ = chosen;
  setRows();
  if (!listening_) {
    changeToken_ = ifaces_->addChangeListener([this](InterfaceEntry* e) { interfaceChanged(e); });
    profileToken_ = ifaces_->addProfileListener([this](const zl::message& p) { profile(p); });
    listening_ = true;
  }
  repaintTick();
}

// Also run by the destructor, because the listener lambdas capture this and must not outlive the
// page. listening_ makes a second call skip the removal and lets init() run again without
// registering twice.
void WirelessInfo::leave() {
  stopRepaint();
  revealed_ = false;
  profile_ = zl::message();
  pending = nullptr;
  if (!listening_) return;
  ifaces_->removeChangeListener(changeToken_);
  ifaces_->removeProfileListener(profileToken_);
  listening_ = false;
}

void WirelessInfo::watch(InterfaceEntry* e) {
  cout << "WirelessInfo: watching: " << e->ifName << endl;
  watched_ = e;
  profile_ = zl::message();
  revealed_ = false;
  setRows();
}

// The default test comes first, so the mark moving to another interface switches the page over. A
// watched entry that is no longer known is dropped and its rows are cleared.
void WirelessInfo::interfaceChanged(InterfaceEntry* e) {
  if (e->defaultWireless && e != watched_) {
    watch(e);
    return;
  }
  if (e != watched_) return;
  if (!e->known) {
    watched_ = nullptr;
    profile_ = zl::message();
    table_->clearRows();
    return;
  }
  setRows();
}

void WirelessInfo::profile(const zl::message& p) {
  if (!watched_ || watched_->profile < 0) return;
  // A message without an id reads as 0xffffffff, which does not match a profile number that passed
  // the test above.
  if (p.get(STD_ID, 0xffffffffu) != uint32_t(watched_->profile)) return;
  profile_ = p;
  setRows();
}

void WirelessInfo::setRows() {
  table_->clearRows();
  Button* reveal = revealButton(false);
  if (!watched_ || profile_.empty()) {
    if (reveal) reveal->width = 0;
    return;
  }
  table_->setRow("SSID", watched_->ssid);
  bool removed = profile_.get(STD_REMOVED, 0u) != 0;
  bool ap = watched_->mode == 1 || watched_->mode == 5 || watched_->virtualWireless();
  bool wpa2 = profile_.get(zl::u32_id(3), 0u) == 3 && (profile_.get(zl::u32_id(20), 0u) & 0x2);
  bool keyRow = !removed && ap && wpa2;
  if (keyRow) {
    table_->setRow("WPA2", keyText(21));
  }
  // While the key is hidden (and may be shown) a tap on the table asks for
  // the PIN; the rest of the page stays the "Back" button.
  bool askable = keyRow && !readOnly_ && !revealed_;
  reveal = revealButton(askable);
  if (reveal) {
    // Centred on the 128-pixel height: a table 40 high gets y = 44 and covers rows 44 to 83.
    int h = table_->tableHeight();
    reveal->x = 0;
    reveal->y = 64 - h / 2;
    reveal->width = askable ? 160 : 0;
    reveal->height = askable ? h : 0;
    if (!askable) reveal->x = reveal->y = -1000;
  }
}

void WirelessInfo::paint() {
  canvas_->clear();
  canvas_->drawText("Wireless Info", color(kText), &font(8), 0, 5, 160, 20);
  if (table_->rowCount() == 0)
    canvas_->drawText("loading...", color(kText), font_);
  else
    table_->drawTable(*canvas_, 0, 0, 160, 128);
}

}  // namespace lcd
