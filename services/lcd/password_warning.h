// The password warning: shown at start when the "admin" user has no
// password; it tells the user to secure the router and lists how the router
// is reached (user, empty password, the factory address, the addresses by
// interface). While shown it is bus handler 5, which takes the address
// table's notices. A tap hides it.
#pragma once

#include <stdint.h>

#include "platform/qmsg/handler.h"
#include "platform/qmsg/looper.h"
#include "services/lcd/info_table.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class InterfaceInfo;

// The factory default address compared with the router's addresses.
constexpr const char* kFactoryAddress = "192.168.88.1";

// True when a user record of [13, 1] is an enabled "admin" without password.
bool adminWithoutPassword(const zl::message& user);

class PasswordWarning : public ButtonScreen, public zl::Handler {
 public:
  PasswordWarning(InterfaceInfo* interfaces, zl::Looper* loop);
  ~PasswordWarning() override;

  void build() override;
  void init() override;
  void leave() override;
  void touchDown(Point p) override;
  void touchMove(Point p, int dx, int dy, int& totalDx, int& totalDy) override;
  void touchUp(int totalDx, int totalDy) override;

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  void address(const zl::message& rec);
  int rowCount() const { return table_.rowCount(); }

 private:
  struct Address {
    uint32_t id;
    uint32_t interface;
    string name;
    string text;
  };
  void paint();
  void repaintTick();
  InterfaceInfo* ifaces_;
  zl::Looper* loop_;
  InfoTable table_;
  string local_;
  vector<Address> addresses_;  // id order
  bool moved_ = false;
  unsigned getall_ = 0xffffffffu;
  unsigned listener_ = 0;
  unsigned timer_ = 0;
  bool shown_ = false;
};

}  // namespace lcd
