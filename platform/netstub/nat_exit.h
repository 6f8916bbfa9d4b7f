// SIGTERM and SIGINT end the loop through its exit path, so the NAT table's
// kernel rules are deleted also when the program is stopped by a signal.
#pragma once

namespace netstub {

// Blocks both signals and watches them with a signalfd on the loop's runner;
// either makes the loop leave. Needs the looper; once per process.
void watchExitSignals();

}  // namespace netstub
