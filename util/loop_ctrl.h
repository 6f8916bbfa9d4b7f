// LoopCtrl: a callback's answer to the loop that drives it.
#pragma once

enum LoopCtrl : int {
  LOOP_CONTINUE = 0,  // go on with the next element
  LOOP_STOP = 1,      // stop; the walk returns this answer
};
