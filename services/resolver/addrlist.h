// AddrList: feeds the addresses handed out for static entries that name an
// address list into that list of the network configuration service
// ([20,35] for IPv4, [20,48] for IPv6) as dynamic entries, and withdraws them
// when the cached record expires (optionally after an extra delay). One
// entry per (list, address); each entry's network-service object lives as
// long as its zl::RemoteObject.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/tree.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/remote.h"
#include "platform/qmsg/runner.h"

class AddrList {
 public:
  // `via` sends the add and remove messages; `extraTime` gives the
  // address-list extra time setting in seconds.
  AddrList(zl::Handler* via, function<uint32_t()> extraTime);
  ~AddrList();
  AddrList(const AddrList&) = delete;
  AddrList& operator=(const AddrList&) = delete;

  // An address handed out under `list` by a record of `name` with `ttl`.
  void add(const string& list, const IPAddr6& address, uint32_t ttl, const string& name);
  // The cached record of `name` that handed the address out expired.
  void remove(const string& list, const IPAddr6& address, const string& name);

  unsigned size() const { return unsigned(entries_.size()); }
  // The add message for one entry (also used by the tests).
  static zl::message addMessage(const string& list, const IPAddr6& address, const string& name);

 private:
  struct Key {
    string list;
    IPAddr6 address;
    bool operator<(const Key& o) const;
  };
  struct Entry {
    string list;
    IPAddr6 address;
    zl::Timer removal;
    zl::RemoteObject* remote = nullptr;
    uint32_t created = 0;  // jiffies
    uint32_t ttl = 0;
    ~Entry() { delete remote; }
  };

  string entryText(const Entry& e) const;
  void destroy(const Key& k);

  zl::Handler* via_;
  function<uint32_t()> extraTime_;
  map<Key, Entry*> entries_;
};
