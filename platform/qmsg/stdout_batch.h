// Standard output for busy services: `cout` gets a 32 KiB buffer whose
// lines ("\n"-ended) go out on endl or flush as always, when the buffer is
// full, or when the loop is about to sleep. A service that writes a few
// debug lines per packet then pays one write(2) per loop pass instead of
// one per 256 bytes, and nothing waits longer than the current pass.
#pragma once

namespace zl {

class ThinRunner;

// Flushes what cout holds, gives it the large buffer and hooks the flush
// into `runner`'s before-sleep list. Call once, before the loop runs.
void batchStdout(ThinRunner& runner);

}  // namespace zl
