// Log streams: an output stream whose lines go to the logging service over
// the log socket /ram/logsocket (under the runtime root).
//
//   static const unsigned kInfo[] = {64, 1, 0};   // own topic, level, 0
//   zl::lstream info(kInfo, &cout);               // also echoed on cout
//   info << "started" << endl;
//   if (!debug.muted()) debug << expensiveDump() << endl;
//
// Each flush (endl flushes) sends the text written since the last one as one
// or more lines; a single trailing '\n' ends the last line and is not sent.
// The process keeps one connection to the log socket for all its streams;
// every stream has its own subscription on it (ids 1, 2, ... in the order
// the streams were made), announced with the stream's topics before its
// first text. When the socket is absent or a write fails the line is
// dropped and the connection is tried again at most once a second. The
// logging service may say that no target takes a stream's lines: the stream
// is then muted() and sends nothing until the service says otherwise. A
// stream without an echo is also muted() while the socket cannot be reached.
// The echo copy is written whatever happens on the socket.
#pragma once

#include <stdint.h>

#include "core/ostream.h"
#include "core/streambuf.h"
#include "core/string.h"

namespace zl {

class lstreambuf : public streambuf {
 public:
  lstreambuf(const unsigned* topics, ostream* echo);
  ~lstreambuf() override;

  int sync() override;
  unsigned xsputn(const char* p, unsigned n) override;
  int overflow(int c) override;

  bool muted();
  uint16_t subscriptionId() const { return id_; }

 private:
  friend class LogConnection;
  void sendPending();

  uint16_t id_;
  uint16_t topics_[64];
  unsigned topicCount_;
  ostream* echo_;
  string pending_;
  unsigned subscribedOn_;  // connection generation of our subscribe, 0 = none
};

// Holds the buffer so that it is built before the stream that uses it.
struct lstreambufHolder {
  lstreambufHolder(const unsigned* topics, ostream* echo) : logbuf_(topics, echo) {}
  lstreambuf logbuf_;
};

class lstream : private lstreambufHolder, public ostream {
 public:
  // `topics`: zero-terminated list of topic numbers (own topic, then the
  // level topic); `echo`: nullptr, &cout or &cerr.
  explicit lstream(const unsigned* topics, ostream* echo = nullptr);
  ~lstream() override;

  // True when the logging service said that nothing takes this stream's
  // lines (checks for news from the service without waiting), or when the
  // stream has no echo and the log socket cannot be reached.
  bool muted() { return logbuf_.muted(); }

  // Closes the process's log connection; the next line connects again at
  // once. For tests, and for a process whose runtime root changed.
  static void reconnectNow();
};

}  // namespace zl
