// The start-up guard `startguard`: runs once at every boot. It brings the
// stored device mode up to date, counts the start, loads the watchdog
// drivers, consumes the reboot markers, resolves the mode switches, disables
// known malicious configuration when the mode asks for it, decides the
// device features and saves the device-mode value that every program reads
// through zl::omxMode(). No arguments, no output, always exit status 0.
#include "tools/startguard/guard.h"

int main() {
  sg::runGuard();
  return 0;
}
