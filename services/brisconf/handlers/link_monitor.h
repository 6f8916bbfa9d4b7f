// Handler 101 ("wireless" package): the wireless links of the registration
// table [88,6] of one radio, each with a signal history.
//
// The radio: the first type-35 radio (2001 nonzero) without band bit 0,
// else the last one with it. A change of the radio, or of its 2221, 2075 or
// STD_DISABLED, stops a running monitor; it runs while somebody subscribes
// and the radio exists: command 1 {STD_ID = radio, 101 = radio enabled} to
// [88,6], then a paged CMD_GETALL {STD_ID = radio} every second, a bare
// CMD_NOTIFY to the subscribers after each walk. An error reply starts over
// with command 1 a second later. Stopping sends command 2 {STD_ID = radio}
// and forgets the links.
//
// A link (keyed by its registration id, listed in id order): the entry's
// fields, 801 (2 when its field 11 is true, else 3 when its field 16 is
// true, else 1) and 800, the history of (uptime seconds, field 6) pairs of
// at most 2400 bytes. A link missing from a whole walk is dropped with its
// history. Get-all pages hold at most 0x4000 flattened bytes (a link that
// no page could carry is left out).
#pragma once

#include <stdint.h>

#include <map>

#include "platform/qmsg/handler.h"
#include "platform/qmsg/later_call.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

class LinkMonitor : public zl::Handler {
 public:
  enum : unsigned { NUMBER = 101, PAGE_BYTES = 0x4000, CMD_START = 1, CMD_STOP = 2, POLL_TICKS = 100 };

  explicit LinkMonitor(ObjMap* ifaces);
  ~LinkMonitor() override;

  zl::message cmdGetAll(const zl::message& req) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;

  uint32_t radio() {
    chooseLater_.now();
    return radio_;
  }
  bool monitoring() const { return monitoring_; }
  // A request to the registration table is outstanding.
  bool asking() const { return post_ != 0xffffffffu; }

 private:
  struct Link {
    zl::message fields;
    vector<uint32_t> history;
    bool seen = false;
  };

  void chooseRadio();
  void start();
  void stop();
  void sendStart();
  void walk(uint32_t cookie);
  void onPage(const zl::message& reply);
  void retryLater();
  zl::message request(uint32_t cmd) const;
  static void onIfaces(void* self);

  ObjMap* ifaces_;
  uint32_t radio_ = 0xffffffffu;
  uint32_t f2221_ = 0, f2075_ = 0;
  bool disabled_ = false;
  unsigned subscribers_ = 0;
  bool monitoring_ = false;
  unsigned timer_ = 0, post_ = 0xffffffffu;
  std::map<uint32_t, Link> links_;
  // The interface mirror changed: the radio is chosen again a tick later.
  zl::LaterCall chooseLater_{[this] { chooseRadio(); }};
};

}  // namespace brisconf
