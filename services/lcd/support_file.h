// The support-file screen (the main menu's "Create diagout.dqv", with the
// optional package): asks the system service's support-file job [24, 25]
// to start and polls it every ten seconds until it is done; then, or when
// the start fails, a tap anywhere goes back.
#pragma once

#include "services/lcd/screen_object.h"

namespace lcd {

class SupportFile : public ButtonScreen {
 public:
  SupportFile();
  ~SupportFile() override;

  void build() override;
  void init() override;

 private:
  void show(const string& text);
  void finish(const string& text);
  void started(const zl::message& reply);
  void poll();
  void polled(const zl::message& reply);
  void stop();

  unsigned timer_ = 0;
  unsigned post_ = 0xffffffffu;
};

}  // namespace lcd
