/*
 * Carries bytes between a TCP client and a serial device for each entry, driven by callbacks from
 * the runner. apply acquires the channel, opens the listener and, if named, the log; failures are
 * retried by one shared timer. onAccept opens the device; then readClient fills toDevice,
 * readDevice fills toClient and writeOut drains both. Run::open and the descriptors say what is
 * open. updateWatch must follow a change to queues or open parts, or the runner waits for the
 * wrong events. remove must come before an entry is deleted, as callbacks hold its pointer.
 */
#include "services/vorlink/forwarder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "core/addr.h"
#include "core/ostream.h"
#include "platform/kstub/tty_lines.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/vorlink/logs.h"

namespace vorlink {

namespace {

const zl::u32_array_id P_WANTED(29);
const zl::string_id P_OWNER(2);
const zl::string_id P_NAME(1);
const zl::string_id P_PATH(8);
const zl::u32_id P_CHNUM(31);
const zl::message_array_id P_ENTRIES(32);

zl::ThinRunner& runner() { return *zl::getRunner(); }

// The address is expected in network order but the port in host order, as Run keeps them.
string addrText(uint32_t netOrder, uint32_t port) { return IPAddr{netOrder}.str() + zl::str(":%u", unsigned(port)); }

size_t pending(const vector<uint8_t>& b, size_t off) { return b.size() - off; }

// Gives back the space of consumed bytes once more than 256 precede the data.
void compact(vector<uint8_t>& b, size_t& off) {
  // Nothing left to send: dropping the content is cheaper than moving bytes.
  if (off == b.size()) {
    b.clear();
    off = 0;
  } else if (off > 256) {
    // Erasing moves the remaining bytes, so small offsets are left alone: 200 consumed of 1000
    // stay, while 300 consumed of 1000 move 700 bytes to the front.
    b.erase(b.begin(), b.begin() + off);
    off = 0;
  }
}

// The -1 marks the descriptor as closed, so a second call does nothing and cannot hit a reused
// number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Forwarder::Forwarder(zl::Handler* bus, function<void(Entry*)> announce)
    : bus_(bus), announce_(static_cast<function<void(Entry*)>&&>(announce)) {}

Forwarder::~Forwarder() {
  // The timer goes first, because its callback uses this object.
  if (retryTimer_) runner().removeTimer(retryTimer_);
  // remove erases from entries_, so the loop needs its own copy of the list.
  vector<Entry*> all(entries_);
  for (Entry* e : all) remove(e);
}

// Until the channel is acquired there is no name, so log lines show the port id instead.
string Forwarder::channelName(const Entry* e) const {
  return e->run && e->run->chan ? e->run->chan->name : zl::str("%u", unsigned(e->port));
}

string Forwarder::localText(const Entry* e) const { return addrText(e->listenAddr, e->tcpPort); }

string Forwarder::clientText(const Entry* e) const { return addrText(e->run->clientAddr, e->run->clientPort); }

// --- applying ----------------------------------------------------------------------

void Forwarder::apply(Entry* e) {
  // The first apply of an entry creates its run-time state and registers it; later ones reuse both
  // and work on what is already open.
  if (!e->run) e->run = new Entry::Run();
  bool known = false;
  for (Entry* x : entries_)
    if (x == e) known = true;
  if (!known) entries_.push_back(e);
  Entry::Run& r = *e->run;
  // Collects what must close: everything for a disabled or removed entry, otherwise the parts
  // whose settings changed. close adds the dependent ones, so a client survives a change to the
  // comment.
  unsigned shut = 0;
  if (e->disabled || r.removing) shut = P_CHANNEL | P_LISTENER | P_DEVICE | P_LOG | P_CLIENT | P_ACCEPT;
  if (e->chgListener) shut |= P_LISTENER;
  if (e->chgChannel) shut |= P_CHANNEL;
  if (e->chgLog) shut |= P_LOG;
  // The marks are consumed before reopening; left set, they would close working parts again at the
  // next retry.
  e->chgListener = e->chgChannel = e->chgLog = false;
  r.retry = false;
  close(e, shut);
  if (!e->disabled && !r.removing) {
    // Parts open in the order of their dependence, and the first failure skips the rest. A log
    // that cannot be opened leaves the listener working, but the entry is still marked for retry.
    bool ok = (r.open & P_CHANNEL) || openChannel(e);
    if (ok && !(r.open & P_LISTENER)) ok = openListener(e);
    if (ok) updateWatch(e);
    if (ok && !e->logFile.empty() && !(r.open & P_LOG)) ok = openLog(e);
    if (!ok) r.retry = true;
  }
  if (r.retry) scheduleRetry();
  announce_(e);
}

void Forwarder::remove(Entry* e) {
  if (!e->run) return;
  // Keeps closeClient and closeLog from closing the device on their own; close does that in its
  // turn. The Run itself is freed later by the entry's destructor.
  e->run->removing = true;
  close(e, P_CHANNEL | P_LISTENER | P_DEVICE | P_LOG | P_CLIENT | P_ACCEPT);
  for (unsigned i = 0; i < entries_.size(); ++i)
    if (entries_[i] == e) {
      entries_.erase(entries_.begin() + i);
      break;
    }
}

void Forwarder::scheduleRetry() {
  // One timer serves all entries: those failing while it runs are picked up by the same pass.
  if (retryTimer_) return;
  retryTimer_ = runner().addTimer(RETRY_TICKS, [this]() {
    // Cleared before the pass, so that an entry failing again can start the next timer.
    retryTimer_ = 0;
    retryPass();
  });
}

void Forwarder::retryPass() {
  vector<Entry*> all(entries_);
  for (Entry* e : all)
    if (e->run && e->run->retry) apply(e);
}

// Closing a part closes what depends on it: the channel takes the device
// and the listener, the device the client and the log, the listener its
// accept registration.
void Forwarder::close(Entry* e, unsigned parts) {
  Entry::Run& r = *e->run;
  // The three tests must stay in this order for the bits to cascade: P_CHANNEL alone is 16,
  // becomes 28 with device and listener, 31 with client and log, and 63 with the accept
  // registration.
  if (parts & P_CHANNEL) parts |= P_DEVICE | P_LISTENER;
  if (parts & P_DEVICE) parts |= P_CLIENT | P_LOG;
  if (parts & P_LISTENER) parts |= P_ACCEPT;
  // Closes from the dependent parts down to the channel. The open bits are tested afresh at each
  // step, since closing the client or the log may already have closed the device.
  if ((parts & P_CLIENT) && (r.open & P_CLIENT)) closeClient(e);
  if ((parts & P_LOG) && (r.open & P_LOG)) closeLog(e);
  if ((parts & P_DEVICE) && (r.open & P_DEVICE)) closeDevice(e);
  if ((parts & P_LISTENER) && r.listenFd >= 0) {
    runner().removeSocket(r.listenFd);
    closeFd(r.listenFd);
    r.open &= ~unsigned(P_LISTENER | P_ACCEPT);
  }
  if ((parts & P_CHANNEL) && (r.open & P_CHANNEL)) releaseChannel(e);
  if (parts & P_CHANNEL) r.held = false;
}

// --- the channel ---------------------------------------------------------------------

bool Forwarder::openChannel(Entry* e) {
  Entry::Run& r = *e->run;
  // Entries on the same port and channel share one Channel, so it is acquired once however many
  // use it.
  Channel* c = nullptr;
  for (Channel* x : channels_)
    if (x->port == e->port && x->number == e->channel) c = x;
  if (!c) {
    // Asks [52,1] with command 1 for this one channel of the port; releaseChannel gives it back
    // with command 2.
    zl::message m;
    vector<uint32_t> to;
    to.push_back(52);
    to.push_back(1);
    m.set(SYS_TO, to);
    m.set(STD_ID, e->port);
    vector<uint32_t> wanted;
    wanted.push_back(e->channel);
    m.set(P_WANTED, wanted);
    m.set(P_OWNER, "remote-access");
    zl::message rep = bus_->exchangeCmd(m, 1, 6000);
    if (zl::isError(rep)) {
      // The reason is kept in lastError, and the false result makes apply schedule a retry.
      r.lastError = zl::getError(rep);
      warnLog() << "cannot acquire port " << e->port << ":" << e->channel << ": " << r.lastError << endl;
      return false;
    }
    c = new Channel();
    c->port = e->port;
    c->number = e->channel;
    c->name = rep.get(P_NAME, string());
    // The path comes from the reply's entry with the same channel number; if none matches, it
    // stays empty. A missing number reads as 0xffffffff, so it does not pass for channel 0.
    if (const vector<zl::message>* es = rep.find(P_ENTRIES))
      for (const zl::message& en : *es)
        if (en.get(P_CHNUM, 0xffffffffu) == e->channel) c->path = en.get(P_PATH, string());
    channels_.push_back(c);
  }
  // The user list works as a reference count: the last entry to leave in releaseChannel returns
  // the channel.
  c->users.push_back(e);
  r.chan = c;
  r.open |= P_CHANNEL;
  r.lastError.clear();
  return true;
}

void Forwarder::releaseChannel(Entry* e) {
  Entry::Run& r = *e->run;
  Channel* c = r.chan;
  // The entry is detached before the count is looked at, so its state is right even if other users
  // keep the channel.
  r.chan = nullptr;
  r.open &= ~unsigned(P_CHANNEL);
  if (!c) return;
  for (unsigned i = 0; i < c->users.size(); ++i)
    if (c->users[i] == e) {
      c->users.erase(c->users.begin() + i);
      break;
    }
  if (!c->users.empty()) return;
  // Taken off the list before the release is sent, so a later openChannel cannot pick up a channel
  // that is being returned.
  for (unsigned i = 0; i < channels_.size(); ++i)
    if (channels_[i] == c) {
      channels_.erase(channels_.begin() + i);
      break;
    }
  zl::message m;
  vector<uint32_t> to;
  to.push_back(52);
  to.push_back(1);
  m.set(SYS_TO, to);
  m.set(STD_ID, c->port);
  vector<uint32_t> wanted;
  wanted.push_back(c->number);
  m.set(P_WANTED, wanted);
  bus_->exchangeCmd(m, 2, 6000);
  // Deleted last, as the message above is filled from it.
  delete c;
}

// --- the listener and clients -----------------------------------------------------------

bool Forwarder::openListener(Entry* e) {
  Entry::Run& r = *e->run;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets the port be bound again while connections of the previous listener linger in TIME_WAIT,
  // which happens when an entry is closed and reopened.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = e->listenAddr;
  sa.sin_port = htons(uint16_t(e->tcpPort));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
    // Logged before the descriptor is closed, because close could change errno.
    warnLog() << "cannot listen on " << localText(e) << ": " << strerror(errno) << endl;
    ::close(fd);
    return false;
  }
  // The socket is open but not yet watched; updateWatch registers onAccept once it finds no client
  // connected.
  r.listenFd = fd;
  r.open |= P_LISTENER;
  infoLog() << "listening on " << localText(e) << " for port " << channelName(e) << endl;
  return true;
}

void Forwarder::onAccept(Entry* e) {
  Entry::Run& r = *e->run;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  int fd = accept4(r.listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // The connection may have gone away before it was accepted; the listener stays registered for
  // the next one.
  if (fd < 0) return;
  uint32_t addr = sa.sin_addr.s_addr;
  uint32_t port = ntohs(sa.sin_port);
  string who = addrText(addr, port);
  // Refused clients are closed before anything is read from them.
  if (ntohl(addr) < ntohl(e->lowAddr) || ntohl(addr) > ntohl(e->highAddr)) {
    warnLog() << "connection to serial remote-access " << localText(e) << " from forbidden IP address " << who
              << endl;
    ::close(fd);
    return;
  }
  // updateWatch normally stops watching the listener while a client is connected; this check keeps
  // clientFd from being overwritten should an accept still arrive.
  if (r.open & P_CLIENT) {
    warnLog() << "connection to serial remote-access " << localText(e) << " from " << who
              << " refused: a client is connected" << endl;
    ::close(fd);
    return;
  }
  // The device is opened on demand by the first client, unless a log file already keeps it open.
  if (!(r.open & P_DEVICE) && !openDevice(e)) {
    warnLog() << "cannot open serial port " << channelName(e) << ":" << e->channel
              << ", remote connection refused (" << who << ")" << endl;
    ::close(fd);
    // openDevice may have set held, so the new status is sent out even though no client was taken.
    announce_(e);
    return;
  }
  infoLog() << "connection to serial remote-access " << localText(e) << " from " << who << endl;
  r.clientFd = fd;
  r.clientAddr = addr;
  r.clientPort = port;
  r.open |= P_CLIENT;
  // A new parser, so options and half-read sequences of the previous client do not affect this
  // one.
  r.telnet = TelnetParser();
  delete r.com;
  // Made per connection: it starts with the default modem mask and is bound to the device
  // descriptor open now.
  r.com = new ComPort(r.devFd, r.chan->path, r.chan->name);
  runner().addSocket(fd, zl::ThinRunner::READ, [this, e](int, unsigned ev) { onClient(e, ev); });
  updateWatch(e);
  announce_(e);
}

// Resets whatever belongs to one connection. The timer goes first because its callback uses this
// state, and bytes still queued in either direction are dropped.
void Forwarder::closeClient(Entry* e) {
  Entry::Run& r = *e->run;
  if (r.modemTimer) runner().removeTimer(r.modemTimer);
  r.modemTimer = 0;
  if (r.clientFd >= 0) runner().removeSocket(r.clientFd);
  closeFd(r.clientFd);
  r.open &= ~unsigned(P_CLIENT);
  r.clientDone = false;
  r.toClient.clear();
  r.toClientOff = 0;
  r.toDevice.clear();
  r.toDeviceOff = 0;
  delete r.com;
  r.com = nullptr;
  r.clientAddr = r.clientPort = 0;
  // The device stays open only for a log file.
  if ((r.open & P_DEVICE) && !(r.open & P_LOG) && !r.removing) closeDevice(e);
  // With P_CLIENT cleared this registers the listener again, so the next client can be accepted.
  updateWatch(e);
  announce_(e);
}

// --- the device and the log ----------------------------------------------------------------

bool Forwarder::openDevice(Entry* e) {
  Entry::Run& r = *e->run;
  Channel* c = r.chan;
  if (!c) return false;
  // A shared channel has one opener at a time. The others are marked as held until closeDevice
  // clears the mark; the opener itself may come through again.
  if (c->opener && c->opener != e) {
    r.held = true;
    return false;
  }
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK keeps
  // a slow device from stalling the loop.
  int fd = kstub::ttyOpen(c->path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    warnLog() << "cannot open serial port " << c->name << ":" << e->channel << ": " << strerror(errno) << endl;
    return false;
  }
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    // Turns off CR/LF translation, flow control characters, signals, line editing and echo, so
    // bytes pass unchanged. Speed, size and parity stay as the device has them.
    t.c_iflag &= ~tcflag_t(ICRNL | IXON | IXOFF);
    t.c_oflag &= ~tcflag_t(ONLCR | OCRNL | ONLRET);
    t.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
  }
  r.devFd = fd;
  r.open |= P_DEVICE;
  r.held = false;
  c->opener = e;
  runner().addSocket(fd, zl::ThinRunner::READ, [this, e](int, unsigned ev) { onDevice(e, ev); });
  updateWatch(e);
  // The other users' view of the channel changes when it gets an opener, so they are announced
  // too.
  for (Entry* u : c->users)
    if (u != e) announce_(u);
  return true;
}

void Forwarder::closeDevice(Entry* e) {
  Entry::Run& r = *e->run;
  if (r.open & P_CLIENT) {
    r.open &= ~unsigned(P_DEVICE);  // closeClient must not close it again
    closeClient(e);
  }
  // With no client left, closeLog calls closeDevice again. The nested call does the closing, and
  // the lines below then find devFd at -1 and the opener cleared, so nothing is done twice.
  if (r.open & P_LOG) closeLog(e);
  if (r.devFd >= 0) runner().removeSocket(r.devFd);
  closeFd(r.devFd);
  r.open &= ~unsigned(P_DEVICE);
  if (r.chan && r.chan->opener == e) {
    r.chan->opener = nullptr;
    for (Entry* u : r.chan->users)
      if (u != e && u->run) {
        // The device is free again: the other users lose the mark and can open it for their next
        // client.
        u->run->held = false;
        announce_(u);
      }
  }
}

bool Forwarder::openLog(Entry* e) {
  Entry::Run& r = *e->run;
  // Logging needs the device open even without a client, so naming a log file keeps the port in
  // use.
  if (!(r.open & P_DEVICE) && !openDevice(e)) return false;
  // An empty result means the name was not accepted. O_NOFOLLOW also refuses a symbolic link as
  // the file, and O_APPEND keeps earlier logs.
  string path = lookupUserFile(e->logFile);
  int fd = path.empty() ? -1
                        : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    warnLog() << "cannot log port " << channelName(e) << " to file " << e->logFile << endl;
    return false;
  }
  r.logFd = fd;
  r.open |= P_LOG;
  return true;
}

