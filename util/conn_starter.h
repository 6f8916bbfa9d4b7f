// Keeping a TCP session to a peer alive in both directions: for each wish
// (ConnStarter::set) the library connects out with periodic retries and at
// the same time listens on the local endpoint, sharing one listening socket
// (ListenSk) among all wishes of the same local address and port, and hands
// each established connection to the wish's callback.
//
// An incoming connection goes to the wish whose remote prefix holds the
// peer's address most narrowly. Connection sockets get TOS (traffic class)
// 192, the wish's TTL and minimum TTL, and its TCP MD5 key (1-80 bytes; a
// longer one makes every attempt fail rather than run unsigned).
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"
#include "util/conn_id.h"
#include "util/socket.h"

class ostream;
class ListenSk;

// One established connection; the socket (no callback yet) is the
// receiver's. Closing it lets the wish connect or listen again.
struct Connection {
  ConnId id;
  Socket sk;
  bool incoming = false;

  bool operator<(const Connection& o) const { return id < o.id; }
  bool operator==(const Connection& o) const { return id == o.id; }
};
ostream& operator<<(ostream& os, const Connection& c);

class ConnStartUser;

class ConnStarter {
 public:
  // Compared byte for byte.
  struct Params {
    uint32_t a = 1;        // most incoming connections kept
    int32_t rt = 100;      // retry period in 1/100 s; -1 = never connect out
    bool multi = false;    // keep outgoing and incoming ones together
    uint8_t ttl = 0;       // TTL / hop limit (0 = the system's)
    uint8_t minTtl = 0;    // minimum TTL / hop count accepted (0 = off)
    uint8_t kl = 0;        // TCP MD5 key length (0 = none)
    unsigned char key[80] = {};
  };

  ConnStarter() {}
  ~ConnStarter() { clear(); }
  ConnStarter(const ConnStarter&) = delete;
  ConnStarter& operator=(const ConnStarter&) = delete;

  // The same id and params keep the connections and swap the callback only.
  void set(const ConnId& id, function<void(Connection)> cb, const Params& params);
  void clear();
  ConnStartUser* user() const { return user_; }

 private:
  ConnStartUser* user_ = nullptr;
};
static_assert(sizeof(ConnStarter::Params) == 92, "Params are compared as bytes");
ostream& operator<<(ostream& os, const ConnStarter::Params& p);

// One wish, counted: by its starter and by each delivered connection.
class ConnStartUser {
 public:
  ConnStartUser(const ConnId& id, function<void(Connection)> cb, const ConnStarter::Params& params);
  ~ConnStartUser();

  void update();
  void tryConnect();
  void connected();
  void inProgressCb(unsigned events);
  void failConnect();
  void incRef() { ++refc; }
  void decRef() {
    if (--refc == 0) delete this;
  }
  // Hands a connection over: counts it, gives it to the callback.
  void deliver(Socket&& sk, const ConnId& cid, bool incoming);
  // The starter let go: no more attempts, no listening.
  void stop();
  // The key as given to the socket (longer than 80 bytes is refused there).
  string_view key() const { return string_view(reinterpret_cast<const char*>(params.key), params.kl); }

  int refc = 0;
  function<void(Connection)> cb;
  ConnId id;
  ConnStarter::Params params;
  vector<ConnId> in, out;
  Socket sk;  // the outgoing attempt in progress
  ListenSk* lsk = nullptr;
  zl::Timer timer;

 private:
  void closed(const ConnId& cid);
  void releaseListener();
};
ostream& operator<<(ostream& os, const ConnStartUser& u);

struct ListenSkKey {
  Prfx addr;
  uint16_t port = 0;
};

// A listening socket shared by the wishes of one local address and port.
class ListenSk {
 public:
  explicit ListenSk(const ListenSkKey& key);
  ~ListenSk();

  void tryListen();
  void acpt(unsigned events);
  void fail(const char* what);
  void addUser(ConnStartUser* u);
  void removeUser(ConnStartUser* u);
  void setupUser(ConnStartUser* u);
  void incRef() { ++refc; }
  void decRef();

  // The listener of that key, or null.
  static ListenSk* find(const ListenSkKey& key);

  int refc = 0;
  ListenSkKey key;
  Socket sk;
  zl::Timer timer;
  vector<ConnStartUser*> users;

 private:
  void setMinTtl();
};
ostream& operator<<(ostream& os, const ListenSk* l);
