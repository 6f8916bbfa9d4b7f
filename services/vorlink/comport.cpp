/*
 * Carries out the client's COM-PORT sub-commands on the serial device and builds the answers. For
 * the line settings handle reads the termios, changes what was asked, writes it and reads it back,
 * so the client learns what the driver has in effect rather than what it requested. Modem and
 * control lines go through kstub instead. checkModemState is meant to be called repeatedly: it
 * compares the lines with the state remembered from the previous call, under the mask that handle
 * stores.
 */
#include "services/vorlink/comport.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "platform/kstub/tty_lines.h"
#include "platform/qmsg/format.h"
#include "services/portman/speed_table.h"
#include "services/vorlink/telnet.h"

namespace vorlink {

namespace {
const unsigned TIOCM_DTR_BIT = TIOCM_DTR, TIOCM_RTS_BIT = TIOCM_RTS;

// Gives the flow control as the protocol's numbers: 3 hardware, 2 XON/XOFF, 1 none. Hardware is
// tested first, so it wins when both kinds are set.
uint8_t flowOf(const termios& t) {
  if (t.c_cflag & CRTSCTS) return 3;
  if (t.c_iflag & (IXON | IXOFF)) return 2;
  return 1;
}
}  // namespace

// Asks the device again instead of using a remembered speed; 0 stands for a failed read.
uint32_t ComPort::speedInEffect() const {
  termios t;
  if (tcgetattr(fd_, &t) != 0) return 0;
  return serialline::speedOfConstant(cfgetospeed(&t));
}

uint8_t ComPort::modemState() const {
  unsigned bits = 0;
  // A failed read looks like a line with carrier, so a device without modem lines does not appear
  // hung up.
  if (kstub::ttyLinesOf(fd_, path_.c_str(), &bits) != 0) return 0x80;
  uint8_t s = 0;
  if (bits & TIOCM_CD) s |= 0x80;
  if (bits & TIOCM_RI) s |= 0x40;
  if (bits & TIOCM_DSR) s |= 0x20;
  if (bits & TIOCM_CTS) s |= 0x10;
  return s;
}

void ComPort::checkModemState(vector<uint8_t>& toClient) {
  uint8_t s = modemState();
  // The XOR leaves the lines that changed, and the mask drops those the client does not want.
  // Going from 0x80 to 0xa0 gives 0x20: with mask 0xf0 a notice of 0xa0 is sent, with mask 0x10
  // none.
  if ((s ^ lastModem_) & modemMask_) {
    uint8_t v = uint8_t(s & modemMask_);
    appendComPort(toClient, CPO_SERVER_BASE + CPO_NOTIFY_MODEMSTATE, &v, 1);
  }
  // Stored even when nothing was sent, so a change hidden by the mask is not reported later as
  // new. As the first remembered state is 0, the first call reports any wanted line that is
  // already on.
  lastModem_ = s;
}

void ComPort::handle(const uint8_t* p, size_t n, vector<uint8_t>& out, const function<void(const string&)>& logChange,
                     const function<void(const string&)>& logError) {
  if (n == 0) return;  // no sub-command byte
  const uint8_t cmd = p[0];
  const uint8_t* v = p + 1;
  const size_t len = n - 1;
  // Answers use the sub-command plus 100: a speed request 1 is answered as 101.
  const uint8_t answer = uint8_t(cmd + CPO_SERVER_BASE);
  if (cmd == CPO_SIGNATURE) {
    // An empty signature is a question and gets the channel's name; one with text is sent back.
    // Both are cut at 255 bytes.
    if (len == 0) {
      size_t k = name_.size() > size_t(MAX_SIGNATURE) ? size_t(MAX_SIGNATURE) : name_.size();
      appendComPort(out, answer, reinterpret_cast<const uint8_t*>(name_.data()), k);
    } else {
      appendComPort(out, answer, v, len > size_t(MAX_SIGNATURE) ? size_t(MAX_SIGNATURE) : len);
    }
    return;
  }
  if (cmd > CPO_PURGE_DATA) return;
  // Speed carries four bytes and the other sub-commands one; the check here is what makes the
  // reads of v[0] to v[3] below valid.
  if (cmd == CPO_SET_BAUDRATE ? len != 4 : len != 1) return;

  termios t;
  // When this read fails, t holds nothing usable; have then blocks every change below, and the
  // answers fall back to fixed defaults.
  bool have = tcgetattr(fd_, &t) == 0;
  if (!have) logError(zl::str("tcgetattr error: %s", strerror(errno)));
  // Reads the settings back even after a failed write, so t matches the device again when the
  // answer is computed from it.
  auto apply = [&](const char* what) {
    if (have && tcsetattr(fd_, TCSANOW, &t) != 0) logError(zl::str("%s: tcsetattr error: %s", what, strerror(errno)));
    if (have) tcgetattr(fd_, &t);
  };
  uint8_t one = len == 1 ? v[0] : 0;
  switch (cmd) {
    case CPO_SET_BAUDRATE: {
      // The speed arrives with the high byte first: 00 00 25 80 is 9600. A value of 0 only asks
      // for the current speed, as 0 does for data size, parity and stop size.
      uint32_t want = (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
      if (want != 0 && have) {
        speed_t c = serialline::speedRowFor(want).constant;
        if (cfsetispeed(&t, c) != 0) logError("cfsetispeed error");
        if (cfsetospeed(&t, c) != 0) logError("cfsetospeed error");
        apply("speed");
        logChange(zl::str("speed %u", want));
      }
      uint32_t s = speedInEffect();
      uint8_t b[4] = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
      appendComPort(out, answer, b, 4);
      return;
    }
    case CPO_SET_DATASIZE: {
      if (one != 0 && have) {
        // Sizes other than 5, 6 and 7 select 8 bits, and the answer then says 8.
        tcflag_t size = one == 5 ? CS5 : one == 6 ? CS6 : one == 7 ? CS7 : CS8;
        t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | size;
        apply("data size");
        logChange(zl::str("data size %u", unsigned(one)));
      }
      tcflag_t cs = have ? (t.c_cflag & CSIZE) : CS8;
      uint8_t a = cs == CS5 ? 5 : cs == CS6 ? 6 : cs == CS7 ? 7 : 8;
      appendComPort(out, answer, &a, 1);
      return;
    }
    case CPO_SET_PARITY: {
      if (one != 0 && have) {
        // 1 is none, 2 odd, and the remaining values become even; a request for 4 is thus answered
        // with 3, the parity in effect.
        if (one == 1)
          t.c_cflag &= ~tcflag_t(PARENB | PARODD);
        else if (one == 2)
          t.c_cflag |= PARENB | PARODD;
        else
          t.c_cflag = (t.c_cflag | PARENB) & ~tcflag_t(PARODD);
        apply("parity");
        logChange(zl::str("parity %u", unsigned(one)));
      }
      uint8_t a = !have || !(t.c_cflag & PARENB) ? 1 : (t.c_cflag & PARODD) ? 2 : 3;
      appendComPort(out, answer, &a, 1);
      return;
    }
    case CPO_SET_STOPSIZE: {
      if (one != 0 && have) {
        if (one == 1)
          t.c_cflag &= ~tcflag_t(CSTOPB);
        else
          t.c_cflag |= CSTOPB;
        apply("stop size");
        logChange(zl::str("stop size %u", unsigned(one)));
      }
      // A request other than 1 sets CSTOPB and is answered as 2, the value in effect.
      uint8_t a = have && (t.c_cflag & CSTOPB) ? 2 : 1;
      appendComPort(out, answer, &a, 1);
      return;
    }
    case CPO_SET_CONTROL: {
      uint8_t a = one;
      if (one <= 3 || one == 17 || one == 19 || (one >= 13 && one <= 16) || one == 18) {
        // These values change the flow control. 0 and the inbound group 13 to 16 and 18 change
        // nothing and just report.
        bool set = one == 1 || one == 2 || one == 3 || one == 17 || one == 19;
        if (set && have) {
          // Both kinds are cleared first, so 2 and 3 replace each other; 1, 17 and 19 stop here
          // and leave no flow control.
          t.c_cflag &= ~tcflag_t(CRTSCTS);
          t.c_iflag &= ~tcflag_t(IXON | IXOFF);
          if (one == 2) {
            t.c_iflag |= IXON | IXOFF;
            t.c_cc[VSTART] = 0x11;
            t.c_cc[VSTOP] = 0x13;
          } else if (one == 3) {
            t.c_cflag |= CRTSCTS;
          }
          apply("flow control");
          logChange(zl::str("flow control %u", unsigned(one)));
        }
        uint8_t flow = have ? flowOf(t) : 1;
        // Inbound answers are the outbound number plus 13: none 14, XON/XOFF 15, hardware 16.
        a = (one >= 13 && one <= 16) || one == 18 ? uint8_t(flow + 13) : flow;
      } else if (one >= 7 && one <= 9) {
        if (one != 7) {
          // The first mask lists the lines to raise, the second those to drop; 8 raises DTR and 9
          // drops it, while 7 skips this and only asks.
          if (kstub::ttyChangeLinesOf(fd_, path_.c_str(), one == 8 ? TIOCM_DTR_BIT : 0u, one == 9 ? TIOCM_DTR_BIT : 0u) != 0)
            logError(zl::str("DTR error: %s", strerror(errno)));
          logChange(one == 8 ? "DTR on" : "DTR off");
        }
        unsigned bits = 0;
        // Read from the device after the change, so a failed switch is answered with the real
        // state; a failed read counts as off.
        a = kstub::ttyLinesOf(fd_, path_.c_str(), &bits) == 0 && (bits & TIOCM_DTR_BIT) ? 8 : 9;
      } else if (one >= 10 && one <= 12) {
        if (one != 10) {
          if (kstub::ttyChangeLinesOf(fd_, path_.c_str(), one == 11 ? TIOCM_RTS_BIT : 0u, one == 12 ? TIOCM_RTS_BIT : 0u) !=
              0)
            logError(zl::str("RTS error: %s", strerror(errno)));
          logChange(one == 11 ? "RTS on" : "RTS off");
        }
        unsigned bits = 0;
        a = kstub::ttyLinesOf(fd_, path_.c_str(), &bits) == 0 && (bits & TIOCM_RTS_BIT) ? 11 : 12;
      } else if (one >= 4 && one <= 6) {
        a = 4;
      }
      appendComPort(out, answer, &a, 1);
      return;
    }
    case CPO_SET_LINESTATE_MASK: {
      // Whatever mask the client asks for, 0 is stored and answered.
      lineMask_ = 0;
      uint8_t a = 0;
      appendComPort(out, answer, &a, 1);
      return;
    }
    case CPO_SET_MODEMSTATE_MASK: {
      // The low four bits are dropped because modemState fills just the high four. A mask of 0x0f
      // therefore becomes 0, which makes timerWanted false.
      modemMask_ = uint8_t(one & 0xf0);
      appendComPort(out, answer, &modemMask_, 1);
      return;
    }
    case CPO_PURGE_DATA: {
      // 1 drops received data, 2 data not yet sent, and other values both, which is answered as 3.
      int q = one == 1 ? TCIFLUSH : one == 2 ? TCOFLUSH : TCIOFLUSH;
      if (tcflush(fd_, q) != 0) logError(zl::str("tcflush error: %s", strerror(errno)));
      uint8_t a = one == 1 ? 1 : one == 2 ? 2 : 3;
      logChange(zl::str("purge %u", unsigned(a)));
      appendComPort(out, answer, &a, 1);
      return;
    }
    default:  // 6-9: nothing changes
      appendComPort(out, answer, &one, 1);
      return;
  }
}

}  // namespace vorlink
