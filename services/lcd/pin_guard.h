// PinGuard: what a screen with PIN-guarded actions embeds; the controller's
// PIN screen runs onPinAccepted when the typed PIN matches.
#pragma once

namespace lcd {

struct Button;

class PinGuard {
 public:
  virtual ~PinGuard() {}
  virtual void onPinAccepted() = 0;
  Button* pending = nullptr;
};

}  // namespace lcd
