/*
 * Moves a forwarding's settings between the entry and bus messages. load compares each new value
 * with the old one and leaves change marks; Forwarder::apply turns those into parts to close and
 * clears them. save writes the settings and, unless the message is for storage, the run-time
 * status read from run.
 */
#include "services/vorlink/entry.h"

#include "platform/qmsg/keys.h"

namespace vorlink {

Entry::~Entry() {
  // Frees memory but closes no descriptor and stops no timer, so Forwarder::remove must have run
  // before. com goes first, as it is reached through run.
  if (run) delete run->com;
  delete run;
}

void Entry::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_COMMENT, comment);
  msg.set(E_LOGFILE, logFile);
  msg.set(E_PORT, port);
  msg.set(E_CHANNEL, channel);
  msg.set(E_LISTEN, IPAddr{listenAddr});
  msg.set(E_LOW, IPAddr{lowAddr});
  msg.set(E_HIGH, IPAddr{highAddr});
  msg.set(E_TCPPORT, tcpPort);
  msg.set(E_PROTOCOL, protocol);
  msg.set(STD_DISABLED, disabled);
  if (flags & SAVE_STORE) return;
  // Invalid covers an entry without run-time state, without its channel, or with a failed part
  // waiting for a retry; a disabled entry has given up its channel and shows as invalid too.
  if (!run || !(run->open & P_CHANNEL) || run->retry) msg.set(STD_INVALID, true);
  if (run && run->held) msg.set(E_HELD, true);
  if (run && (run->open & P_CLIENT)) {
    msg.set(E_CONNECTED, true);
    msg.set(E_CLIENT, IPAddr{run->clientAddr});
    msg.set(E_CLIENTPORT, run->clientPort);
  }
  if (run && (run->open & P_LOG)) msg.set(E_LOGOPEN, true);
}

// Fields missing from the message keep their value. Marks are set here and not reset, so those of
// several loads add up until the next apply.
void Entry::load(const zl::message& msg, unsigned flags) {
  if (const string* s = msg.find(STD_COMMENT)) comment = *s;
  if (const string* s = msg.find(E_LOGFILE)) {
    if (*s != logFile) chgLog = true;
    logFile = *s;
  }
  if (const uint32_t* v = msg.find(E_PORT)) {
    if (*v != port) chgChannel = true;
    port = *v;
  }
  if (const uint32_t* v = msg.find(E_CHANNEL)) {
    if (*v != channel) chgChannel = true;
    channel = *v;
  }
  if (const uint32_t* v = msg.find(E_LISTEN)) {
    if (*v != listenAddr) chgListener = true;
    listenAddr = *v;
  }
  // The address range and the protocol set no mark: they are read when a client connects or data
  // arrives, so listener and channel can stay open.
  if (const uint32_t* v = msg.find(E_LOW)) lowAddr = *v;
  if (const uint32_t* v = msg.find(E_HIGH)) highAddr = *v;
  if (const uint32_t* v = msg.find(E_TCPPORT)) {
    if (*v != tcpPort) chgListener = true;
    tcpPort = *v;
  }
  if (const uint32_t* v = msg.find(E_PROTOCOL)) protocol = *v;
  if (const bool* b = msg.find(STD_DISABLED)) {
    // Both marks are needed, since listener and channel have to be opened or closed with the
    // switch.
    if (*b != disabled) {
      chgListener = true;
      chgChannel = true;
    }
    disabled = *b;
  }
  (void)flags;
}

}  // namespace vorlink
