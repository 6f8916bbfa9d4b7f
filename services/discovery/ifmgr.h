// The interface manager (handler 5000): the program's copy of the network
// service's interface table [20,0], one record per interface with the
// master and member links between them. Listeners hear of every change; the
// first listener subscribes to the table and lists it, the last one leaving
// unsubscribes and forgets everything.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"

constexpr unsigned NETDEV_NOTICE = 0x10004;  // one interface object of [20,0]
constexpr uint32_t NO_IF = 0xffffffffu;

enum : uint32_t {
  KIND_ETHER = 1,
  KIND_BRIDGE = 12,
  KIND_WIRELESS = 35,
  KIND_BOND = 40,
  KIND_SILENT = 43,
  KIND_MESH = 46,
  KIND_PREFERRED = 63,
};

enum : uint32_t {
  IF_ETHERNET = 0x40,
  IF_REMOVED = 0x80,
  IF_RUNNING = 0x400,
  IF_NO_SEND_BELOW = 0x20000,
  IF_DISCOVERY = 0x80000,
};

struct NetDev {
  uint32_t id = NO_IF;
  uint32_t kind = 0, flags = 0;
  bool disabled = false;
  string name, kname;
  uint32_t kindex = NO_IF;
  MacAddr mac{};
  uint32_t master = NO_IF;
  vector<uint32_t> lists;    // 256-bit list membership, eight words
  vector<uint32_t> members;  // ids whose master is this record

  bool inList(unsigned n) const { return n / 32 < lists.size() && (lists[n / 32] >> (n % 32) & 1); }
};

class InterfaceManager : public zl::Handler {
 public:
  // Called with (record, old copy), or (null, null) at the end of the
  // initial listing.
  typedef function<void(const NetDev*, const NetDev*)> Listener;

  ~InterfaceManager() override;

  unsigned addListener(Listener cb);
  void removeListener(unsigned id);

  NetDev* find(uint32_t id) const;
  NetDev* master(const NetDev* d) const { return d ? find(d->master) : nullptr; }
  NetDev* outermost(NetDev* d) const;
  // "bridge1/ether2": the masters' names outermost first, then the record's.
  string namePath(const NetDev* d) const;
  const vector<NetDev*>& all() const { return devs_; }

  // One interface object (the notice or a listing entry).
  void onNetMsg(const zl::message& obj);
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  struct Entry {
    unsigned id;
    Listener cb;
  };
  void forgetAll();

  vector<NetDev*> devs_;
  vector<uint32_t> pending_;
  vector<Entry> listeners_;
  unsigned nextListener_ = 1;
  bool subscribed_ = false;
  unsigned getall_ = 0xffffffffu;
};
