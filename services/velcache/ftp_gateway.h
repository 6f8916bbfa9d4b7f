// The FTP gateway attached to an upstream connection in place of an HTTP
// server: the control dialogue, the passive data connection and what the
// client is sent (a file, or a listing made into an HTML page).
#pragma once

#include <sys/socket.h>

#include "services/velcache/ftp_control.h"
#include "services/velcache/ftp_listing.h"

class Proxy;
class ServerConn;

struct FtpGateway : FtpDataOpener {
  FtpGateway(Proxy& p, ServerConn* s, const string& user, const string& password, const FtpTarget& t)
      : proxy(p), server(s), target(t), ctl(*this, user, password, t.path, t.type, t.listing) {}
  bool openData(uint32_t addr, uint16_t port) override;

  Proxy& proxy;
  ServerConn* server;
  FtpTarget target;
  FtpControl ctl;
  string hostText;      // host (and port when not 21) for the page
  string out;           // command bytes being written
  unsigned outPos = 0;
  int dataFd = -1;
  bool dataWatched = false;
  unsigned dataEvents = 0;
  bool dataConnecting = false;
  bool headerGiven = false;  // the HTTP header is the client's response
  bool pageHead = false;     // a listing's page head is out
  bool finished = false;     // nothing more comes; complete once pending is out
  FtpLineCutter cutter;
  string pending;            // page text waiting for room in the client's ring
};
