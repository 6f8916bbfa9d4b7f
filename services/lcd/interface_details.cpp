/*
 * Shows the details of one interface as table rows and keeps them current while the screen is
 * open. init() registers three listeners with the interface table; each checks that its news
 * concerns interface_ and then has setRows() rebuild the rows. paint() draws whatever rows are
 * there. leave() removes the listeners and forgets the profile, the reading and the reveal, so the
 * next visit starts fresh.
 */
#include "services/lcd/interface_details.h"

#include <stdio.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/interface_info.h"

namespace lcd {

namespace {

const FontInfo& keyFont() {
  static FontInfo f(6);
  return f;
}

constexpr int kKeyColumn = 80;

string number(int64_t v) {
  char b[24];
  snprintf(b, sizeof(b), "%lld", static_cast<long long>(v));
  return string(b);
}

string macText(const vector<unsigned char>& hw) {
  string s;
  for (size_t i = 0; i < hw.size(); ++i) {
    // Room for a colon, two hex digits and the closing zero: bytes 0x0a, 0xff become "0A:FF".
    char b[4];
    snprintf(b, sizeof(b), i ? ":%02X" : "%02X", hw[i]);
    s += b;
  }
  return s;
}

}  // namespace

const char* negotiationText(int64_t v) {
  static const char* const names[] = {"incomplete", "done", "no-negotiation", "failed", "restarted", "disabled"};
  // An entry holds -1 while the value is not known, and that falls through to "not-supported".
  if (v >= 0 && v <= 5) return names[v];
  return "not-supported";
}

const char* rateText(uint64_t bps) {
  // Matches exact rates only; 0, the value of a reset entry, gives "unknown".
  switch (bps) {
    case 10000000ull: return "10Mbps";
    case 100000000ull: return "100Mbps";
    case 1000000000ull: return "1Gbps";
    case 2500000000ull: return "2.5Gbps";
    case 5000000000ull: return "5Gbps";
    case 10000000000ull: return "10Gbps";
    default: return "unknown";
  }
}

const char* wirelessStatusText(int64_t s) {
  switch (s) {
    case 0: return "disabled";
    case 1: return "searching";
    case 2: return "connected to ess";
    case 3: return "initializing";
    case 100: return "searching for frequency";
    case 101: return "radar detecting";
    case 102: return "running ap";
    case 103: return "tikip countermeasures";
    case 200: return "tarvolk dual slave";
    default: return "unknown";
  }
}

InterfaceDetails::InterfaceDetails(InterfaceInfo* interfaces, MenuTargets* targets, bool readOnly)
    : PinInfoScreen(0, interfaces, targets, readOnly) {}

// The listeners capture this and must be gone before the object is. After an earlier leave() the
// listening_ flag keeps them from being removed twice.
InterfaceDetails::~InterfaceDetails() { leave(); }

void InterfaceDetails::build() {
  makeCanvas(color(kMenuBackground));
  addBackButton();
  relayout();
  table_ = new InfoTable(font_, &keyFont(), kKeyColumn);
}

void InterfaceDetails::init() {
  cout << "Controller: menu interface info init" << endl;
  // init() can run again without a leave() in between, on the way back from the PIN screen. The
  // flag keeps the listeners from being added twice.
  if (!listening_) {
    changeToken_ = ifaces_->addChangeListener([this](InterfaceEntry* e) { interfaceChanged(e); });
    // The first profile listener also starts a listing of all profiles, and the first reload
    // listener starts the repeated signal readings. Both end when their last listener is removed.
    profileToken_ = ifaces_->addProfileListener([this](const zl::message& p) { settingsChanged(p); });
    reloadToken_ = ifaces_->addReloadListener([this](const zl::message& r) { signalReading(r); });
    listening_ = true;
  }
  setRows();
  repaintTick();
}

void InterfaceDetails::leave() {
  stopRepaint();
  pending = nullptr;
  if (!listening_) return;
  ifaces_->removeChangeListener(changeToken_);
  ifaces_->removeProfileListener(profileToken_);
  ifaces_->removeReloadListener(reloadToken_);
  listening_ = false;
  // Back from the PIN screen the screen keeps what the PIN showed (it is
  // not left for it); a new visit starts hidden again.
  revealed_ = false;
  // Emptied so that the next interface shown does not get the profile or signal of this one.
  profile_ = zl::message();
  reading_ = zl::message();
}

void InterfaceDetails::interfaceChanged(InterfaceEntry* e) {
  if (e->id() == interface_) setRows();
}

void InterfaceDetails::settingsChanged(const zl::message& p) {
  InterfaceEntry* e = ifaces_->entry(interface_);
  // A profile below 0 means the entry's profile is not known yet, so no notice can be matched to
  // it.
  if (!e || !e->wireless() || e->profile < 0) return;
  if (p.get(STD_ID, 0xffffffffu) != uint32_t(e->profile)) return;
  profile_ = p;
  setRows();
}

void InterfaceDetails::signalReading(const zl::message& r) {
  // Readings arrive for the interfaces of both listed kinds, so most may belong to others and are
  // dropped by id.
  if (r.get(STD_ID, 0u) != interface_) return;
  InterfaceEntry* e = ifaces_->entry(interface_);
  if (!e || !e->wireless()) return;
  reading_ = r;
  setRows();
}

void InterfaceDetails::setRows() {
  // Which rows exist depends on type, mode and profile, so they are built anew. Without an entry
  // the table stays empty.
  table_->clearRows();
  InterfaceEntry* e = ifaces_->entry(interface_);
  bool keyRow = false;
  if (e && e->type == 1) {
    table_->setRow("name", e->ifName);
    table_->setRow("port", number(e->id()));
    table_->setRow("MAC", macText(e->hwAddr));
    table_->setRow("status", (e->flags & 0x100) ? "link-ok" : "no-link");
    table_->setRow("negotiation", negotiationText(e->ethDetail));
    table_->setRow("rate", rateText(e->linkSpeed));
  } else if (e && e->wireless()) {
    // A signal reading carries the interface's current SSID and status.
    string ssid = reading_.empty() ? e->ssid : reading_.get(zl::string_id(2003), e->ssid);
    int64_t status = e->status;
    // A reading without a status leaves the entry's own status in place.
    if (const uint32_t* s = reading_.find(zl::u32_id(3100))) status = *s;
    table_->setRow("SSID", ssid);
    table_->setRow("status", wirelessStatusText(status));
    bool ap = e->mode == 1 || e->mode == 5 || e->virtualWireless();
    // Security rows need a profile that has arrived and is not marked as removed, and an interface
    // in one of the modes tested above.
    if (!profile_.empty() && !profile_.get(STD_REMOVED, 0u) && ap) {
      // A profile without this field gives 0xffffffff and so adds no security rows.
      switch (profile_.get(zl::u32_id(3), 0xffffffffu)) {
        case 0:
          table_->setRow("Security", "none");
          break;
        case 1:
          table_->setRow("Security", "static keys");
          table_->setRow("Static keys", "optional");
          break;
        case 2:
          table_->setRow("Security", "static keys");
          table_->setRow("Static keys", "required");
          break;
        case 3: {
          table_->setRow("Security", "dynamic keys");
          // Each bit stands for one key row: 3 shows both, 0 shows neither and leaves nothing to
          // reveal.
          uint32_t bits = profile_.get(zl::u32_id(20), 0u);
          if (bits & 0x1) table_->setRow("WPA", keyText(4));
          if (bits & 0x2) table_->setRow("WPA2", keyText(21));
          keyRow = (bits & 0x3) != 0;
          break;
        }
        default:
          break;
      }
    }
    int64_t mode = e->mode;
    if (mode == 0 || mode == 6 || mode == 8 || mode == 9 || mode == 10) {
      // The signal is a signed number in an unsigned field: 0xffffffc4 becomes -60.
      if (const uint32_t* v = reading_.find(zl::u32_id(3105)))
        table_->setRow("rx signal", number(int32_t(*v)) + " dBm");
      if (const uint32_t* v = reading_.find(zl::u32_id(3140)))
        table_->setRow("tx signal", number(int32_t(*v)) + " dBm");
    }
  }
  // While keys are hidden (and may be shown) a tap on the table asks for
  // the PIN.
  bool askable = keyRow && !readOnly_ && !revealed_;
  Button* reveal = revealButton(askable);
  if (reveal) {
    // The reveal button covers the whole table at full width. When there is nothing to ask for it
    // is parked off the screen with no area.
    reveal->x = askable ? 0 : -1000;
    reveal->y = askable ? cursor_ : -1000;
    reveal->width = askable ? 160 : 0;
    reveal->height = askable ? table_->tableHeight() : 0;
  }
  // The canvas holds the table under the "Back" button.
  int saved = cursor_;
  // cursor_ is moved just for relayout() and then put back, because paint() and the next setRows()
  // take it as the top of the table.
  cursor_ = saved + table_->tableHeight() + 5;
  relayout();
  cursor_ = saved;
}

void InterfaceDetails::paint() {
  canvas_->clear();
  canvas_->drawLine(0, cursor_ - 3, 159, cursor_ - 3, color(kButtonOutlineDimmed));
  if (Button* back = button(0xFFFFFFFFu)) drawButton(*back);
  // The band is exactly as high as the table, so drawTable() has nothing to centre and the rows
  // start at cursor_.
  table_->drawTable(*canvas_, 0, cursor_, scrollbar_ ? 158 : 160, table_->tableHeight());
}

}  // namespace lcd
