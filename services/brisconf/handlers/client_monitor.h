// Handlers 102 and 103: the clients of the access-point radio (102: the
// "wireless" package's registration table [88,1] merged with the DHCP
// server's leases [23,1], and the radio's client-entry table [88,2]; with
// the "wifi" package [138,4] and [138,8]) or the entries of [88,156]
// (103), each with a signal history. The sources are polled every second
// while somebody subscribes.
//
// A client (keyed by MAC, listed in MAC order): STD_ID (allocated while the
// client is present), 806 seen in the last registration walk, 802 has an
// enabled client entry, 804 on the guest interface, 800 the history
// (uptime seconds, signal) pairs, at most 2400 bytes, 807 host name (from
// the lease), 808 (103: field 13), 41 address, 1 MAC, 10 and 7 two
// registration fields. Get-all pages hold at most 0x4000 flattened bytes.
//
// Handler 102 command 7 {raw 1 = MAC} enables the MAC's client entry (a
// refusal of the owner is the reply), command 8 removes it; both need
// policy bit 0x80. Handler 103 answers them ERR_NOTIMP.
#pragma once

#include <stdint.h>

#include <map>
#include <set>

#include "platform/qmsg/handler.h"
#include "platform/qmsg/later_call.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

// Appends one (uptime, signal) pair, dropping the oldest pairs beyond
// HISTORY_BYTES.
enum : unsigned { HISTORY_BYTES = 2400 };
void addHistory(vector<uint32_t>& history, uint32_t uptime, uint32_t signal);
// Seconds since boot, the time stamp of history entries.
uint32_t uptime();

class ClientMonitor : public zl::Handler {
 public:
  enum : unsigned { PAGE_BYTES = 0x4000, CMD_ALLOW = 7, CMD_DENY = 8, POLICY = 0x80, POLL_TICKS = 100 };
  // RADIO_CLIENTS and WIFI_CLIENTS are handler 102 of the "wireless" and
  // the "wifi" package.
  enum Kind { RADIO_CLIENTS, ENTRIES_156, WIFI_CLIENTS };

  // `entries` is the client-entry mirror ([88,2], "wifi": [138,8]; null for
  // 103), `ifaces` the interface mirror (102 chooses its radio from it;
  // null for 103).
  ClientMonitor(Kind kind, ObjMap* leases, ObjMap* entries, ObjMap* ifaces);
  ~ClientMonitor() override;

  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;

  uint32_t radio() {
    chooseLater_.now();
    return radio_;
  }
  bool monitoring() const { return monitoring_; }

 private:
  using Mac = vector<unsigned char>;
  struct MacLess {
    bool operator()(const Mac& a, const Mac& b) const;
  };
  struct Client {
    uint32_t id = 0;
    bool present = false;
    bool fromTable = false;
    zl::message fields;
    vector<uint32_t> history;
  };

  void chooseRadio();
  void start();
  void stop();
  void poll();
  void onPage(const zl::message& reply);
  void mergeLeases();
  void rebuildEntries();
  void prune();
  uint32_t allocId();
  static void onIfaces(void* self);
  static void onLeases(void* self);
  static void onEntries(void* self);

  Kind kind_;
  ObjMap* leases_;
  ObjMap* entries_;
  ObjMap* ifaces_;
  vector<unsigned> source_;
  uint32_t radio_ = 0xffffffffu, guest_ = 0xffffffffu;
  unsigned subscribers_ = 0;
  bool monitoring_ = false, busy_ = false, leasesChanged_ = false;
  unsigned timer_ = 0, post_ = 0xffffffffu;
  std::map<Mac, Client, MacLess> clients_;
  std::map<Mac, std::pair<uint32_t, bool>, MacLess> entryOf_;  // MAC -> entry id, enabled
  std::set<uint32_t> ids_;
  // The interface mirror changed: the radio is chosen again a tick later.
  zl::LaterCall chooseLater_{[this] { chooseRadio(); }};
};

}  // namespace brisconf
