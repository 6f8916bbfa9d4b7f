// ExitGuardBase: a link in the process-wide list of objects that must be told
// before the program exits. The list head is defined once per process by the
// application-support library (libqutil).
#pragma once

class ExitGuardBase {
 public:
  ExitGuardBase* next = nullptr;
  // The most recently linked guard; null when none is linked.
  static ExitGuardBase* active;
};
