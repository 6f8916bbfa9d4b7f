/*
 * Shows the warning text above a table of ways to reach the router, and keeps that table current
 * while the screen is up. init() registers the bus handler, requests the existing addresses and
 * subscribes to later notices. Both sources feed address(), which updates local_ and addresses_,
 * and the repeating paint() draws from those. leave() undoes what init() set up, and the
 * destructor calls it too. A touch that moves too far scrolls or is ignored; a short one closes
 * the screen.
 */
#include "services/lcd/password_warning.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/runner.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/interface_info.h"

namespace lcd {

namespace {

const char kMessage[] = "Secure your router !\nTap to hide this screen !";

// The value is already in network byte order, as inet_ntop expects, so it is not swapped. The
// buffer starts empty, so a failed conversion gives an empty string.
string addressText(uint32_t be) {
  char b[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = be;
  inet_ntop(AF_INET, &a, b, sizeof(b));
  return string(b);
}

}  // namespace

// Missing flags read as false, so a record holding just the name "admin" passes. A missing name
// reads as empty and fails.
bool adminWithoutPassword(const zl::message& user) {
  return user.get(zl::string_id(1), string()) == "admin" && !user.get(STD_DISABLED, false) &&
         !user.get(zl::bool_id(28), false);
}

PasswordWarning::PasswordWarning(InterfaceInfo* interfaces, zl::Looper* loop)
    : ButtonScreen(0, 100), ifaces_(interfaces), loop_(loop), table_(&sharedFont(1), &sharedFont(6), 80) {
  font_ = &sharedFont(6);
}

// If the screen was already left, shown_ is false and this call does nothing.
PasswordWarning::~PasswordWarning() { leave(); }

void PasswordWarning::build() { makeCanvas(color(kMenuBackground)); }

void PasswordWarning::init() {
  cout << "Controller: PasswordWarning init" << endl;
  shown_ = true;
  if (!registered() && loop_) loop_->addHandler(5, this);
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{20, 1});
  req.set(SYS_CMD, uint32_t(CMD_GETALL));
  getall_ = zl::sendAsyncGetall(
      req,
      [this](const zl::message& rec) {
        // An empty record ends the reading. The token goes back to 0xffffffff, meaning no request,
        // so leave() won't stop one that has finished.
        if (rec.empty()) {
          getall_ = 0xffffffffu;
          return;
        }
        address(rec);
      },
      this, [this](const zl::message& err) { cout << "PasswordWarning: error: " << err.dump2() << endl; });
  subscribe(vector<unsigned>{20, 1}, CMD_NOTIFY);
  listener_ = ifaces_->addChangeListener([this](InterfaceEntry* e) {
    cout << "Ip: update " << e->id() << " " << e->ifName << endl;
    for (Address& a : addresses_) {
      if (a.interface == e->id()) {
        cout << "updating name to " << e->ifName << endl;
        a.name = e->ifName;
        break;
      }
    }
  });
  repaintTick();
}

void PasswordWarning::leave() {
  // shown_ makes a second call harmless, and also covers a screen that was never shown.
  if (!shown_) return;
  shown_ = false;
  if (listener_) ifaces_->removeChangeListener(listener_);
  listener_ = 0;
  if (registered()) {
    unsubscribe(vector<unsigned>{20, 1}, CMD_NOTIFY);
    looper()->removeHandler(5);
  }
  zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
  if (getall_ != 0xffffffffu) zl::stopAsyncGetall(getall_);
  getall_ = 0xffffffffu;
}

// A change notice carries its records in a list, and each takes the same path as a record of the
// first reading. A request without the list goes to the base class.
zl::message PasswordWarning::cmdUnknown(const zl::message& req, unsigned cmd) {
  const vector<zl::message>* list = req.find(STD_LIST);
  if (!list) return zl::Handler::cmdUnknown(req, cmd);
  for (const zl::message& rec : *list) address(rec);
  return zl::message();
}

// Applies one address record. The factory address is kept apart in local_ and gets its own row;
// the others go into addresses_, ordered by id, where a known id is replaced.
void PasswordWarning::address(const zl::message& rec) {
  if (zl::isError(rec)) {
    cout << "PasswordWarning: error: " << rec.dump2() << endl;
    return;
  }
  uint32_t id = rec.get(STD_ID, 0u);
  string text = addressText(rec.get(zl::be32_id(1), 0u));
  bool factory = text == kFactoryAddress;
  // Finds the first entry whose id is not below the new one. With ids 2, 5 and 9, id 7 stops at
  // index 2 and is inserted before 9, while id 5 stops at index 1 and replaces that entry.
  size_t at = 0;
  while (at < addresses_.size() && addresses_[at].id < id) ++at;
  bool have = at < addresses_.size() && addresses_[at].id == id;
  if (rec.get(STD_INVALID, false) || rec.get(STD_REMOVED, false)) {
    if (factory) local_ = string();
    if (have) addresses_.erase(addresses_.begin() + at);
    return;
  }
  if (factory) {
    local_ = text;
    return;
  }
  if (rec.get(STD_DISABLED, false)) return;
  Address a;
  a.id = id;
  a.interface = rec.get(zl::u32_id(10), 0u);
  const InterfaceEntry* e = ifaces_->entry(a.interface);
  // An interface not in the table gives an empty name, and paint() leaves such an address out.
  a.name = e ? e->ifName : string();
  a.text = text;
  cout << "Ip: " << text << ", id: " << id << ", devid: " << a.interface << " (" << a.name << ")"
       << ", dynamic: " << rec.get(STD_DYNAMIC, false) << endl;
  if (have)
    addresses_[at] = a;
  else
    addresses_.insert(addresses_.begin() + at, a);
}

void PasswordWarning::repaintTick() {
  paint();
  // Any earlier timer is dropped first, so that only one repaint chain runs.
  zl::getRunner()->removeTimer(timer_);
  timer_ = zl::getRunner()->addTimer(100, [this]() {
    timer_ = 0;
    repaintTick();
  });
}

void PasswordWarning::paint() {
  if (!canvas_) return;
  canvas_->clear();
  // Two rows are fixed, the local address adds one, and each entry of addresses_ adds one: a local
  // address and two others make 5. A different count empties the table so that rows of vanished
  // addresses don't linger.
  int want = int(addresses_.size()) + (local_.empty() ? 2 : 3);
  if (table_.rowCount() != want) table_.clearRows();
  table_.setRow("user", "admin");
  table_.setRow("password", "");
  if (!local_.empty()) table_.setRow("local ip", local_);
  for (const Address& a : addresses_)
    if (!a.name.empty()) table_.setRow(a.name, a.text);
  const FontInfo& f = sharedFont(6);
  int m = Canvas::textHeight(kMessage, f), l = f.lineHeight();
  int height = m + l + 10 + table_.tableHeight();
  // cursor_ carries the needed height into relayout(), which runs before the text and table are
  // drawn.
  if (height > canvas_->height()) {
    cursor_ = height;
    relayout();
  }
  canvas_->drawText(kMessage, color(kWarningText), &f, 0, 0, 160, m + l);
  int y = m + l + 10;
  canvas_->drawLine(0, y, 159, y, color(kButtonOutlineDimmed));
  // The table gives up two pixels on the right when there is a scrollbar, leaving 158 of 160.
  table_.drawTable(*canvas_, 0, y, 160 - (scrollbar_ ? 2 : 0), table_.tableHeight());
}

void PasswordWarning::touchDown(Point) {
  // The refresh setting is 12 during a touch; touchUp() sets it to 100.
  panel_->setRefresh(12);
  moved_ = false;
}

void PasswordWarning::touchMove(Point, int, int dy, int& totalDx, int& totalDy) {
  // Only content taller than the 128-pixel screen scrolls.
  if (canvas_ && canvas_->height() > 128) {
    canvas_->scrollBy(-dy);
    updateScrollbar();
  }
  // Up to 12 across and 14 down or up still counts as a tap. Once set, moved_ stays set until the
  // touch ends, so dragging back to the start doesn't close the screen.
  if (abs(totalDx) > 12 || abs(totalDy) >= 15) moved_ = true;
}

void PasswordWarning::touchUp(int, int) {
  panel_->setRefresh(100);
  if (!moved_) {
    cout << "PasswordWarning: tap" << endl;
    panel_->popScreen(1);
  }
  moved_ = false;
}

}  // namespace lcd
