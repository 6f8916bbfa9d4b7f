// zl::CbHandler: a bus endpoint whose commands are callables registered by
// number, and which can publish a list of objects for paged reading from one
// producer function (addSimpleGet): it answers get-all (paged, with
// cookies), get-count, get-object and stop-get-all by itself.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"
#include "util/function_ref.h"

namespace zl {

class CbHandler : public Handler {
 public:
  typedef function<void(const message& request)> Command;
  typedef function<void(const message& request, function_ref<void(message item)> emit)> Producer;

  // Registers itself with the process's looper as handler `id`.
  explicit CbHandler(unsigned id);
  ~CbHandler() override;

  // fn answers cmd (replying itself with replyMessage); replaces one stored
  // before.
  void addCmd(unsigned cmd, Command fn);
  void addCmd(unsigned cmd, unsigned policy, Command fn);
  void handleCmd(const message& msg, unsigned cmd) override;

  // Get-all, get-count, get-object, stop-get-all and the disconnect notice
  // from one producer that emits the objects in list order; the overload
  // sets `policy` on those commands.
  void addSimpleGet(Producer producer);
  void addSimpleGet(unsigned policy, Producer producer);

  // Paging limits.
  static const unsigned kPageBytes = 60000;       // flattened bytes per page
  static const unsigned kListingsPerRequester = 8;  // the oldest goes first
  static const unsigned kIdleTicks = 6000;        // 60 s without a page read

  // Listings in progress in the process (for tests and diagnostics).
  static unsigned openListings();

 private:
  struct Entry {
    unsigned cmd;
    Command fn;
  };
  void installSimpleGet(Producer producer, bool withPolicy, unsigned policy);

  vector<Entry> cmds_;  // sorted by cmd
};

}  // namespace zl
