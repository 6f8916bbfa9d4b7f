// Opening the kernel log channels: the kernel's protocol, else the stand-in.
#include "platform/kstub/kchan.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/kstub/feeder.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/runner.h"
#include "platform/qmsg/util.h"

namespace kstub {

// A feeder owns its descriptor and closes it here, so closeChannel has to take it out of the loop
// before deleting the feeder.
Feeder::~Feeder() {
  if (fd_ >= 0) ::close(fd_);
}

void warn(const string& text) { cerr << "kstub: " << text << endl; }

namespace {

// What the configuration asks for one channel.
struct Config {
  bool kmsg = false;
  // 0 means no extra topic: the kmsg feeder then puts only the level topic in a record.
  unsigned kmsgTopic = 0;
  bool nflog = false;
  unsigned nflogGroup = 0;
  bool inject = false;
};

// Takes a whole word as a number in base 0, so "16", "0x10" and "020" all give 16. Empty text,
// trailing characters and values above 32 bits are refused, and `out` is written only on success.
bool parseNumber(const char* p, unsigned& out) {
  char* end = nullptr;
  // strtoul reports overflow only through errno, so an old value must not be left in it.
  errno = 0;
  unsigned long v = strtoul(p, &end, 0);
  if (errno || end == p || *end || v > 0xffffffffu) return false;
  out = unsigned(v);
  return true;
}

}  // namespace

string configText() {
  string text;
  // A variable that is set wins even when it is empty; the file is then not read.
  if (const char* env = getenv("OMB_KSTUB")) {
    text = env;
  } else {
    vector<unsigned char> bytes = zl::readFile(zl::rootPath("/zelu/etc/kstub").c_str());
    text.append(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()));
  }
  return text;
}

namespace {

// Parses the text afresh on each call. Words add up, and a repeated word with a number replaces
// the earlier number: "kmsg=3,kmsg=7 inject" gives kmsg with topic 7 and the injector.
Config readConfig() {
  Config c;
  string text = configText();
  unsigned i = 0, n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == ',' || text[i] == '\n' || text[i] == '\t')) ++i;
    unsigned start = i;
    while (i < n && !(text[i] == ' ' || text[i] == ',' || text[i] == '\n' || text[i] == '\t')) ++i;
    // Separators at the end of the text leave an empty word, which ends the parse instead of being
    // reported as unknown.
    if (i == start) break;
    string word(text.data() + start, i - start);
    const char* w = word.c_str();
    if (!strcmp(w, "kmsg")) {
      c.kmsg = true;
    } else if (!strncmp(w, "kmsg=", 5) && parseNumber(w + 5, c.kmsgTopic)) {
      c.kmsg = true;
    } else if (!strcmp(w, "nflog")) {
      c.nflog = true;
    } else if (!strncmp(w, "nflog=", 6) && parseNumber(w + 6, c.nflogGroup) && c.nflogGroup <= 0xffff) {
      c.nflog = true;
    } else if (!strcmp(w, "inject")) {
      c.inject = true;
    } else if (!strcmp(w, "vrrp")) {
      // the VRRP device stand-in (vrrpdev.h)
    } else {
      warn(s("unknown stand-in word \"%s\" ignored", w));
    }
  }
  return c;
}

// One stand-in channel: the pair, its feeders, and datagrams waiting for room.
struct StandIn {
  int readFd = -1;
  int writeFd = -1;
  vector<Feeder*> feeders;
  vector<Datagram> pending;
  // True while the write end is watched and the feeders are not; flush switches both together.
  bool blocked = false;
};

vector<StandIn*> gStandIns;

// Declared ahead because flush and watchFeeders call each other.
void watchFeeders(StandIn* st);

// Writes the pending datagrams; on a full pair the feeders pause and the
// write end is watched until there is room again, so nothing is dropped here.
void flush(StandIn* st) {
  zl::ThinRunner* r = zl::getRunner();
  size_t done = 0;
  for (; done < st->pending.size(); ++done) {
    const Datagram& d = st->pending[done];
    ssize_t n = ::send(st->writeFd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full pair stops the loop, and this datagram stays first in the queue. Other errors are
    // reported and the datagram counts as done, so that one bad datagram cannot hold up those
    // behind it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) warn(s("channel write: %s", strerror(errno)));
  }
  // With five pending and the third refused for lack of room, `done` is 2 and the last three stay
  // in order.
  st->pending.erase(st->pending.begin(), st->pending.begin() + done);
  if (!st->pending.empty()) {
    if (!st->blocked) {
      st->blocked = true;
      // With the feeders out of the loop, `pending` stops growing while the reader is behind.
      for (Feeder* f : st->feeders) r->removeSocket(f->fd());
      r->addSocket(st->writeFd, zl::ThinRunner::WRITE, [st](int, unsigned) { flush(st); });
    }
  } else if (st->blocked) {
    st->blocked = false;
    r->removeSocket(st->writeFd);
    watchFeeders(st);
  }
}

void watchFeeders(StandIn* st) {
  for (Feeder* f : st->feeders) {
    zl::getRunner()->addSocket(f->fd(), zl::ThinRunner::READ, [st, f](int, unsigned) {
      f->read(st->pending);
      flush(st);
    });
  }
}

void setBuf(int fd, int opt, int bytes) { setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes); }

