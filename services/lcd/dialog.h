// Dialog: the confirmation behind "Reboot" and "Reset Configuration". "Yes"
// asks the system service ([24] command 5 or 7) and waits for its answer:
// a reset shows "Configuration will be reset" only when it is accepted, a
// reboot "System will reboot shortly" unless it is refused (no answer in
// time is no refusal: the router may go down before it answers); a refusal
// shows its text. "No" goes back.
#pragma once

#include "services/lcd/screen_object.h"

namespace lcd {

class Dialog : public ButtonScreen {
 public:
  enum Kind { Reboot, Reset };
  Dialog(const char* message, Kind kind);
  ~Dialog() override;

  void build() override;
  void init() override;
  void confirm();
  void decline();
  const string& shown() const { return shown_; }

 private:
  void show(const string& text);
  void answered(const zl::message& reply);
  string message_;
  string shown_;
  Kind kind_;
  unsigned post_ = 0xffffffffu;
};

}  // namespace lcd
