/*
 * Runs the boot-time steps once, in an order their data needs: the reboot markers are taken before
 * the pending change is merged, the merge precedes the resolving of the switches, and switch 12
 * then decides whether the sweep runs. The device-mode value is filled along the way and saved
 * last, once the features are in it.
 */
#include "tools/startguard/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/devmode.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "tools/startguard/build_data.h"
#include "tools/startguard/device_mode.h"
#include "tools/startguard/features.h"
#include "tools/startguard/start_counter.h"
#include "tools/startguard/sweep.h"

namespace sg {

namespace {

const char* const kWatchdogs[] = {
    "drivers/char/vt1211wdt.ko",
    "kernel/arch/x86/platform/scx200/scx200.ko",
    "drivers/watchdog/scx200_wdt.ko",
    "kernel/drivers/watchdog/wdat_wdt.ko",
    "kernel/drivers/watchdog/softdog.ko",
};

// True when the marker was there; it is consumed.
bool takeMarker(const char* fixedPath) {
  string path = zl::rootPath(fixedPath);
  struct stat st;
  // lstat looks at the marker itself, so a dangling symbolic link counts as present.
  if (lstat(path.c_str(), &st) != 0) return false;
  unlink(path.c_str());
  return true;
}

}  // namespace

void runGuard() {
  bool storedOk = false;
  zl::message stored = zl::OMXMode::loadMsg(&storedOk);
  ModeState mode = loadMode(stored, storedOk);
  zl::OMXMode value = zl::OMXMode::zero();

  value.startCount = bumpStartCount();

  for (const char* module : kWatchdogs) insmod(module, "");

  bool soft = takeMarker("/rw/REBOOT");
  bool noping = takeMarker("/rw/NOPING_REBOOT");
  value.softReboot = soft ? 1 : 0;
  value.nopingReboot = noping ? 1 : 0;

  applyPending(mode, soft);
  resolveInto(mode.current, value);

  if (value.switchOn(12)) {
    // runSweep can raise the flag but not clear it, so a difference means a new finding in this
    // run. With the flag already set, saving depends on saveDue alone.
    bool before = value.flagged != 0;
    bool flagged = before;
    SweepPatterns patterns(kMaliciousHosts);
    runSweep(patterns, flagged);
    if (flagged != before) {
      mode.current.set(MODE_FLAGGED, true);
      value.flagged = 1;
      saveMode(mode);
    } else if (mode.saveDue) {
      saveMode(mode);
    }
  } else if (mode.saveDue) {
    saveMode(mode);
  }

  decideFeatures(FeatureInputs::read(), value);
  value.save();
}

}  // namespace sg
