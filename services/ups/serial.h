// A UPS on a serial port speaking the one-letter "smart" protocol: the host
// sends one command byte, the UPS answers one line ended by CR LF, and sends
// '!' (mains failed) and '$' (mains back) whenever it likes. The port is
// leased from the serial-port manager; one command is outstanding at a time;
// the values are polled every 6 s; silence and line faults give the port
// back and try again every 5 s.
#pragma once

#include <stdint.h>
#include <termios.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"
#include "services/ups/ups.h"
#include "services/ups/values.h"

namespace ups {

class SerialLink : public Link {
 public:
  explicit SerialLink(Ups& u);
  ~SerialLink() override;

  zl::message start(bool retry) override;
  void armRetry() override;
  zl::message command(unsigned cmd, const zl::message& req) override;

  // Takes an open line (the lease's device): sets the line, drains it and
  // starts asking after one second.
  void begin(int fd);
  // Gives the line and the lease back.
  void stop();
  void queueAction(unsigned index);

  // The bytes of one read of the line.
  void received(const unsigned char* data, size_t len);
  // The head command was sent: its answer is awaited.
  void sent();

  enum : unsigned { REPLY_MAX = 512 };

  // For tests: the state of the exchange.
  bool waiting() const { return waiting_; }
  const vector<unsigned>& queue() const { return queue_; }
  bool supported(unsigned index) const { return index < VALUE_COUNT && supported_[index]; }

 private:
  void afterSettle();
  void onReady(unsigned events);
  void onWritable();
  void onReplyTimeout();
  void monitorTick();
  void retryTick();
  void notice(unsigned char c);
  void answer(const string& text);
  void dropHead();
  void watchWrite();
  void watchReadOnly();
  void goInvalid();
  bool inCapabilities(unsigned char command) const;

  Ups& u_;
  int fd_ = -1;
  bool leased_ = false;
  bool watched_ = false;
  struct termios saved_;
  bool haveSaved_ = false;
  string caps_;
  bool supported_[VALUE_COUNT];
  bool queued_[VALUE_COUNT];
  vector<unsigned> queue_;
  bool waiting_ = false;
  bool writing_ = false;
  string reply_;
  int tries_ = 3;
  unsigned lastQueueLen_ = 0;
  zl::Timer settle_, replyTimer_, monitor_, retry_;
};

}  // namespace ups
