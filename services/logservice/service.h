// The parts of the running service that the others reach: the tables and the
// target states. main fills it in; tests that need a part make it themselves.
#pragma once

namespace zl {
class Looper;
}

namespace logsvc {

class TopicTable;
class ActionTable;
class RuleTable;
class BufferTable;
class LineHandler;
class EchoState;
class RemoteState;
class EmailQueues;

struct Service {
  zl::Looper* loop = nullptr;
  TopicTable* topics = nullptr;    // handler 3
  ActionTable* actions = nullptr;  // handler 1
  RuleTable* rules = nullptr;      // handler 2
  BufferTable* buffers = nullptr;  // handler 5
  LineHandler* lines = nullptr;    // handler 4
  EchoState* echo = nullptr;
  RemoteState* remote = nullptr;
  EmailQueues* email = nullptr;
};

Service& service();

}  // namespace logsvc