void Forwarder::closeLog(Entry* e) {
  Entry::Run& r = *e->run;
  closeFd(r.logFd);
  r.open &= ~unsigned(P_LOG);
  // Without log and client nobody needs the device, so it is given back to the other users of the
  // channel.
  if ((r.open & P_DEVICE) && !(r.open & P_CLIENT) && !r.removing) closeDevice(e);
}

// --- data ----------------------------------------------------------------------------

void Forwarder::updateWatch(Entry* e) {
  Entry::Run& r = *e->run;
  if (r.listenFd >= 0) {
    // One client at a time: the listener waits while one is connected.
    bool want = !(r.open & P_CLIENT);
    bool has = (r.open & P_ACCEPT) != 0;
    // Registration follows the P_ACCEPT bit, so repeated calls neither add the socket twice nor
    // remove it twice.
    if (want && !has) {
      runner().addSocket(r.listenFd, zl::ThinRunner::READ, [this, e](int, unsigned) { onAccept(e); });
      r.open |= P_ACCEPT;
    } else if (!want && has) {
      runner().removeSocket(r.listenFd);
      r.open &= ~unsigned(P_ACCEPT);
    }
  }
  if (r.clientFd >= 0) {
    unsigned f = 0;
    // Reading stops when BUF bytes wait for the device, so TCP slows a client that sends faster
    // than the line. After its end of file the client is not read again, as that would report the
    // end over and over.
    if (!r.clientDone && pending(r.toDevice, r.toDeviceOff) < BUF) f |= zl::ThinRunner::READ;
    // Write events are asked for just while data waits; an idle socket is writable nearly all the
    // time and would keep waking the loop.
    if (pending(r.toClient, r.toClientOff)) f |= zl::ThinRunner::WRITE;
    runner().changeSocket(r.clientFd, f);
  }
  if (r.devFd >= 0) {
    unsigned f = 0;
    // The same brake the other way: the device is left unread while the client has BUF bytes
    // outstanding.
    if (pending(r.toClient, r.toClientOff) < BUF) f |= zl::ThinRunner::READ;
    if (pending(r.toDevice, r.toDeviceOff)) f |= zl::ThinRunner::WRITE;
    runner().changeSocket(r.devFd, f);
  }
}

