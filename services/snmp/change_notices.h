// ChangeNotices: the agent's handler for other services' change notices
// (CMD_NOTIFY). A table of the MIB tree that keeps a copy of a service's
// table watches the table's path: the handler subscribes to the table's
// notices and hands every notice from that path to the watcher.
#pragma once

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

class ChangeNotices : public zl::Handler {
 public:
  typedef function<void(const zl::message& notice)> Watcher;

  // Registers `w` for the notices of the table at `path`.
  void watch(const vector<uint32_t>& path, Watcher w);
  // Asks the table at `path` for its notices (again: a publisher keeps one
  // subscription per subscriber, and one that restarted has none).
  void subscribeTo(const vector<uint32_t>& path);

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  // A service that went away keeps no subscriptions and may come back with
  // other objects: its watchers get an empty notice (read everything again).
  void cmdDisconnected(const zl::message& req) override;

 private:
  struct Watch {
    vector<uint32_t> path;
    Watcher watcher;
  };
  vector<Watch> watches_;
};
