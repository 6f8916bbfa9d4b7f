// Bus transport: one Unix stream socket per service at
// rootPath("/ram/zlbus/<service>"). A process listens on its own socket and
// connects lazily to the services it sends to; a connection accepted from a
// peer is also used to send to that peer (the peer is known from the
// SYS_FROM of its first frame). Replies go back on the connection that
// carried the request (wire::CONN), whatever path the peer claims.
//
// Only peers of the same user or root are served: the bus directory is kept
// at mode 0700, and a connection whose SO_PEERCRED names another user is
// closed when accepted. At most MAX_CONNS accepted connections are served at
// once; more are closed at once.
//
// Frame: u32 little-endian length + flattened message (length <= the
// message size limit). A message with SYS_FD carries that descriptor with
// SCM_RIGHTS on the frame's first byte; the receiver gets its own descriptor
// number in SYS_FD. The sender's descriptor is never closed (the transport
// sends a duplicate, closed once written).
//
// A frame over the limit or that does not unflatten drops the connection.
// An incomplete frame is held in a block of the frame's size; all of them
// together may take IN_LIMIT bytes, and a frame that would pass it drops its
// connection, as does one that gets no further byte for STALL_MS.
// Output to a peer that does not read is buffered up to OUT_LIMIT bytes;
// beyond it the connection is dropped.
//
// Frames sent while the frames of one read are being delivered (replies,
// posts made by reply callbacks) are queued and written together once the
// delivery ends, one send per connection instead of one per frame. The queue
// of a connection is written at once when it reaches FLUSH_AT bytes, and
// everything queued is written before any wait: waitIo's and the runner's
// (a nested loop inside a delivery). Outside a delivery a frame is written
// when it is sent. Descriptors received without a frame
// to carry them are closed with the connection.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/eventset.h"
#include "platform/qmsg/flat_alias.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"

namespace zl {

class ThinRunner;

namespace wire {
// Keys of the loop itself, beside those of keys.h.
const bool_id REPLY(0xff0004);    // set in replies (keeps them apart from requests)
const bool_id NOREPLY(0xff0005);  // local marker of Handler::noReply, never sent
// Set by the transport on every request it receives: the connection that
// carried it. Never sent, never taken from the wire.
const u32_id CONN(0xff00f1);

// First word of a path field (0 when absent).
unsigned firstWord(const message& msg, u32_array_id key);
}  // namespace wire

// What the transport tells its owner.
class TransportSink {
 public:
  virtual void onFrame(message& msg) = 0;
  virtual void onPeerGone(unsigned service) = 0;

 protected:
  ~TransportSink() {}
};

class Transport {
 public:
  enum : unsigned {
    OUT_LIMIT = 16u << 20,  // unsent output of one connection
    MAX_FDS_QUEUED = 64,
    MAX_CONNS = 256,        // accepted connections served at once
    IN_LIMIT = 16u << 20,   // incomplete input frames of all connections
    STALL_MS = 10000,       // an incomplete frame without progress is dropped
    // Queued output of one connection is written once it reaches this: a
    // few small frames per send, so the peer starts on them while more are
    // made (a larger batch makes the two sides take turns).
    FLUSH_AT = 1024,
  };

  Transport(TransportSink* sink, ThinRunner* runner, unsigned service);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds and listens on the own socket (again after a failure). False when
  // the socket could not be made.
  bool listen();
  bool listening() const { return listenFd_ >= 0; }
  // Path of a service's socket.
  static string socketPath(unsigned service);

  // Sends msg to `service`, connecting when needed. False when the service
  // has no socket (nobody listens) or the connection failed.
  bool send(unsigned service, const message& msg);
  // Sends msg on connection `conn` (a request's wire::CONN). False when that
  // connection is gone.
  // With aliases: fields written from elsewhere (flat_alias.h).
  bool sendOn(unsigned conn, const message& msg, const field_alias* aliases = nullptr,
              unsigned nAliases = 0);

  // Serves only the bus sockets for at most `ms` milliseconds (-1 = until
  // something happens): accepts, reads (frames go to the sink) and writes.
  void waitIo(int ms);

