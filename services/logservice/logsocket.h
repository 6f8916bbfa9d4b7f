// The log socket /ram/logsocket: every program's log streams write their
// lines here as records.
//
// Client to service (little-endian, a record at most 2000 bytes):
//   u16 length (header included), u16 subscription id, then
//   id != 0: text, lines separated by '\n';
//   id == 0: command record (even length >= 8): u16 command (0 subscribe,
//            1 unsubscribe), u16 subscription id, u16 topics... (subscribe).
// Service to client: {u16 6, u16 id, u16 1 = off / 0 = on}: whether any
// target takes the subscription's lines.
// A record that breaks these rules ends that connection only.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class LogConnection {
 public:
  enum : unsigned { BUFFER = 2048, RECORD_MAX = 2000 };

  // fd -1: a connection without a socket (notices are not written), fed
  // with feed().
  explicit LogConnection(int fd);
  ~LogConnection();
  LogConnection(const LogConnection&) = delete;
  LogConnection& operator=(const LogConnection&) = delete;

  // Takes bytes as if they had been received and walks the complete records.
  // False when the connection must end (the reason was printed).
  bool feed(const void* data, unsigned len);
  // One recv from the socket and the walk; false when the connection ends.
  bool readSocket();
  // Computes every subscription's target list again, telling the client
  // when one turns empty or non-empty.
  void recompute();
  int fd() const { return fd_; }
  unsigned subscriptionCount() const { return subs_.size(); }
  // "REC <fd>: "
  string prefix() const;

 private:
  struct Subscription {
    TopicList topics;
    TargetList targets;
  };
  bool walk();
  bool text(uint16_t id, const char* p, unsigned n);
  bool command(const unsigned char* rec, unsigned len);
  void notify(uint16_t id, bool off);

  int fd_;
  unsigned char buf_[BUFFER];
  unsigned fill_ = 0;
  map<uint16_t, Subscription*> subs_;
};

class LogServer {
 public:
  LogServer() {}
  ~LogServer();
  // Binds and listens (printing the reason on failure).
  bool open();
  void close();
  unsigned connectionCount() const { return unsigned(conns_.size()); }

 private:
  void onAccept();
  void onRead(LogConnection* c);
  void end(LogConnection* c);

  int fd_ = -1;
  unsigned hook_ = 0;
  vector<LogConnection*> conns_;
};

}  // namespace logsvc
