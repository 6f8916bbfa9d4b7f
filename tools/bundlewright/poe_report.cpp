/*
 * Builds the text of one controller's report from a fixed series of ioctls. The counts read for
 * the summary line set how many supply and channel lines follow, and the calibration block comes
 * last. Failed calls do not stop the report: their negative error number, or a placeholder, is
 * shown in place of the value.
 */
#include "tools/bundlewright/poe_report.h"

#include <errno.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/qmsg/nice_hexdump.h"

namespace bw {

namespace {

struct IndexArg {
  int32_t value;
  uint8_t index;
  uint8_t pad[3];
};
// The request goes out with sizeof a, so the layout must stay at 8 bytes.
static_assert(sizeof(IndexArg) == 8, "ioctl argument of 8 bytes");

// The call's return value; a failed call gives the negative error number.
int result(int rc) { return rc == -1 ? -errno : rc; }

// An 8-byte indexed query: the value written back, or the return value
// when the call returns non-zero.
int query(kstub::Device& dev, unsigned long req, unsigned index, int preset = 0) {
  IndexArg a;
  memset(&a, 0, sizeof a);
  a.value = preset;
  a.index = uint8_t(index);
  int rc = result(dev.ioctl(req, &a, sizeof a));
  // Error and value share one int, so a caller cannot tell a negative reading from a failed call.
  return rc != 0 ? rc : a.value;
}

// A call with a 32-bit argument whose return value is the answer.
int ret32(kstub::Device& dev, unsigned long req, uint32_t arg) {
  uint32_t v = arg;
  return result(dev.ioctl(req, &v, sizeof v));
}

string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  // Text beyond 511 characters is cut.
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return string(buf);
}

const char* stateText(int state) {
  static const char* const kStates[] = {"unknown",         "disabled",        "waiting-for-load", "powered-on",
                                        "overload",        "short-circuit",   "voltage-too-low",  "current-too-low",
                                        "power-cycle",     "voltage-too-high", "controller-error", "controller-upgrade"};
  // Numbers outside 0 to 11 read as "unknown", so the table is never indexed out of range.
  return state >= 0 && state <= 11 ? kStates[state] : kStates[0];
}

}  // namespace

// ports_ and names_ run in parallel, one index per port; setting a port again replaces its name.
void PortNames::set(unsigned port, const string& name) {
  for (unsigned i = 0; i < ports_.size(); ++i)
    if (ports_[i] == port) {
      names_[i] = name;
      return;
    }
  ports_.push_back(port);
  names_.push_back(name);
}

string PortNames::get(unsigned port) const {
  for (unsigned i = 0; i < ports_.size(); ++i)
    if (ports_[i] == port) return names_[i];
  return string();
}

vector<string> poeReport(kstub::Device& dev, const PortNames& names) {
  vector<string> out;
  uint32_t version = 0;
  int rc = result(dev.ioctl(0x80046FCFul, &version, sizeof version));
  // A failed call shows its error number here: -19 prints as 0xffffffed.
  int versionShown = rc != 0 ? rc : int(version);
  int flags = result(dev.ioctlValue(0x6FEAul, 0));
  int psuCount = ret32(dev, 0x40046FE4ul, 0);
  int chCount = ret32(dev, 0x40046FE2ul, 0);
  int kq = ret32(dev, 0x40046FE1ul, 0x420003);
  int32_t vt[2] = {0, 0};
  // These stay in the summary when the voltage and temperature call fails.
  int volt = -65535, temp = -273;
  if (result(dev.ioctl(0x80086FC8ul, vt, sizeof vt)) == 0) {
    volt = vt[0];
    temp = vt[1];
  }
  out.push_back(fmt("VERSION=0x%04x FLAGS=0x%04x KQ=%d CH_CNT=%d PSU_CNT=%d TEMP=%d C VOLT=%d mV", unsigned(versionShown),
                    unsigned(flags), kq, chCount, psuCount, temp, volt));

  // A positive answer selects the detailed supply queries; zero or an error selects the plain
  // voltage and current pair.
  bool rich = ret32(dev, 0x40046FEAul, 0) > 0;
  // The index travels in one byte, hence the limit of 255. A failed count is negative and gives no
  // supply lines.
  for (int i = 1; i <= psuCount && i <= 255; ++i) {
    if (rich) {
      int state = query(dev, 0xC0086FEFul, unsigned(i));
      int pout = query(dev, 0xC0086FF0ul, unsigned(i));
      int ptemp = query(dev, 0xC0086FEBul, unsigned(i));
      int rpm = query(dev, 0xC0086FEDul, unsigned(i));
      int uin = query(dev, 0xC0086FEEul, unsigned(i));
      // Readings are scaled for display: a pout of 153 prints as 15300 mW, a ptemp of 415 as 41 C.
      // Power, fan speed and input voltage print -1 when the reading is not positive.
      out.push_back(fmt("POE_PSU %d STATE=%d P-OUT=%d mW TEMP=%d C FAN-RPM=%d U-IN=%d mV", i, state,
                        pout > 0 ? pout * 100 : -1, ptemp < -2729 ? -1 : ptemp / 10, rpm < 1 ? -1 : rpm,
                        uin < 1 ? -1 : uin * 100));
    } else {
      out.push_back(fmt("POE_PSU %d VOLTAGE=%d dV CURRENT=%d cA", i, query(dev, 0xC0086FE5ul, unsigned(i)),
                        query(dev, 0xC0086FE8ul, unsigned(i))));
    }
  }

  // At least one channel is queried, even when the count is zero or its call failed.
  int channels = chCount < 1 ? 1 : chCount;
  for (int c = 1; c <= channels && c <= 255; ++c) {
    int port = ret32(dev, 0x80046FEBul, uint32_t(c));
    int voltage = query(dev, 0xC0086FE3ul, unsigned(c));
    int detR = query(dev, 0xC0086FD6ul, unsigned(c));
    int detCurr = query(dev, 0xC0086FE6ul, unsigned(c));
    int max0 = query(dev, 0xC0086FF2ul, unsigned(c), 0);
    // Same request as for max0; only the preset value sent in differs.
    int max1 = query(dev, 0xC0086FF2ul, unsigned(c), 1);
    IndexArg a;
    memset(&a, 0, sizeof a);
    a.index = uint8_t(c);
    // Not done through query, because both the return value and the written value are needed. Zero
    // means state 3 with the current in a.value; 1 to 11 is the state itself, above 11 becomes 0,
    // and a negative value becomes 10.
    int status = result(dev.ioctl(0xC0086FCAul, &a, sizeof a));
    int state, current;
    if (status < 0) {
      state = 10;
      current = -1;
    } else if (status == 0) {
      state = 3;
      current = a.value;
    } else {
      state = status > 11 ? 0 : status;
      current = -1;
    }
    // A negative port is an error number and must not be looked up as a port.
    string name = port >= 0 ? names.get(unsigned(port)) : string();
    out.push_back(fmt("POE_CH %d %s STATUS=0x%04x %s VOLTAGE=%d mV CURRENT=%d mA DET_R=%d DET_CURR=%d mA MAX_PWR=%d/%d dW",
                      c, name.c_str(), unsigned(status), stateText(state), voltage, current, detR, detCurr, max0,
                      max1));
  }

  unsigned char cal[256];
  memset(cal, 0, sizeof cal);
  rc = result(dev.ioctl(0x90086FE7ul, cal, sizeof cal));
  if (rc == 0)
    out.push_back(zl::niceHexDump(cal, sizeof cal));
  else
    out.push_back(fmt("ioctl cal data. rc==0x%x", unsigned(rc)));
  return out;
}

}  // namespace bw