// Lets the Telnet parser call two lambdas, so readClient can handle its events where the entry is
// at hand.
class ComEvents : public TelnetEvents {
 public:
  explicit ComEvents(function<void(bool)> en, function<void(const uint8_t*, size_t)> cmd)
      : en_(static_cast<function<void(bool)>&&>(en)), cmd_(static_cast<function<void(const uint8_t*, size_t)>&&>(cmd)) {}
  void comPortEnabled(bool on) override { en_(on); }
  void comPortCommand(const uint8_t* p, size_t n) override { cmd_(p, n); }

 private:
  function<void(bool)> en_;
  function<void(const uint8_t*, size_t)> cmd_;
};

void Forwarder::onClient(Entry* e, unsigned events) {
  Entry::Run& r = *e->run;
  // Error events without READ close the client at once. With READ the data is read first, and
  // read() itself then reports the end or the error.
  if ((events & ~unsigned(zl::ThinRunner::READ | zl::ThinRunner::WRITE)) && !(events & zl::ThinRunner::READ)) {
    warnLog() << "error on TCP port " << channelName(e) << endl;
    closeClient(e);
    return;
  }
  // Writing goes first to make room; false means the client has been closed and must not be read.
  if ((events & zl::ThinRunner::WRITE) && !writeOut(e, true)) return;
  if (r.clientFd >= 0 && (events & zl::ThinRunner::READ)) readClient(e);
  if (e->run->clientFd >= 0) updateWatch(e);
}

