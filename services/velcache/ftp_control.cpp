// The FTP gateway's reply state machine.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "services/velcache/ftp_control.h"

FtpControl::FtpControl(FtpDataOpener& opener, const string& user, const string& password, const string& path,
                       char type, bool listing)
    : opener_(opener), user_(user), password_(password), path_(path), type_(type), listNext_(listing) {}

// Outputs are written only on success. For "(10,0,0,5,19,137)" the port is 19 * 256 + 137 = 5001.
bool ftpPassiveAddress(const string& reply, uint32_t* addr, uint16_t* port) {
  int open = reply.find('(');
  if (open < 0) return false;
  unsigned v[6];
  // sscanf does not count %n in its result, so six numbers without the closing ")" also give 6;
  // "used" then stays 0 and tells the two apart.
  int used = 0;
  if (sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &used) != 6 ||
      used == 0)
    return false;
  for (unsigned x : v)
    if (x > 255) return false;
  *addr = htonl((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
  *port = uint16_t(v[4] * 256 + v[5]);
  return true;
}

// Both lists lose their first element together, so a command and its printed form stay at the same
// index.
string FtpControl::takeCommand() {
  if (commands_.empty()) return string();
  string c = commands_[0];
  shown_ = shownForms_[0];
  commands_.erase(commands_.begin());
  shownForms_.erase(shownForms_.begin());
  return c;
}

string FtpControl::takeTranscript() {
  string t;
  t.swap(transcript_);
  return t;
}

// The first failure is the one kept. Commands still waiting are dropped, so nothing more is sent
// to the server.
void FtpControl::fail(const string& text) {
  if (failed_) return;
  failed_ = true;
  failure_ = text;
  commands_.clear();
  shownForms_.clear();
  state_ = END;
}

void FtpControl::lost() {
  // Before RUNNING no transfer has started, so a close is a failure. From RUNNING on it only ends
  // the dialogue, and the data received can still be delivered.
  if (state_ < RUNNING && !failed_) fail(string("FTP server closed the connection"));
  state_ = END;
  commands_.clear();
  shownForms_.clear();
}

// Bytes may be cut anywhere: an unfinished line stays in reply_ until a later call brings its line
// end.
void FtpControl::received(const char* p, unsigned n) {
  if (failed_ || state_ == END) return;
  reply_.append(p, n);
  for (;;) {
    // Line ends and blanks before the next line are not part of it.
    unsigned skip = 0;
    while (skip < reply_.size() && (reply_[skip] == ' ' || reply_[skip] == '\t' || reply_[skip] == '\r' ||
                                    reply_[skip] == '\n'))
      ++skip;
    if (skip) reply_.erase(0, skip);
    int end = reply_.find("\r\n");
    if (end < 0) break;
    string line = reply_.substr(0, unsigned(end));
    reply_.erase(0, unsigned(end) + 2);
    transcript_ += line + "\n";
    handleLine(line);
    if (failed_ || state_ == END) return;
  }
  // Only a line without an end is left here, so this bounds the memory a server can take up; the
  // message quotes its first 200 bytes.
  if (reply_.size() > MAX_REPLY) {
    reply_.resize(200);
    fail("Unrecognized FTP server response: " + reply_);
  }
}

void FtpControl::handleLine(const string& line) {
  const char* p = line.c_str();
  int code = -1;
  // A line that does not begin with a digit keeps -1, which falls to the default case unless a
  // multi-line reply is open.
  if (p[0] >= '0' && p[0] <= '9') code = atoi(p);
  unsigned digits = 0;
  while (p[digits] >= '0' && p[digits] <= '9') ++digits;
  // "220-Hello" sets multiline_ to 220 and triggers nothing; the later "220 Ready" closes the
  // reply and is then handled as an ordinary 220.
  if (multiline_ >= 0) {
    // Inside a multi-line reply only its closing line counts.
    if (code != multiline_ || p[digits] == '-') return;
    multiline_ = -1;
  } else if (code >= 0 && p[digits] == '-') {
    multiline_ = code;
    return;
  }
  switch (code) {
    case 220: enter(USER); break;
    case 331: enter(PASS); break;
    case 230:
      // A server that wants no password answers USER with 230 directly, so login may complete from
      // USER as well as from PASS.
      if (state_ <= PASS)
        enter(TYPE);
      else
        enter(RUNNING);
      break;
    case 200: enter(PASV); break;
    case 227: {
      uint32_t addr;
      uint16_t port;
      bool listing = listNext_;
      if (listing && (path_.empty() || path_.back() != '/')) path_ += "/";
      if (!ftpPassiveAddress(line, &addr, &port)) {
        fail("Invalid passive mode address string: " + line);
        return;
      }
      // Done before RETR or LIST is queued, so the server is not asked for data that has nowhere
      // to go.
      if (!opener_.openData(addr, port)) {
        fail(string("The FTP data connection could not be made"));
        return;
      }
      enter(listing ? LIST : RETR);
      break;
    }
    case 125:  // data connection already open: same as 150
    case 150: enter(RUNNING); break;
    case 226: enter(COMPLETE); break;
    // Entering RETR has set listNext_, so going back to TYPE leads through a second PASV to LIST
    // instead of RETR. In other states 550 is final.
    case 550:
      if (state_ == RETR) {
        // Not a file: try it as a directory.
        type_ = 'A';
        enter(TYPE);
      } else {
        fail(string("FTP server said: 550 File unavailable"));
      }
      break;
    case 530: fail(string("FTP server said: 530 Login incorrect")); break;
    default: fail("Unrecognized FTP server response: " + line); break;
  }
}

void FtpControl::enter(uint8_t next) {
  // A reply that leads to the current state queues nothing, so 125 followed by 150 is harmless.
  if (next == state_) return;
  state_ = next;
  string cmd, shown;
  switch (next) {
    case USER: cmd = "USER " + (user_.empty() ? string("anonymous") : user_); break;
    case PASS:
      cmd = "PASS " + password_;
      shown = "PASS ****";
      break;
    case TYPE: cmd = string("TYPE ") + type_; break;
    case PASV: cmd = "PASV"; break;
    case RETR:
      cmd = "RETR " + path_;
      listNext_ = true;
      break;
    case LIST:
      cmd = "LIST " + path_;
      listSent_ = true;
      break;
    // RUNNING and COMPLETE only wait for the server and send no command.
    default: return;
  }
  commands_.push_back(cmd);
  shownForms_.push_back(shown.empty() ? cmd : shown);
}
