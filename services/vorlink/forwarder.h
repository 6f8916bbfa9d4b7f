// The forwarding engine: the parts of each entry (acquired channel,
// listener, serial device, log file, client) opened and closed in their
// order, and the bytes copied both ways (raw, or Telnet with RFC 2217).
//
// Channels are shared: entries naming the same port channel use one
// acquired channel (owner "remote-access") and one open device at a time;
// a client of an entry whose channel's device is open by another entry is
// refused and the entry shows field 9.
//
// A refused client (outside the allowed range, or no device) is closed
// before anything is read from it. Every connection, refused or not, and
// every line change a client makes over RFC 2217 is logged with the
// client's address.
#pragma once

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "services/vorlink/entry.h"

namespace vorlink {

struct Channel {
  uint32_t port = 0, number = 0;
  string name, path;
  vector<Entry*> users;
  Entry* opener = nullptr;  // the entry that has the device open
};

class Forwarder {
 public:
  enum : unsigned { BUF = 4096, RETRY_TICKS = 6000 };

  // `bus` sends the acquire and release exchanges; `announce` tells the
  // table that an entry's status changed.
  Forwarder(zl::Handler* bus, function<void(Entry*)> announce);
  ~Forwarder();

  // After an add or a set: closes what the change marks ask, opens what
  // the entry needs.
  void apply(Entry* e);
  // Removal: closes everything and forgets the entry.
  void remove(Entry* e);
  // Applies every entry marked for a retry.
  void retryPass();
  bool retryPending() const { return retryTimer_ != 0; }

 private:
  void close(Entry* e, unsigned parts);
  bool openChannel(Entry* e);
  void releaseChannel(Entry* e);
  bool openListener(Entry* e);
  bool openDevice(Entry* e);
  void closeDevice(Entry* e);
  bool openLog(Entry* e);
  void closeLog(Entry* e);
  void closeClient(Entry* e);
  void onAccept(Entry* e);
  void onClient(Entry* e, unsigned events);
  void onDevice(Entry* e, unsigned events);
  void readClient(Entry* e);
  void readDevice(Entry* e);
  bool writeOut(Entry* e, bool toClient);
  void updateWatch(Entry* e);
  void modemTick(Entry* e);
  void setModemTimer(Entry* e);
  void scheduleRetry();
  void logChange(Entry* e, const string& what);
  string channelName(const Entry* e) const;
  string localText(const Entry* e) const;
  string clientText(const Entry* e) const;

  zl::Handler* bus_;
  function<void(Entry*)> announce_;
  vector<Entry*> entries_;
  vector<Channel*> channels_;
  unsigned retryTimer_ = 0;
};

}  // namespace vorlink
