// The interface-name table (handler 0): interface names of the network
// service's interfaces [20,0], by object id and by interface index, for the
// kernel log's "*<index>" lines and the packet log's interface fields.
//
// The table is started by count: the first start subscribes to the network
// service's interface notices (codes 0x10004 and 0x10003) and reads the whole
// interface table; the last stop unsubscribes and cancels a pending read.
// Kernel lines for an index without name wait on the index's record for 10 s.
#pragma once

#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/runner.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class IfNames : public zl::Handler {
 public:
  enum : unsigned {
    CODE_INDEX = 0x10004,  // notices and the interface-index field
    CODE_OTHER = 0x10003,
    FIELD_NAME = 0x10006,
    WAIT_TICKS = 1000,  // 10 s
  };

  IfNames();
  ~IfNames() override;

  void start();
  void stop();
  bool started() const { return starts_ > 0; }

  // The name of interface `index`; false when it is not known (yet).
  bool name(unsigned index, string& out) const;
  // Keeps a kernel line for an index whose name is not known; it is routed
  // as name + text once the name arrives, or dropped after 10 s.
  void queueLine(unsigned index, const TopicList& topics, const string& text);

  // Applies one interface object (get-all listing or notice).
  void apply(const zl::message& obj);
  // Drops every record (end of the service).
  void dropAll();

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  struct Line {
    TopicList topics;
    string text;
  };
  struct Rec {
    string name;
    bool named = false;
    unsigned id = 0xffffffffu;
    unsigned index = 0xffffffffu;
    zl::Timer timer;
    vector<Line> queue;
  };

  void requestPage(unsigned cookie);
  void onPage(const zl::message& reply);
  void drop(Rec* r);
  void absorb(Rec* r, Rec* old);
  void armDrop(Rec* r);

  map<unsigned, Rec*> byId_;
  map<unsigned, Rec*> byIndex_;
  unsigned starts_ = 0;
  unsigned getall_ = 0xffffffffu;
};

}  // namespace logsvc