// Makes the pair and the feeders configured for this protocol. A feeder that cannot be made is
// left out and the channel opens all the same, even with none.
Opened openStandIn(int protocol, const Config& c) {
  Opened o;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) {
    o.step = "socket";
    o.err = errno;
    return o;
  }
  setBuf(sv[0], SO_RCVBUF, 1 << 20);
  setBuf(sv[1], SO_SNDBUF, 1 << 20);
  // The end handed to the caller is for reading only.
  shutdown(sv[0], SHUT_WR);
  StandIn* st = new StandIn;
  st->readFd = sv[0];
  st->writeFd = sv[1];
  unsigned max = protocol == KERNEL_LOG ? KERNEL_LOG_MAX : PACKET_LOG_MAX;
  Feeder* f = nullptr;
  if (protocol == KERNEL_LOG && c.kmsg && (f = makeKmsgFeeder(c.kmsgTopic))) st->feeders.push_back(f);
  if (protocol == PACKET_LOG && c.nflog && (f = makeNflogFeeder(c.nflogGroup))) st->feeders.push_back(f);
  if (c.inject && (f = makeInjector(protocol, max))) st->feeders.push_back(f);
  watchFeeders(st);
  gStandIns.push_back(st);
  o.status = Opened::STANDIN;
  o.fd = sv[0];
  return o;
}

}  // namespace

Opened openChannel(int protocol) {
  Opened o;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    if (errno != EPROTONOSUPPORT) {
      o.step = "socket";
      o.err = errno;
      return o;
    }
    Config c = readConfig();
    // The injector serves either channel, while kmsg and nflog each count only for their own.
    bool configured = c.inject || (protocol == KERNEL_LOG ? c.kmsg : c.nflog);
    if (!configured) {
      o.status = Opened::ABSENT;
      o.err = EPROTONOSUPPORT;
      return o;
    }
    return openStandIn(protocol, c);
  }
  sockaddr_nl sa;
  memset(&sa, 0, sizeof sa);
  sa.nl_family = AF_NETLINK;
  // One bit per multicast group, groups 1 to 32. The port id stays 0, which lets the kernel choose
  // one.
  sa.nl_groups = 0xffffffffu;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    o.step = "bind";
    // Saved before the close, which may change errno.
    o.err = errno;
    ::close(fd);
    return o;
  }
  o.status = Opened::REAL;
  o.fd = fd;
  return o;
}

ssize_t recvKernel(int fd, void* buf, size_t len) {
  sockaddr_storage from;
  socklen_t flen = sizeof from;
  // The writer of a socket pair has no name, so recvfrom may leave the address untouched. The
  // zeroed family then cannot pass for AF_NETLINK in the check below.
  memset(&from, 0, sizeof from);
  // Without MSG_TRUNC a datagram longer than `len` is cut, and the result is the number of bytes
  // stored.
  ssize_t n = recvfrom(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  // Only the kernel may speak on a netlink channel; the stand-in's pair has
  // no other writer than its feeders.
  if (from.ss_family == AF_NETLINK && reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0) return 0;
  return n;
}

void closeChannel(int fd) {
  if (fd < 0) return;
  zl::ThinRunner* r = zl::getRunner();
  for (size_t i = 0; i < gStandIns.size(); ++i) {
    StandIn* st = gStandIns[i];
    if (st->readFd != fd) continue;
    for (Feeder* f : st->feeders) {
      r->removeSocket(f->fd());
      delete f;
    }
    r->removeSocket(st->writeFd);
    ::close(st->writeFd);
    gStandIns.erase(gStandIns.begin() + i);
    delete st;
    break;
  }
  // Done for both kinds of channel, so that the loop does not go on watching a number that a later
  // open may get again.
  r->removeSocket(fd);
  ::close(fd);
}

string injectorPath(int protocol) { return zl::rootPath(s("/ram/kstub/netlink%d", protocol)); }

bool inject(int protocol, const void* data, size_t len) {
  string path = injectorPath(protocol);
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The path has to leave room for its closing zero, which the memset has already put there.
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv = {2, 0};  // a service that stopped reading must not hang a test
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ssize_t n = sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // close may change errno, which callers read when this returns false.
  int e = errno;
  ::close(fd);
  errno = e;
  return n == ssize_t(len);
}

}  // namespace kstub
