/*
 * Translates a port's numeric settings into termios values and applies them to the devices of its
 * channels. applyAll walks a copy of the channel list and hands each path to applyChannel, which
 * opens the device, changes the modem lines, sets framing and speed, and reads the speed back. The
 * Port passed in is also written to: its inactive mark follows the result of each open. Hooks let
 * other fibers run in between, so callers must expect the table to have changed on return.
 */
#include "services/portman/line_settings.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/portman/line_io.h"

namespace portman {

namespace {

const SpeedRow kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4294967295u, B4000000},
};
const unsigned kRows = sizeof kSpeeds / sizeof kSpeeds[0];
static_assert(sizeof kSpeeds / sizeof kSpeeds[0] == 30, "the speed table has 30 rows");

bool startsWith(const string& s, const char* p) { return strncmp(s.c_str(), p, strlen(p)) == 0; }

}  // namespace

const SpeedRow* speedTable(unsigned* rows) {
  if (rows) *rows = kRows;
  return kSpeeds;
}

const SpeedRow& speedRowFor(uint32_t speed) {
  // The rows must stay ascending for the first match to be the nearest one above: 100000 passes
  // 57600 and stops at 115200. The last row holds the largest uint32_t, so the loop finds a row
  // for any speed.
  for (const SpeedRow& r : kSpeeds)
    if (r.speed >= speed) return r;
  return kSpeeds[kRows - 1];
}

uint32_t speedOfConstant(speed_t c) {
  for (const SpeedRow& r : kSpeeds)
    if (r.constant == c) return r.speed;
  return 0;
}

void applyFraming(termios& t, uint32_t dataBits, uint32_t parity, uint32_t stopBits, uint32_t flow) {
  if (stopBits == 1) t.c_cflag &= ~tcflag_t(CSTOPB);
  if (stopBits == 2) t.c_cflag |= CSTOPB;
  // CSIZE is a multi-bit field and must be cleared first: CS7 or-ed onto CS8 would still read as
  // CS8.
  if (dataBits == 0) t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | CS7;
  if (dataBits == 1) t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | CS8;
  if (parity == 0) t.c_cflag &= ~tcflag_t(PARENB | PARODD);
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  if (parity == 2) t.c_cflag = (t.c_cflag | PARENB) & ~tcflag_t(PARODD);
  if (flow == 2) {
    t.c_cflag &= ~tcflag_t(CRTSCTS);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF);
  } else if (flow == 1) {
    t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF);
  } else if (flow == 0) {
    t.c_cflag &= ~tcflag_t(CRTSCTS);
    t.c_iflag |= IXON | IXOFF;
    // The start and stop characters are set too, since the device may hold other ones from an
    // earlier user.
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
  }
}

zl::message applyChannel(Port& port, const string& path, const vector<uint32_t>& requester,
                         LineHooks& hooks) {
  if (path.empty()) return zl::message();
  fprintf(stderr, "changing channel: %s\n", path.c_str());
  unsigned tookMs = 0;
  int fd = openLine(path, &tookMs);
  int openErr = errno;
  // The limit is exclusive: 2000 ms is not slow, while 2001 ms is and is reported as 2 seconds.
  bool slow = tookMs > 2000;
  if (slow) {
    fprintf(stderr, "slow device, responded after %u\n", tookMs / 1000);
    hooks.slowDevice(tookMs / 1000);
  }
  port.inactive = fd < 0;
  hooks.yield();
  if (fd < 0) {
    (void)openErr;
    return zl::failedMsg("device access error");
  }
  // A slow device is closed with its settings untouched, and the answer is still no error, so
  // applyAll goes on to the next channel.
  if (slow) {
    close(fd);
    return zl::message();
  }
  if (port.raiseMask || port.dropMask) {
    // Ownership matters here only when DTR or RTS is to change. An empty requester differs from
    // any owner that has a bus path.
    if (port.ownedByOther(requester)) {
      close(fd);
      return zl::failedMsg("port is already in use");
    }
    if (port.raiseMask && raiseLines(fd, path, port.raiseMask) != 0)
      fprintf(stderr, "upmask err: %s\n", strerror(errno));
    if (port.dropMask && dropLines(fd, path, port.dropMask) != 0)
      fprintf(stderr, "dnmask err: %s\n", strerror(errno));
  }
  // Kept whole, so that a refused speed can be undone below.
  termios before;
  if (tcgetattr(fd, &before) != 0) {
    // The text is taken before the log and close calls, which may change errno.
    string why = strerror(errno);
    fprintf(stderr, "tcgetattr: %s\n", why.c_str());
    close(fd);
    return zl::failedMsg(why);
  }
  termios t = before;
  applyFraming(t, port.dataBits, port.parity, port.stopBits, port.flow);
  if (port.speed != 0) {
    speed_t c = speedRowFor(port.speed).constant;
    if (cfsetispeed(&t, c) != 0 || cfsetospeed(&t, c) != 0) {
      fprintf(stderr, "setspeed failed: %s\n", strerror(errno));
      close(fd);
      return zl::failedMsg("specified port speed is not supported on this port");
    }
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    fprintf(stderr, "tcsetattr: %s\n", strerror(errno));
    close(fd);
    return zl::failedMsg("specified port settings are not supported on this port");
  }
  hooks.yield();
  // tcsetattr reports success when it could make any of the changes, so only reading back shows
  // whether the speed took effect.
  if (port.speed != 0) {
    termios now;
    uint32_t got = 0;
    if (tcgetattr(fd, &now) == 0) got = speedOfConstant(cfgetospeed(&now));
    if (got != port.speed) {
      tcsetattr(fd, TCSANOW, &before);
      close(fd);
      return zl::failedMsg("specified port speed is not supported on this port");
    }
  }
  close(fd);
  hooks.yield();
  return zl::message();
}

zl::message applyAll(Port& port, const vector<uint32_t>& requester,
                     const function<bool(uint32_t)>* ownedNow, LineHooks& hooks) {
  if (!ownedNow && port.hasOwners()) return zl::failedMsg("Cannot change port while in use!");
  const bool skip0 = startsWith(port.kind, "usb:v2C7Cp0700");
  // A copy of the channel list: the port may change while this fiber yields.
  vector<Channel> chans(port.channels);
  for (const Channel& c : chans) {
    if (skip0 && c.number == 0) {
      fprintf(stderr, "skip setup\n");
      continue;
    }
    // Asked anew for each channel, because an owner may have come while an earlier channel was
    // being set.
    if (ownedNow && (*ownedNow)(c.number)) continue;
    zl::message r = applyChannel(port, c.path, requester, hooks);
    if (zl::isError(r)) return r;
  }
  return zl::message();
}

}  // namespace portman
