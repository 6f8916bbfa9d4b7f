// netstub::LinkTable: the interfaces [20,0].
//
// One record per kernel interface of the namespace (id = the kernel index)
// that the exclude list lets through, plus the records of the fixture file
// and those added over the bus (ids from FIXTURE_MIN). Kernel records change
// only through link events; the changes of one read of the event socket are
// announced together when the read ends (flushNotices), one notice per
// changed record: 0x10004 with the record's fields at top level (a removal:
// flag 0x80 and STD_REMOVED = 1), 0x10003 as well when the name changed, and
// CMD_NOTIFY with STD_LIST. Subscription filters are request templates
// (template_filter.h).
//
// Counters are read from the kernel at each CMD_GETOBJ (the one link) and
// CMD_GETALL page (one dump). Get-all pages: STD_COOKIE is the lowest id of
// the next page (an id that went away between two pages does not end the
// walk; a cookie past the last record answers an empty last page).
#pragma once

#include "core/tree.h"
#include "platform/netstub/config.h"
#include "platform/netstub/rtnl.h"
#include "platform/qbox/amap.h"

namespace netstub {

class LinkTable : public AMap {
 public:
  enum : unsigned { FIXTURE_MIN = 0x40000000u };

  LinkTable(Rtnl& requests, const Config& config, bool writable);
  ~LinkTable() override;

  // --- the kernel's view ---
  // A link as the kernel describes it now (event or dump).
  void applyLink(const LinkInfo& link);
  void dropLink(unsigned index);
  // The whole set of links (after a lost event burst): links not in it go.
  void resync(const vector<LinkInfo>& all);
  // Sends the notices of the changes applied since the last call.
  void flushNotices();
  bool isPublished(unsigned index) const;

  // --- records the kernel cannot show ---
  // A record with a chosen id (0 = the next free one from FIXTURE_MIN);
  // false when the id is taken.
  bool addFixture(unsigned id, const zl::message& fields);

  // --- bus ---
  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  bool acceptNotify(const zl::Subscription& sub, const zl::message& msg) override;

 private:
  struct Kernel {
    LinkInfo info;
    string comment;  // set over the bus (STD_COMMENT)
  };
  // Recomputes the record of kernel link `index` and marks it for a notice
  // when its published fields changed.
  void refresh(unsigned index);
  void markChanged(unsigned id, bool renamed);
  bool freeFixtureId(unsigned& id) const;
  zl::message recordOf(unsigned id) const;
  zl::message withCounters(unsigned id, const zl::message& record, const map<unsigned, LinkStats>* stats);
  zl::message deviceList(const zl::message& req);
  zl::message powerRequest(const zl::message& req);
  zl::message setKernelLink(unsigned id, const zl::message& fields);

  Rtnl& rtnl_;
  const Config& config_;
  bool writable_;
  map<unsigned, Kernel> kernel_;  // every kernel link, published or not
  struct Pending {
    unsigned id;
    bool renamed;
    bool removed;
    zl::message last;  // the record as it was (removals)
  };
  vector<Pending> pending_;
};

}  // namespace netstub