void Forwarder::logChange(Entry* e, const string& what) {
  infoLog() << "port " << channelName(e) << ": " << what << " by " << clientText(e) << endl;
}

void Forwarder::readClient(Entry* e) {
  Entry::Run& r = *e->run;
  // Reading no more than the free room keeps the queue for the device within BUF in raw mode.
  size_t room = BUF - pending(r.toDevice, r.toDeviceOff);
  if (room == 0) return;
  uint8_t buf[BUF];
  ssize_t n = read(r.clientFd, buf, room);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    if (n == 0)
      infoLog() << "end of file reading TCP port " << channelName(e) << endl;
    else
      warnLog() << "error " << errno << " reading TCP port " << channelName(e) << endl;
    // After an end of file the bytes still queued for the device go out
    // first (writeOut closes the client once they are written).
    if (n == 0 && r.devFd >= 0 && pending(r.toDevice, r.toDeviceOff)) {
      // Must be set before writeOut, which closes the client when it finds this flag and an empty
      // queue. If the device cannot take the rest now, a later write event finishes the job.
      r.clientDone = true;
      writeOut(e, false);
      return;
    }
    closeClient(e);
    return;
  }
  if (!e->telnetMode()) {
    r.toDevice.insert(r.toDevice.end(), buf, buf + n);
  } else {
    // Switching the option on or off and handling a sub-command both end in setModemTimer, since
    // either can change whether modem notices are wanted.
    ComEvents ev([this, e](bool on) { (void)on; setModemTimer(e); },
                 [this, e](const uint8_t* p, size_t len) {
                   Entry::Run& rr = *e->run;
                   if (!rr.com) return;
                   rr.com->handle(
                       p, len, rr.toClient, [this, e](const string& w) { logChange(e, w); },
                       [this, e](const string& w) { warnLog() << "port " << channelName(e) << ": " << w << endl; });
                   setModemTimer(e);
                 });
    // Splits the stream: data goes to toDevice, protocol answers to toClient, and COM-PORT
    // commands to the handlers above.
    r.telnet.feed(buf, size_t(n), r.toDevice, r.toClient, ev);
  }
  // Both queues are tried at once instead of waiting for a write event; what does not fit stays
  // queued for updateWatch to watch.
  if (pending(r.toDevice, r.toDeviceOff) && r.devFd >= 0) writeOut(e, false);
  if (e->run->clientFd >= 0 && pending(r.toClient, r.toClientOff)) writeOut(e, true);
}

