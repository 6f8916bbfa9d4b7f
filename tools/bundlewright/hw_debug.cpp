// The .hw_debug section: the fan controller's EEPROM, and every PoE
// controller's report through the device seam.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/kstub/device.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/lsdir.h"
#include "platform/qmsg/nice_hexdump.h"
#include "platform/qmsg/root.h"
#include "tools/bundlewright/maker.h"
#include "tools/bundlewright/poe_report.h"
#include "tools/bundlewright/reply_format.h"

namespace bw {

namespace {

bool endsWith(const string& s, const char* tail) {
  unsigned n = unsigned(strlen(tail));
  return s.size() >= n && memcmp(s.data() + s.size() - n, tail, n) == 0;
}

// Takes the first entry ending in "/eeprom" over all driver directories and dumps up to 256 bytes
// of it. Without such an entry only the heading is written.
void fanEeprom(Maker& m) {
  m.line("FAN I2C DEBUG");
  string found;
  vector<string> dirs = zl::lsdir(zl::rootPath("/sys/module/fan_i2c/drivers/i2c:fan_i2c_kq"));
  for (const string& d : dirs) {
    vector<string> entries = zl::lsdir(d);
    for (const string& e : entries)
      if (endsWith(e, "/eeprom")) {
        found = e;
        break;
      }
    if (!found.empty()) break;
  }
  if (found.empty()) return;
  // The path as the system names it, without the runtime root.
  string root = zl::rootDir();
  string shown = found.find(root.c_str()) == 0 ? found.substr(root.size()) : found;
  if (shown.size() > 127) shown = shown.substr(0, 127);
  m.line(shown);
  int fd = open(found.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    m.line("Error: cannot open eeprom fd\n");
    return;
  }
  unsigned char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) {
    m.line("Error: cannot read eeprom\n");
    return;
  }
  // Only the bytes actually read are dumped, so a short read gives a shorter dump.
  m.line(zl::niceHexDump(buf, unsigned(n)));
}

// Port names by number from the network service's Ethernet interfaces.
PortNames portNames(Maker& m) {
  // Filled page by page, each request carrying the cookie of the reply before. An error ends the
  // paging, but the names found so far are still returned.
  PortNames names;
  zl::message req;
  req.append(SYS_TO, 20u);
  req.append(SYS_TO, 0u);
  req.set(zl::u32_id(0x10001), 1u);
  req.set(STD_FLAGS, 1u);
  for (unsigned page = 0; page < 100000; ++page) {
    zl::message reply = m.looper()->exchangeCmd(req, CMD_GETALL, 6000);
    if (zl::isError(reply)) {
      m.line("error: " + zl::getError(reply));
      return names;
    }
    if (const vector<zl::message>* list = reply.find(STD_LIST))
      for (const zl::message& o : *list) {
        unsigned port;
        // Interfaces that give no port number are left out.
        if (!ethPortNumber(o.get(zl::string_id(0x10005)), port)) continue;
        string name = o.get(zl::string_id(0x10006));
        names.set(port, name.empty() ? string("unknown") : name);
      }
    if (!reply.has(STD_COOKIE)) break;
    unsigned cookie = reply.get(STD_COOKIE, 0xffffffffu);
    // Paging ends on the cookie 0xffffffff or on the one this request already carried, which would
    // otherwise ask for the same page again. The page limit bounds longer cycles.
    if (cookie == 0xffffffffu || (req.has(STD_COOKIE) && req.get(STD_COOKIE, 0u) == cookie)) break;
    req.set(STD_COOKIE, cookie);
  }
  return names;
}

}  // namespace

void Maker::hwDebugSection() {
  fanEeprom(*this);
  line("\nTS CALIBRATION");
  line("\nPOE DEBUG");
  // The names are asked for once, after the first controller opens, so without one no request is
  // sent. A failed listing is not repeated for later controllers.
  bool haveNames = false;
  PortNames names;
  vector<string> devs = zl::lsdir(zl::rootPath("/dev"));
  // Stand-in devices have no node under /dev; their sockets mark them.
  vector<string> standIns = zl::lsdir(zl::rootPath("/ram/kstub/dev"));
  for (const string& s : standIns) devs.push_back(s);
  string devRoot = zl::rootPath("/dev");
  string kstubRoot = zl::rootPath("/ram/kstub/dev");
  vector<string> done;
  for (const string& real : devs) {
    // The device path as the system names it.
    string path;
    // With kstubRoot "/r/ram/kstub/dev", the entry "/r/ram/kstub/dev/poe0" becomes "/dev/poe0",
    // the same form a real node gets.
    if (real.find(kstubRoot.c_str()) == 0)
      path = "/dev" + real.substr(kstubRoot.size());
    else
      path = "/dev" + real.substr(devRoot.size());
    if (path.find("/dev/poe") != 0) continue;
    bool dup = false;
    for (const string& d : done) dup = dup || d == path;
    if (dup) continue;
    // Noted before the open, so a path that fails to open is not tried a second time.
    done.push_back(path);
    kstub::Device dev;
    // The device seam gets the system's path, without the runtime root.
    if (dev.open(path.c_str(), O_RDWR) != 0) continue;
    line(path);
    if (!haveNames) {
      names = portNames(*this);
      haveNames = true;
    }
    vector<string> lines = poeReport(dev, names);
    for (const string& l : lines) line(l);
  }
}

}  // namespace bw
