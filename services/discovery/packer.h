// The packet packer table (handler 2, stored in /zelu/store/ppacker): one
// entry per interface that packs small packets into aggregates towards
// neighbours that can unpack them. The table loads and unloads the two
// aggregation modules as entries come and go, and hands the list of capable
// neighbours of an interface to the network service (command 5 to [20,0]).
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "platform/qmsg/asecmap.h"
#include "services/discovery/iface_entry.h"

struct PackerEntry : zl::SecEntry {
  bool disabled = false;
  uint32_t ifId = NO_IF;
  uint32_t pack = 1, unpack = 1, maxSize = 1500;

  string name() const override { return string("packet packer"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class PackerTable : public zl::ASecMap {
 public:
  PackerTable();

  // Links to the rest of the program (set before init).
  function<const NetDev*(uint32_t)> findDev;
  function<IfaceEntry*(uint32_t)> findEntry;
  function<void(uint32_t)> runTick;

  // The first entry in id order for the interface, or null.
  PackerEntry* entryFor(uint32_t ifId) const;
  // Applies the interface's entry when it exists and is enabled.
  void reapply(uint32_t ifId);
  void apply(const PackerEntry& e, bool clear);

  unsigned unpackUsers() const { return unpackUsers_; }
  unsigned packUsers() const { return packUsers_; }

  Entry* createObject() override { return new PackerEntry; }
  zl::message checkRestore(Entry* e) override;
  zl::message checkAdd(Entry* e) override;
  zl::message checkSet(Entry* e, Entry* old) override;
  zl::message checkRemove(Entry* e) override;
  void afterAdd(Entry* e) override;
  void afterSet(Entry* e) override;
  void afterRemove(Entry* e) override;

 private:
  // False (counts as they were) when a module did not load.
  bool take(const PackerEntry& e);
  void release(const PackerEntry& e);
  bool usable(uint32_t ifId) const;
  bool taken(uint32_t ifId, const Entry* except) const;

  unsigned unpackUsers_ = 0, packUsers_ = 0;
  uint32_t movedFrom_ = NO_IF;  // the old interface of the set being made
};
