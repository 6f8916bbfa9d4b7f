// A UPS on USB, a HID power device: identified by its serial number (found
// again when it comes back under another device number), its usages bound
// to the device's reports, read every 3 s, the alarm and self-test usages
// written, mains and low-battery events taken as they come.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"
#include "services/ups/hid.h"
#include "services/ups/ups.h"
#include "services/ups/values.h"

namespace ups {

class UsbLink : public Link {
 public:
  explicit UsbLink(Ups& u);
  ~UsbLink() override;

  zl::message start(bool retry) override;
  void armRetry() override;
  zl::message command(unsigned cmd, const zl::message& req) override;
  void stop();
  void queueAction(unsigned index);

  // One usage reference read from the device.
  void event(const uint32_t ref[6]);

  enum : unsigned { MONITOR_TICKS = 300, RETRY_TICKS = 500 };

 private:
  zl::message startUsb();
  bool holds(unsigned n) const;
  void storeValue(HidEntry& e, uint32_t v);
  void onReady(unsigned events);
  void monitorTick();
  void retryTick();
  void lost();

  Ups& u_;
  HidDevice dev_;
  int devNumber_ = -1;  // registered device number
  bool watched_ = false;
  vector<HidEntry> map_;
  vector<unsigned> queue_;
  bool queued_[VALUE_COUNT];
  zl::Timer monitor_, retry_;
};

}  // namespace ups
