// ColorScheme: the panel's process-wide palette of 30 colours, dark (any
// scheme number but 2) or light (2).
#pragma once

#include "services/lcd/canvas.h"

namespace lcd {

enum ColorRole {
  kBackground = 0,
  kTxLine,
  kRxLine,
  kTxFill,
  kRxFill,
  kSignalLine,
  kSignalFill,
  kNameText,
  kGrid,
  kCommentText,
  kScrollbar,
  kWarningText,
  kMenuBackground,
  kButtonFill,
  kButtonFillDimmed,
  kButtonFillPressed,
  kButtonOutline,
  kButtonOutlineDimmed,  // also separator lines
  kButtonOutlinePressed,
  kButtonText,
  kButtonTextDimmed,
  kButtonTextPressed,
  kText,
  kKeypadBackground,
  kKeyFill,
  kKeyFillPressed,
  kKeyOutline,
  kKeyOutlinePressed,
  kKeyText,
  kKeyTextPressed,
  kColorCount
};

class ColorScheme {
 public:
  static ColorScheme& get();
  // Selects the scheme (prints "ColorScheme: setting N").
  void set(unsigned scheme);
  unsigned scheme() const { return scheme_; }
  Color operator[](ColorRole role) const { return colors_[role]; }

 private:
  ColorScheme();
  unsigned scheme_ = 1;
  Color colors_[kColorCount];
};

inline Color color(ColorRole role) { return ColorScheme::get()[role]; }

}  // namespace lcd
