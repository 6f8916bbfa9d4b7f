// LcdConfig: the panel's settings record (store record 0 of
// "/zelu/store/glintpad"). The PIN (key 106) is written by set requests and
// kept in the store, but no reply or notice carries it.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qbox/object.h"

namespace lcd {

struct LcdConfigKeys {
  static constexpr zl::u32_id kBacklightTimer{101};
  static constexpr zl::u32_id kInterface{102};
  static constexpr zl::u32_id kInterval{103};
  static constexpr zl::bool_id kReadOnly{105};
  static constexpr zl::string_id kPin{106};
  static constexpr zl::bool_id kHidePin{107};
  static constexpr zl::bool_id kPresentIn{108};
  static constexpr zl::bool_id kTouch{110};
  static constexpr zl::u32_id kStartPage{111};
  static constexpr zl::u32_id kPage{112};
  static constexpr zl::bool_id kPresent{113};
  static constexpr zl::u32_id kScheme{114};
  static constexpr zl::bool_id kFlip{115};
};

class LcdConfig : public Object {
 public:
  string name() const override { return string("lcd config"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  bool disabled = false;
  uint32_t backlightTimer = 1800;
  uint32_t interface = 1;
  uint32_t interval = 1;
  bool readOnly = false;
  string pin = "5860";
  bool hidePin = false;
  bool touch = true;
  uint32_t startPage = 1;
  uint32_t page = 1;
  bool present = true;
  uint32_t scheme = 1;
  bool flip = false;
};

// The refusal of a change from `before` to `now` (an empty message when
// it may be made): the PIN's form, and the start page (8 only with a
// wireless interface). Decided before any effect of the change.
zl::message settingsRefusal(const LcdConfig& before, const LcdConfig& now, bool hasWireless);

// True when `typed` equals `pin`, in a time that does not depend on where
// they differ.
bool pinMatches(const string& typed, const string& pin);

}  // namespace lcd
