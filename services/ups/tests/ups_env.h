// The UPS service under test: a temporary runtime root, the real `ups`
// program, its peers (the fake system service [24], the serial-port manager
// `portman`, UPS simulators on ptys, HID device stand-ins) and bus commands
// through `zcon`. Every process started here is killed with the
// environment; the root is removed.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/faketable/table_controls.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/bus.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace upstest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Env {
 public:
  Env() {
    procs.reserve(64);
    char tmpl[] = "/tmp/ups-test-XXXXXX";
    if (mkdtemp(tmpl)) root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("ZL_SERVICE");
    unsetenv("OMB_KSTUB_DEV");
    mkdirs("/zelu/etc");
    mkdirs("/zelu/store");
    mkdirs("/ram");
  }
  ~Env() {
    stopUps();
    for (size_t i = procs.size(); i-- > 0;) procs[i].stop();
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
  }

  void mkdirs(const std::string& dir) {
    std::string p = root;
    size_t i = 1;
    while (i <= dir.size()) {
      size_t j = dir.find('/', i);
      if (j == std::string::npos) j = dir.size();
      p = root + dir.substr(0, j);
      mkdir(p.c_str(), 0755);
      i = j + 1;
    }
  }

  std::string bin(const char* name) const { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
  std::string src(const char* rel) const { return std::string(OMB_SOURCE_DIR) + "/" + rel; }
  std::string path(const std::string& fixed) const { return root + fixed; }
  std::string upsLog() const { return readText(root + "/ups.log"); }

  // Starts a program; its output goes to root/<log>.
  netns::Process& spawn(const std::vector<std::string>& argv, const std::string& log) {
    procs.push_back(netns::spawnIn(0, argv, root + "/" + log));
    return procs.back();
  }
  netns::Process& spawnAs(unsigned service, const std::vector<std::string>& argv, const std::string& log) {
    procs.push_back(netns::spawnAs(std::to_string(service).c_str(), argv, root + "/" + log));
    return procs.back();
  }

  // A faketable process at `service` with the fixture text.
  void startFake(unsigned service, const std::string& fixture) {
    std::string f = root + "/fake" + std::to_string(service) + ".json";
    writeText(f, fixture);
    spawnAs(service, {bin("faketable"), "--fixture", f}, "fake" + std::to_string(service) + ".log");
    std::string p = std::to_string(service);
    ASSERT_TRUE(waitFor([&] { return zcon({p, "0xfa0003"}).find("error") == std::string::npos; }, 20000))
        << readText(root + "/fake" + std::to_string(service) + ".log");
  }
  // The system service [24], recording power-down requests (command 5) in
  // the rule "down".
  void startSystem() {
    startFake(24, "{\"tables\": [{\"handler\": 1, \"record\": {}}, {\"handler\": 2, \"record\": {}}], \"rules\": "
                  "[{\"name\": \"down\", \"path\": [24], \"cmd\": 5, \"record\": true, \"reply\": {}}]}\n");
  }
  unsigned powerDowns() { return ruleCount(24, "down"); }

  void startUps() {
    unlink((root + "/ups.log").c_str());
    ups = netns::spawnIn(0, {bin("ups")}, root + "/ups.log");
    ASSERT_TRUE(waitFor([&] { return zcon({"54,2", "getcount"}).find("error") == std::string::npos; }, 20000)) << upsLog();
  }
  void stopUps() {
    if (!ups.running()) return;
    zcon({"54", "shutdown"});
    waitFor([&] { return !ups.running(); }, 5000);
    ups.stop();
  }

  // Runs a program (bounded); returns its output.
  std::string run(const std::vector<std::string>& args, int* status = nullptr, int timeoutMs = 20000) {
    return netns::outputIn(0, args, status, timeoutMs);
  }
  std::string zcon(const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<std::string> argv = {bin("zcon"), "--timeout", "10000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, status);
  }

  // One request from this process over the bus.
  zl::message bus(zl::message req, unsigned timeoutMs = 10000) { return testsupport::busExchange(req, timeoutMs); }
  zl::message cmd(std::vector<uint32_t> to, uint32_t command, zl::message fields = zl::message()) {
    fields.set(SYS_TO, vector<uint32_t>(to.begin(), to.end()));
    fields.set(SYS_CMD, command);
    return bus(fields);
  }
  unsigned ruleCount(unsigned service, const char* name) {
    zl::message m;
    m.set(zl::string_id(1), name);
    return cmd({service}, 0xfa0003, m).get(zl::u32_id(2), 0u);
  }

  // The first UPS of the table as the SNMP agent reads it.
  zl::message firstUps() {
    zl::message m;
    m.set(STD_LIMIT, 1u);
    zl::message r = cmd({54, 1}, CMD_GETALL, m);
    vector<zl::message> l = r.get(STD_LIST, vector<zl::message>());
    return l.empty() ? zl::message() : l[0];
  }
  zl::message upsObject(unsigned id) {
    zl::message m;
    m.set(STD_ID, id);
    return cmd({54, 1}, CMD_GETOBJ, m);
  }

  // --- USB: hidsim stand-ins for /dev/usb/hiddev0..7 ---
  void listHidDevices() {
    std::string list;
    for (int n = 0; n < 8; ++n) list += "/dev/usb/hiddev" + std::to_string(n) + " ";
    setenv("OMB_KSTUB_DEV", list.c_str(), 1);
  }
  std::string model(const char* name) const { return src("services/ups/tests/models/") + name; }
  // Starts a stand-in for device n with a model (a file path); `tag` names
  // its control FIFO and log.
  void startHid(unsigned n, const std::string& modelPath, const std::string& tag = "") {
    listHidDevices();
    std::string t = tag.empty() ? "hid" + std::to_string(n) : tag;
    spawn({bin("hidsim"), "--model", modelPath, "--dev", "/dev/usb/hiddev" + std::to_string(n), "--control",
           root + "/" + t + ".ctl", "--log", root + "/" + t + ".log"},
          t + ".out");
    ASSERT_TRUE(waitFor([&] { return hidLog(t).find("serving") != std::string::npos; }, 20000)) << readText(root + "/" + t + ".out");
  }
  std::string hidLog(const std::string& tag) const { return readText(root + "/" + tag + ".log"); }
  void hid(const std::string& tag, const std::string& line) {
    std::string f = root + "/" + tag + ".ctl";
    int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << f;
    std::string l = line + "\n";
    ASSERT_EQ(write(fd, l.data(), l.size()), ssize_t(l.size()));
    close(fd);
  }

  // --- serial: socat pty pairs listed in portman's ports file ---
  std::string dev(const std::string& name) const { return root + "/dev/" + name; }
  std::string far(const std::string& name) const { return root + "/dev/" + name + ".far"; }
  // One pty pair per name (the port's side and the UPS's side), the ports
  // file listing them (port ids 1, 2, ... in this order) and portman.
  void startPortman(const std::vector<std::string>& names) {
    mkdirs("/dev");
    std::string xml = "<ports>\n";
    for (const std::string& n : names) {
      spawn({netns::findProgram("socat"), "pty,raw,echo=0,link=" + dev(n), "pty,raw,echo=0,link=" + far(n)}, "socat-" + n + ".log");
      ASSERT_TRUE(waitFor([&] { return access(dev(n).c_str(), F_OK) == 0 && access(far(n).c_str(), F_OK) == 0; }, 20000));
      xml += "  <port name=\"" + n + "\" path=\"" + dev(n) + "\"/>\n";
    }
    writeText(root + "/zelu/etc/ports", xml + "</ports>\n");
    spawn({bin("portman")}, "portman.log");
    ASSERT_TRUE(waitFor([&] { return zcon({"52,1", "getcount"}).find("STD_COUNT u32 = " + std::to_string(names.size())) != std::string::npos; }, 20000))
        << readText(root + "/portman.log");
  }
  // upssim on the UPS's side of `name` with a scenario (JSON text).
  void startSim(const std::string& name, const std::string& scenario = "{}") {
    std::string sc = root + "/" + name + ".json";
    writeText(sc, scenario);
    spawn({netns::findProgram("python3"), src("services/ups/tests/peers/upssim.py"), "--tty", far(name), "--scenario", sc,
           "--control", root + "/" + name + ".ctl", "--log", root + "/" + name + ".sim", "--host-tty", dev(name)},
          name + ".simout");
    ASSERT_TRUE(waitFor([&] { return simLog(name).find("ready") != std::string::npos; }, 20000)) << readText(root + "/" + name + ".simout");
  }
  std::string simLog(const std::string& name) const { return readText(root + "/" + name + ".sim"); }
  void sim(const std::string& name, const std::string& line) { hid(name, line); }

  std::string root;
  netns::Process ups;
  std::vector<netns::Process> procs;
};

}  // namespace upstest
