/*
 * Lists the addresses of one interface as buttons and posts changes to them. init starts an
 * asynchronous listing, and record turns each matching reply into buttons whose ids carry both the
 * address id and the action. A press passes through guarded to the PIN request, and onPinAccepted
 * then opens the entry or posts the enable or disable. One listing and one post can be
 * outstanding, held in getall_ and post_, where 0xffffffff means none. The interface has to be set
 * before init, because record filters on it.
 */
#include "services/lcd/addresses.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/keypad.h"

namespace lcd {

namespace {

// Address and mask travel in network order: addressText swaps both for display, and entryDone
// swaps the entered address before sending.
constexpr zl::be32_id kAddress(1);
constexpr zl::be32_id kNetmask(3);
constexpr zl::u32_id kInterface(10);
constexpr uint32_t kAdd = 0;
// These bits are added to an address id to form its button ids: address 5 gets 0x40000005 for edit
// and 0x20000005 for the toggle.
constexpr uint32_t kEditBit = 0x40000000u;
constexpr uint32_t kToggleBit = 0x20000000u;
constexpr uint32_t kRefusal = 0xFFFFFFFEu;

unsigned prefixLength(uint32_t mask) {
  unsigned n = 0;
  for (uint32_t m = ntohl(mask); m; m &= m - 1) ++n;
  return n;
}

}  // namespace

string AddressScreen::addressText(uint32_t address, uint32_t mask) {
  uint32_t a = ntohl(address);
  char b[24];
  snprintf(b, sizeof(b), "%u.%u.%u.%u/%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, prefixLength(mask));
  return string(b);
}

AddressScreen::AddressScreen(MenuTargets* targets) : ButtonScreen(0, 0), targets_(targets) {
  font_ = &sharedFont(1);
}

// The requests go first, since their callbacks hold this screen and use entry_.
AddressScreen::~AddressScreen() {
  stopRequests();
  delete entry_;
}

void AddressScreen::build() { makeCanvas(color(kMenuBackground)); }

void AddressScreen::stopRequests() {
  if (getall_ != 0xffffffffu) zl::stopAsyncGetall(getall_);
  getall_ = 0xffffffffu;
  if (post_ != 0xffffffffu && panel_) panel_->cancelPost(post_);
  post_ = 0xffffffffu;
}

void AddressScreen::init() {
  cout << "Controller: interface addresses init" << endl;
  // An earlier listing must stop before the list is emptied, or its late replies would add rows to
  // the new one.
  stopRequests();
  removeButtons();
  hovered_ = nullptr;
  addresses_.clear();
  canvas_->clear();
  addBackButton();
  if (!refusal_.empty())
    addButton(kRefusal, Canvas::fitText(refusal_, *font_, 125, true), function<void(Button&)>(), 15, 130, true,
              true);
  // The refusal is shown for one listing and is gone at the next init.
  refusal_ = string();
  if (!panel_->readOnly()) addButton(kAdd, "Add", [this](Button& b) { guarded(b); }, 15, 130, true, false);
  relayout();
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{20, 1});
  req.set(SYS_CMD, uint32_t(CMD_GETALL));
  getall_ = zl::sendAsyncGetall(
      req,
      [this](const zl::message& r) {
        // An empty message ends the listing. Forgetting the handle keeps stopRequests from
        // stopping a finished request.
        if (r.empty()) {
          getall_ = 0xffffffffu;
          return;
        }
        if (!zl::isError(r)) record(r);
      },
      nullptr);
}

void AddressScreen::leave() {
  stopRequests();
  pending = nullptr;
  removeButtons();
  hovered_ = nullptr;
  addresses_.clear();
}

void AddressScreen::record(const zl::message& r) {
  uint32_t id = r.get(STD_ID, 0u);
  uint32_t dev = r.get(kInterface, 0u);
  string text = addressText(r.get(kAddress, 0u), r.get(kNetmask, 0u));
  cout << "Ip: " << text << ", id: " << id << ", devid: " << dev << ", mask: " << prefixLength(r.get(kNetmask, 0u))
       << endl;
  // Ids that already contain an action bit are skipped, because their buttons could not be told
  // apart from edit or toggle buttons.
  if (dev != interface_ || (id & (kEditBit | kToggleBit))) return;
  addresses_.push_back({id, text});
  bool disabled = r.get(STD_DISABLED, false);
  addButton(id, text, function<void(Button&)>(), 15, 130, true, disabled);
  if (!panel_->readOnly()) {
    addButton(id | kEditBit, "edit", [this](Button& b) { guarded(b); }, 15, 60, false, false);
    addButton(id | kToggleBit, disabled ? "enable" : "disable", [this](Button& b) { guarded(b); }, 85, 60, true,
              false);
  }
  relayout();
}

void AddressScreen::guarded(Button& b) {
  pending = &b;
  targets_->requestPin(this);
}

void AddressScreen::onPinAccepted() {
  Button* b = pending;
  // Cleared before acting, so one accepted PIN covers one press.
  pending = nullptr;
  if (!b) return;
  if (b->id == kAdd) {
    openEntry(interface_, string());
  } else if (b->id & kEditBit) {
    uint32_t id = b->id & ~kEditBit;
    for (const Known& k : addresses_)
      if (k.id == id) openEntry(id, k.text);
  } else if (b->id & kToggleBit) {
    // The label carries the wanted state: "disable" sends true, anything else false. Changing the
    // wording in record without changing it here would turn each toggle into an enable.
    setDisabled(b->id & ~kToggleBit, b->label == "disable");
  }
}

// The entry belongs to this screen and outlives its pop; it is freed by the next openEntry or the
// destructor. An empty initial text marks an addition, and target is then the interface id instead
// of an address id.
void AddressScreen::openEntry(uint32_t target, const string& initial) {
  delete entry_;
  adding_ = initial.empty();
  entry_ = new EnterIP([this](EnterIP& e) { entryDone(e); }, target, initial);
  panel_->pushScreen(entry_, 1);
}

void AddressScreen::entryDone(EnterIP& e) {
  if (!e.accepted()) {
    // A change still waiting for its answer is given up with the entry.
    if (post_ != 0xffffffffu) panel_->cancelPost(post_);
    post_ = 0xffffffffu;
    panel_->dropPinScreen();
    panel_->popScreen(3);
    return;
  }
  bool adding = adding_;
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{20, 1});
  m.set(SYS_CMD, uint32_t(adding ? CMD_ADDOBJ : CMD_SETOBJ));
  m.set(kAddress, htonl(e.address()));
  m.set(kNetmask, e.mask());
  if (adding)
    m.set(kInterface, interface_);
  else
    m.set(STD_ID, e.target());
  char hex[40];
  snprintf(hex, sizeof(hex), "%08x, mask: %08x", e.address(), ntohl(e.mask()));
  cout << (adding ? "Adding IP: ip: " : "Setting IP: ip: ") << hex << endl;
  if (post_ != 0xffffffffu) panel_->cancelPost(post_);
  // The entry stays on top until the network service answers.
  post_ = panel_->post(m, 6000, [this](const zl::message& reply) {
    // Forgotten first, so that a later stopRequests or a second attempt does not cancel a post
    // that has been answered.
    post_ = 0xffffffffu;
    if (zl::isError(reply)) {
      string why = reply.get(SYS_ERRSTR, string());
      if (why.empty()) why = "address not set";
      cout << "AddressScreen: refused: " << why << endl;
      if (entry_) entry_->refuse(why);
      return;
    }
    panel_->dropPinScreen();
    panel_->popScreen(3);
  });
}

void AddressScreen::setDisabled(uint32_t id, bool disabled) {
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{20, 1});
  m.set(SYS_CMD, uint32_t(CMD_SETOBJ));
  m.set(STD_ID, id);
  m.set(STD_DISABLED, disabled);
  if (post_ != 0xffffffffu) panel_->cancelPost(post_);
  post_ = panel_->post(m, 6000, [this](const zl::message& reply) {
    post_ = 0xffffffffu;
    if (zl::isError(reply)) {
      // Kept in the member because the screen is rebuilt after the pop; init then turns it into a
      // button.
      refusal_ = reply.get(SYS_ERRSTR, string());
      if (refusal_.empty()) refusal_ = "change refused";
      cout << "AddressScreen: refused: " << refusal_ << endl;
    }
    // Back on top the screen lists the addresses again (and the refusal).
    panel_->popScreen(3);
  });
}

}  // namespace lcd
