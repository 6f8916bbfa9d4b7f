// The per-stream word indexes the library allocates at load (frame.cpp).
#pragma once

extern const int qutilDebugWord;  // debug mask
extern const int qutilDumpWord;   // dump depth (bits 0-3) and frame stack (bits 4-31)
extern const int qutilFlatWord;   // flat counter (signed)
