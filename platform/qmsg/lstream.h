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
// first text on each connection.
//
// Lines never wait for the socket: while it is full or the service is away
// they are kept in the process's queue (256 KiB), which is sent as room
// returns, on the next line and before the process's loop sleeps. Lines
// that do not fit are counted, and one line "N log lines dropped" follows
// once there is room again. A lost connection is tried again after 10 ms,
// then after twice the last wait up to once a second. When the last stream
// of the process ends, the queue is sent, waiting at most a second for room.
//
// The logging service may say that no target takes a stream's lines: the
// stream is then muted() and sends nothing until the service says otherwise
// (also while the service is away; a new connection starts unmuted). A
// stream without an echo is also muted() while the service is away and the
// queue is full. The echo copy is written whatever happens on the socket.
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
  void sendPending();

  uint16_t id_;
  ostream* echo_;
  string pending_;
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
  // stream has no echo and its lines could only be dropped.
  bool muted() { return logbuf_.muted(); }

  // Closes the process's log connection and forgets the queued lines; the
  // next line connects again at once. For tests, and for a process whose
  // runtime root changed.
  static void reconnectNow();

  // Sends what is queued, as far as the socket takes it. The milliseconds
  // after which a new try is useful, or -1 when nothing is queued. The
  // process's loop calls this before it sleeps.
  static int sendQueued();
};

}  // namespace zl
