// One UPS of the table [54,1]: its configuration (stored), its run-time
// state and its measured values (published, not stored), and the transport
// (serial or USB) that watches it while it runs.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "platform/qbox/object.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"

namespace ups {

enum : uint32_t {
  PORT_NONE = 0xffffffffu,
  USB_PORT_BASE = 0x80000002u,  // + n for /dev/usb/hiddev n
  RUNTIME_NONE = 0xffffffffu,
};

// Configuration keys.
constexpr zl::string_id K_NAME(2);
constexpr zl::u32_id K_OFFLINE(19);
constexpr zl::u32_id K_ALARM(24);
constexpr zl::u32_id K_PORT(26);
constexpr zl::u32_id K_MIN_RUNTIME(33);
constexpr zl::bool_id K_ASK_CAPS(34);
constexpr zl::string_id K_SERIAL(10);
// Published keys.
constexpr zl::u32_id K_LEFT(32);
constexpr zl::bool_id K_ON_BATTERY(3);
constexpr zl::bool_id K_ON_LINE(4);
constexpr zl::u32_id K_CHARGE(12);
constexpr zl::u32_id K_RUNTIME(23);
constexpr zl::bool_id K_CALIBRATING(25);

class Ups;

// A running transport of one UPS.
class Link {
 public:
  virtual ~Link() {}
  // Starts (again); an empty message, or the error.
  virtual zl::message start(bool retry) = 0;
  // Tries again every 5 s until a start succeeds.
  virtual void armRetry() = 0;
  // Commands 1-3 of the table and any other (ups checked already).
  virtual zl::message command(unsigned cmd, const zl::message& req) = 0;
};

class Ups : public Object {
 public:
  Ups() {}
  ~Ups() override;

  string name() const override { return string("ups"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  bool isUsb() const { return port > 0x80000000u; }
  bool enabled() const { return !disabled; }
  // Key 4, taken as true when absent.
  bool onLine() const { return values.get(K_ON_LINE, true); }

  // Starts the transport of the port (stopping the one that ran).
  zl::message start(bool retry);
  void stop();
  Link* link() const { return link_; }

  // The published state changed: announced once the loop comes round.
  void changed();
  // The configuration changed (the port a USB UPS was found on): stored.
  void configChanged();

  // --- configuration ---
  bool disabled = false;
  string label;  // key 2
  uint32_t offline = 0;
  uint32_t alarm = 0;
  uint32_t port = PORT_NONE;
  uint32_t minRuntime = RUNTIME_NONE;
  bool askCaps = true;
  string serial;  // key 10 of a USB UPS

  // --- run time ---
  bool invalid = false;
  zl::message values;
  uint32_t onBatterySince = 0;  // uptime seconds; 0 = on line
  string portText;              // the device path

  // Set by the table: the handler that sends for the UPS, and what announces
  // or stores a change.
  zl::Handler* bus = nullptr;
  function<void(Ups*, bool store)> publish;

 private:
  Link* link_ = nullptr;
  zl::Timer announce_;
  bool storePending_ = false;
};

}  // namespace ups