void Forwarder::onDevice(Entry* e, unsigned events) {
  Entry::Run& r = *e->run;
  if ((events & ~unsigned(zl::ThinRunner::READ | zl::ThinRunner::WRITE)) && !(events & zl::ThinRunner::READ)) {
    warnLog() << "error on port " << channelName(e) << endl;
    // Closing the device closes its client too, through closeDevice; the listener stays and the
    // next client opens the device again.
    closeDevice(e);
    announce_(e);
    return;
  }
  if ((events & zl::ThinRunner::WRITE) && !writeOut(e, false)) return;
  if (r.devFd >= 0 && (events & zl::ThinRunner::READ)) readDevice(e);
  if (e->run->devFd >= 0) updateWatch(e);
}

void Forwarder::readDevice(Entry* e) {
  Entry::Run& r = *e->run;
  size_t room = BUF - pending(r.toClient, r.toClientOff);
  if (room == 0) return;
  // Doubled 255s take twice the room in Telnet mode.
  if (e->telnetMode()) room /= 2;
  if (room == 0) return;
  uint8_t buf[BUF];
  ssize_t n = read(r.devFd, buf, room);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    if (n == 0)
      infoLog() << "end of file reading port " << channelName(e) << endl;
    else
      warnLog() << "error " << errno << " reading port " << channelName(e) << endl;
    closeDevice(e);
    announce_(e);
    return;
  }
  // The log gets the bytes as read, before Telnet escaping, and does so without a client as well.
  // A failed write is ignored so that it cannot stop the forwarding.
  if (r.logFd >= 0) {
    ssize_t w = write(r.logFd, buf, size_t(n));
    (void)w;
  }
  if (r.clientFd >= 0) {
    if (e->telnetMode())
      appendEscaped(r.toClient, buf, size_t(n));
    else
      r.toClient.insert(r.toClient.end(), buf, buf + n);
    writeOut(e, true);
  }
}

