// The FTP gateway's control dialogue: replies in, commands out. It knows
// no sockets; the gateway feeds it the control connection's bytes, writes
// the command it holds and opens the data connection when told.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

class FtpDataOpener {
 public:
  virtual ~FtpDataOpener() {}
  // A 227 reply named this address and port (network order address); false
  // when no data connection could be made.
  virtual bool openData(uint32_t addr, uint16_t port) = 0;
};

class FtpControl {
 public:
  enum State : uint8_t {
    START = 0, USER = 1, PASS = 2, TYPE = 3, PASV = 4, RETR = 5, LIST = 6, RUNNING = 7, COMPLETE = 8, END = 9
  };
  // Largest reply text kept without a line end.
  static const unsigned MAX_REPLY = 4096;

  FtpControl(FtpDataOpener& opener, const string& user, const string& password, const string& path, char type,
             bool listing);

  // Bytes from the control connection.
  void received(const char* p, unsigned n);
  // The control connection ended (closed by the server or failed).
  void lost();

  uint8_t state() const { return state_; }
  bool failed() const { return failed_; }
  // The failure's text; server lines in it are raw, not escaped.
  const string& failure() const { return failure_; }
  bool listSent() const { return listSent_; }
  char type() const { return type_; }
  // The next command to write ("" when none), in the order they came due.
  string takeCommand();
  // The last command taken as it may be printed (a password as "****").
  const string& shownCommand() const { return shown_; }
  // Reply lines as received, for the log.
  string takeTranscript();

 private:
  void handleLine(const string& line);
  void enter(uint8_t next);
  void fail(const string& text);

  FtpDataOpener& opener_;
  string user_, password_, path_;
  char type_;
  bool listNext_;
  bool listSent_ = false;
  uint8_t state_ = START;
  bool failed_ = false;
  string failure_;
  string reply_;       // received, not yet handled
  int multiline_ = -1; // code of an open multi-line reply
  vector<string> commands_;  // waiting to be written, with their printed forms
  vector<string> shownForms_;
  string shown_;
  string transcript_;
};

// "(a,b,c,d,p1,p2)" somewhere after the first "(" of a 227 reply.
bool ftpPassiveAddress(const string& reply, uint32_t* addr, uint16_t* port);
