// Descriptors on the host program's loop: Socket registers itself with the
// runner (zl::getRunner()) while it has a descriptor and a callback; MsgHdr
// sends and receives datagrams with packet-info control data; OnBeforeSleep
// hooks run each time the loop is about to sleep.
//
// Everything runs on the loop's thread.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "core/function.h"
#include "core/string_view.h"
#include "util/conn_id.h"
#include "util/prefix_pack.h"

class ostream;
struct SocketAccepted;

// A descriptor owned by the object, watched by the runner for `flags`
// (1 = readable, 4 = writable) while installed. While installed the runner
// holds the callback.
class Socket {
 public:
  typedef function<void(int, unsigned)> Callback;
  typedef function<void()> CloseCb;
  enum : unsigned { READ = 1, WRITE = 4 };

  Socket() {}
  Socket(unsigned flags, Callback cb);
  // Adopts the descriptor (installed once a callback is set).
  explicit Socket(int fd);
  Socket(Socket&& o);
  Socket& operator=(Socket&& o);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { clear(); }

  int fd() const { return fd_; }
  unsigned flags() const { return flags_; }
  bool installed() const { return installed_; }
  bool hasCb() const { return hasCb_; }
  bool hasCloseCb() const { return bool(closeCb_); }

  // Another descriptor: the old one (if any) is uninstalled and closed and
  // its close callback called once and dropped; the new one is installed.
  void setFd(int fd);
  void install();
  void uninstall();
  void setFlags(unsigned flags);
  void addFlags(unsigned bits) { setFlags(flags_ | bits); }
  void removeFlags(unsigned bits) { setFlags(flags_ & ~bits); }
  void init(unsigned flags, Callback cb);
  void setCb(Callback cb);
  void setCloseCb(CloseCb cb);
  // Chains: the callback stored before runs first.
  void addCloseCb(CloseCb cb);
  // Uninstalls, closes, forgets the callback, then calls the close callback.
  void clear();
  // Hands the descriptor to the caller (-1 without one). With a close
  // callback set the socket is cleared instead and -1 returned.
  int removeFd();
  // Exchanges the descriptors only.
  void swapFd(Socket* other);
  friend void swap(Socket& a, Socket& b);

  // Binds to the wildcard address of afi 1 (IPv4) or 2 (IPv6) and the port.
  bool bindPort(afi_t afi, unsigned port);
  // Sends all of it, waiting for the peer as long as it takes in bytes; no
  // progress for a second (or a send error) closes the socket.
  void forceSend(const void* data, unsigned len);
  // One connection from a listening socket (descriptor -1 on failure).
  SocketAccepted accept(vrf_t vrf);
  // Installs the TCP MD5 signature key for the peer prefix: 1-80 bytes sign,
  // an empty key removes the key for that prefix. A longer key, or a failure
  // of the system, is reported and gives false (no key is then installed).
  bool tcpSetKey(const Prfx& peer, string_view key);

  friend ostream& operator<<(ostream& os, const Socket& s);

 private:
  void dropCb();

  int fd_ = -1;
  unsigned flags_ = 0;
  Callback cb_;  // empty while the runner holds it
  bool hasCb_ = false;
  CloseCb closeCb_;
  bool installed_ = false;
};

struct SocketAccepted {
  Socket sk;
  ConnId id;
};

ostream& operator<<(ostream& os, const Socket* s);

// A stream socket for a connection or a listener on the prefix's family in
// its VRF: address and port reuse, non-blocking, IPv6 only for IPv6, TOS (or
// traffic class) 192. -1 (reported) when it could not be made.
int connSocket(const Prfx& where);
// TTL / hop limit and minimum TTL / hop count on a connection socket of the
// family of `p` (0 leaves each alone).
void setConnTtl(int fd, const Prfx& p, unsigned ttl, unsigned minTtl);

// A datagram's header with a 256-byte control area for packet-info records.
class MsgHdr {
 public:
  MsgHdr();
  // Receives one datagram into buf; `from` gets the sender (in vrf).
  ssize_t recvmsg(int fd, Prfx& from, unsigned char* buf, unsigned len, vrf_t vrf);
  // The destination address and interface of the datagram received.
  bool findPktinfo(Prfx& dst, int& ifindex);
  // One record choosing the interface and source of the next send.
  void addPktinfo(afi_t afi, int ifindex, const Prfx& src);
  // Sends d1 (and d2 after it, when given) with the records added so far.
  ssize_t sendmsg(int fd, const Prfx& to, unsigned port, const unsigned char* d1, unsigned l1,
                  const unsigned char* d2 = nullptr, unsigned l2 = 0);

  msghdr hdr;

 private:
  alignas(cmsghdr) unsigned char control_[256];
  unsigned char addr_[128];
  iovec iov_[2];
};

// A hook that runs each time the loop is about to sleep; while any hook
// returns true the whole list runs again. Removed by its destructor.
class OnBeforeSleep {
 public:
  explicit OnBeforeSleep(function<bool()> fn);
  ~OnBeforeSleep();
  OnBeforeSleep(const OnBeforeSleep&) = delete;
  OnBeforeSleep& operator=(const OnBeforeSleep&) = delete;

  function<bool()> fn;
};