  // Writes the output queued during deliveries (what the sockets take; the
  // rest waits for the sockets to become writable). True when a connection
  // failed and was dropped meanwhile.
  bool flushQueued();

  // Closes every connection (no disconnect notices).
  void closeAll();

 private:
  struct FdMark {
    uint64_t pos;  // stream offset of the frame that carries it
    int fd;        // our duplicate
  };
  struct Conn {
    int fd = -1;
    unsigned id = 0;    // wire::CONN of its requests
    unsigned peer = 0;  // 0 until known
    bool accepted = false;
    int peerPid = 0;    // accepted: the connecting process (SO_PEERCRED)
    vector<unsigned char> in;  // the incomplete frame, from its length word
    unsigned inHeld = 0;       // bytes of `in` counted in inHeld_
    uint64_t inProgressMs = 0; // when `in` last grew
    vector<int> fdsIn;  // received, waiting for their frames
    vector<unsigned char> out;
    unsigned outOff = 0;
    uint64_t outBase = 0;  // stream offset of out[0]
    vector<FdMark> fdsOut;
    bool dead = false;
    bool polling = false;  // POLLOUT asked from the runner
    bool queued = false;   // in queued_: output waits for the delivery's end
  };

  Conn* findPeer(unsigned service);
  Conn* connectTo(unsigned service);
  Conn* addConn(int fd, unsigned peer);
  Conn* findConn(unsigned id);
  bool queueFrame(Conn* c, const message& msg, const field_alias* aliases = nullptr,
                  unsigned nAliases = 0);
  void onListen(unsigned events);
  void onConn(Conn* c, unsigned events);
  void readConn(Conn* c);
  void armIo();
  int parseFrames(Conn* c, const unsigned char* p, unsigned n, vector<message>& frames);
  // Whether a request on `c` may carry `from` as the first word of its
  // SYS_FROM (transport_sender.cpp): on a connection this process opened,
  // only the service it connected to; on an accepted one, the connecting
  // process's client path 0x10000 + pid, or a service number that process
  // listens as.
  bool senderAllowed(Conn* c, unsigned from);
  bool takeInput(Conn* c, unsigned n, vector<message>& frames);
  bool holdInput(Conn* c, unsigned bytes);
  void releaseInput(Conn* c);
  void armStallCheck();
  void dropStalled();
  bool flushConn(Conn* c);
  void updatePoll(Conn* c);
  void dropConn(Conn* c);
  void reap();
  void deliver(Conn* c, vector<message>& frames);
  void recycle(vector<message>& frames);

  struct Busy {
    Transport* t;
    explicit Busy(Transport* tr) : t(tr) { ++t->busy_; }
    ~Busy();
  };

  TransportSink* sink_;
  ThinRunner* runner_;
  unsigned service_;
  int listenFd_ = -1;
  string path_;
  vector<Conn*> conns_;
  unsigned nextConnId_ = 1;
  unsigned accepted_ = 0;  // live accepted connections
  unsigned inHeld_ = 0;    // bytes held by incomplete frames
  unsigned stallTimer_ = 0;
  // The bus sockets alone (listening socket key 0, connections keyed by
  // their Conn), for waitIo; the runner holds them too. Filled at the first
  // waitIo: each set a socket is in makes every frame sent to it dearer, and
  // a process that never waits in an exchange needs only the runner's.
  EventSet io_;
  bool ioArmed_ = false;
  vector<unsigned char> rbuf_;  // scratch area of one read
  vector<message> frames_;      // frames of one read (outermost read only)
  // Empty messages that keep the field block of an earlier frame.
  enum : unsigned { kSpareFrames = 32, kSpareFields = 32 };
  vector<message> spare_;
  int reading_ = 0;             // nesting of readConn
  int delivering_ = 0;          // nesting of deliveries: sends are queued
  vector<Conn*> queued_;        // connections with queued output
  unsigned waitHook_ = 0;       // the runner's before-wait hook
  bool reapPending_ = false;
  int busy_ = 0;
};

}  // namespace zl
