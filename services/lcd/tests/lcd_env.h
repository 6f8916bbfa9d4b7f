// The panel's end-to-end set-up: a runtime root of the test's own, the
// display, touch and flash stand-ins (lcdsim, tsinject, flashsim) on the
// device seam, and the program itself in a mount namespace whose /sys/class
// is a tmpfs holding the backlight file. Bus requests go through zcon.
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

#include "services/lcd/tests/lcd_test_util.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/programs.h"
#include "tests/support/text.h"

namespace lcdtest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

using testsupport::bin;

using testsupport::countOf;

// A child process with its output in a file and, optionally, a pipe to its
// standard input.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start(const std::vector<std::string>& argv, const std::string& out, const std::vector<std::string>& env,
             bool withInput) {
    int in[2] = {-1, -1};
    if (withInput && pipe(in) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      if (withInput) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
      } else {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
      }
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> a;
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    if (withInput) {
      close(in[0]);
      input_ = in[1];
    }
    out_ = out;
    return pid_ > 0;
  }
  void send(const std::string& line) {
    if (input_ >= 0) (void)!write(input_, line.data(), line.size());
  }
  void stop(int sig = SIGTERM) {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, sig);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the process to end by itself; its exit status (-1: not in time).
  int wait(int ms) {
    if (pid_ <= 0) return -1;
    for (int i = 0; i < ms / 10; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  std::string output() const { return readText(out_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string out_;
};

struct PanelOptions {
  bool userCalibration = true;         // write raw = 20 x + 100 as the user file
  std::string flash = "none";          // flashsim --calibration
  std::string drawResults;             // lcdsim --draw-results
  std::string config;                  // zcon set fields before the start, e.g. "u32:114=2"
  std::vector<std::string> extraEnv;   // for the program
  bool display = true;                 // start lcdsim
  bool waitMenu = true;                // wait for the main menu
  pid_t netns = 0;                     // run the program in this holder's network namespace
};

class PanelEnv {
 public:
  ~PanelEnv() { stopAll(); }

  const std::string& root() const { return root_.path(); }
  std::string path(const std::string& fixed) const { return root_.path() + fixed; }
  std::string frames() const { return root_.path() + "/frames"; }
  std::string log() const { return readText(root_.path() + "/lcd.out"); }

  std::vector<std::string> env() const {
    return {"OMBRELIX_ROOT=" + root_.path(), "ZL_NOLEAVE=1", "OMB_KSTUB_DEV=/dev/lcd /dev/ts /dev/flash"};
  }

  // Writes a calibration whose map is raw = 20 x + 100 (x = (raw - 100) / 20).
  void writeUserCalibration() {
    int32_t v[6] = {50, 0, -5, 0, 50, -5};
    std::string b(reinterpret_cast<const char*>(v), 24);
    system(("mkdir -p '" + path("/zelu/store") + "'").c_str());
    writeText(path("/zelu/store/glintpad-calibration"), b);
  }

  bool startDevices(const PanelOptions& o) {
    system(("mkdir -p '" + frames() + "' '" + path("/ram") + "' '" + path("/flash/rw/disk") + "' '" +
            path("/zelu/store") + "'")
               .c_str());
    if (o.display) {
      std::vector<std::string> a = {bin("lcdsim"), "--out", frames(), "--names", root() + "/lcd.out"};
      if (!o.drawResults.empty()) {
        a.push_back("--draw-results");
        a.push_back(o.drawResults);
      }
      if (!lcdsim.start(a, root() + "/lcdsim.out", env(), true)) return false;
    }
    if (!ts.start({bin("tsinject")}, root() + "/ts.out", env(), true)) return false;
    if (!flash.start({bin("flashsim"), "--calibration", o.flash}, root() + "/flash.out", env(), false))
      return false;
    auto sock = [&](const char* dev) { return access((path("/ram/kstub") + dev).c_str(), F_OK) == 0; };
    return waitFor([&] { return (!o.display || sock("/dev/lcd")) && sock("/dev/ts") && sock("/dev/flash"); },
                   10000);
  }

  // Starts the program in its mount namespace.
  bool startLcd(const PanelOptions& o) {
    std::string script =
        "mount -t tmpfs tmpfs /sys/class && mkdir -p /sys/class/leds/lcd && "
        ": > /sys/class/leds/lcd/brightness && exec \"$0\"";
    std::vector<std::string> e = env();
    e.insert(e.end(), o.extraEnv.begin(), o.extraEnv.end());
    std::vector<std::string> argv;
    if (o.netns) argv = {netns::findProgram("nsenter"), "-t", std::to_string(o.netns), "-n"};
    for (const std::string& a : {netns::findProgram("unshare"), std::string("-m"), std::string("--propagation"),
                                 std::string("private"), std::string("/bin/sh"), std::string("-c"), script,
                                 bin("lcd")})
      argv.push_back(a);
    if (!lcd.start(argv, root() + "/lcd.out", e, false)) return false;
    return waitFor([&] { return access(path("/ram/zlbus/167").c_str(), F_OK) == 0; }, 20000);
  }

  bool start(const PanelOptions& o = PanelOptions()) {
    if (!netns::isRoot()) return false;
    if (o.userCalibration) writeUserCalibration();
    if (!startDevices(o)) return false;
    if (!startLcd(o)) return false;
    if (!o.config.empty()) {
      std::string r = zcon("167,1 set " + o.config);
      if (r.find("ERRNO") != std::string::npos) return false;
    }
    if (o.waitMenu && !waitLog("Controller: main menu init", 20000)) return false;
    // Touch input is taken once the first frame is out.
    if (o.waitMenu && o.display) settledFrame();
    return true;
  }

  void stopAll() {
    lcd.stop();
    lcdsim.stop();
    ts.stop();
    flash.stop();
  }

  // zcon with the test's root; its output.
  std::string zcon(const std::string& args, int* rc = nullptr) {
    return run("OMBRELIX_ROOT='" + root() + "' '" + bin("zcon") + "' --timeout 8000 " + args + " 2>&1", rc);
  }

  bool waitLog(const std::string& text, int ms = 15000, size_t times = 1) {
    return waitFor([&] { return countOf(log(), text) >= times; }, ms);
  }

  // Sends a gesture line to tsinject and waits until its last sample went out.
  bool gesture(const std::string& line, int ms = 10000) {
    ++gestures_;
    ts.send(line + "\n");
    std::string want = "done " + std::to_string(gestures_) + "\n";
    return waitFor([&] { return ts.output().find(want) != std::string::npos; }, ms);
  }

  std::string latestRaw() const { return readText(frames() + "/latest.raw"); }
  std::string calls() const { return readText(frames() + "/calls.log"); }
  // The backlight file as the program sees it.
  std::string brightness() const {
    return readText("/proc/" + std::to_string(lcd.pid()) + "/root/sys/class/leds/lcd/brightness");
  }

  // Waits until the shown frame stays the same for `quietMs` (no draw of a
  // changed frame in that time); the frame.
  std::string settledFrame(int quietMs = 400, int ms = 15000) {
    std::string last = latestRaw();
    auto since = std::chrono::steady_clock::now();
    auto deadline = since + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string now = latestRaw();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (!now.empty() && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(quietMs)) {
        return now;
      }
    }
    return last;
  }

  Child lcd, lcdsim, ts, flash;

 private:
  TempDir root_;
  unsigned gestures_ = 0;
};

}  // namespace lcdtest
