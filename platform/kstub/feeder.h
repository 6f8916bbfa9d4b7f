// Inside the channel stand-in: a feeder reads one source (/dev/kmsg, NFLOG,
// the injector socket) and turns what it reads into channel datagrams.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace kstub {

typedef vector<unsigned char> Datagram;

class Feeder {
 public:
  explicit Feeder(int fd) : fd_(fd) {}
  virtual ~Feeder();
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  int fd() const { return fd_; }
  // Called when the source is readable: reads one batch and appends the
  // datagrams it makes (none is fine).
  virtual void read(vector<Datagram>& out) = 0;

 protected:
  int fd_;
};

// Each returns null after printing why the source is not available.
Feeder* makeKmsgFeeder(unsigned topic);  // topic 0 = none before the level
Feeder* makeNflogFeeder(unsigned group);
Feeder* makeInjector(int protocol, unsigned maxDatagram);

// Prints "kstub: " and the text on stderr.
void warn(const string& text);

}  // namespace kstub