// Sends as much of one queue as the descriptor takes. False means that the client or the device
// was closed here, so the caller must not go on with the old state.
bool Forwarder::writeOut(Entry* e, bool toClient) {
  Entry::Run& r = *e->run;
  vector<uint8_t>& b = toClient ? r.toClient : r.toDevice;
  size_t& off = toClient ? r.toClientOff : r.toDeviceOff;
  int fd = toClient ? r.clientFd : r.devFd;
  while (fd >= 0 && off < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the process.
    ssize_t n = toClient ? send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL)
                         : write(fd, b.data() + off, b.size() - off);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    // The rest stays queued and goes out with the next write event.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (toClient) {
      warnLog() << "error " << errno << " writing TCP port " << channelName(e) << endl;
      closeClient(e);
    } else {
      warnLog() << "error " << errno << " writing port " << channelName(e) << endl;
      closeDevice(e);
      announce_(e);
    }
    return false;
  }
  compact(b, off);
  // Completes the delayed close begun in readClient, once the last byte for the device is written.
  if (!toClient && r.clientDone && !pending(b, off)) {
    closeClient(e);
    return false;
  }
  return true;
}

// --- modem state ----------------------------------------------------------------------

void Forwarder::setModemTimer(Entry* e) {
  Entry::Run& r = *e->run;
  // Notices need a connection, the option switched on by the client and a mask other than 0;
  // losing one of them stops the timer.
  bool want = r.com && r.telnet.remoteEnabled() && r.com->timerWanted();
  if (want && !r.modemTimer) {
    // The first check is made at once, so the client learns the current lines without waiting for
    // the first timer.
    modemTick(e);
  } else if (!want && r.modemTimer) {
    runner().removeTimer(r.modemTimer);
    r.modemTimer = 0;
  }
}

void Forwarder::modemTick(Entry* e) {
  Entry::Run& r = *e->run;
  // The timer has fired and its id is spent; cleared here, closeClient will not try to remove it
  // during the write below.
  r.modemTimer = 0;
  if (!r.com || r.clientFd < 0) return;
  r.com->checkModemState(r.toClient);
  writeOut(e, true);
  // writeOut may have closed the client, and a new timer would then run for a connection that is
  // gone.
  if (e->run->clientFd < 0) return;
  updateWatch(e);
  // The timer is set again by hand after each tick, so ticks cannot pile up and the chain ends at
  // either return above.
  r.modemTimer = runner().addTimer(100, [this, e]() { modemTick(e); });
}

}  // namespace vorlink
