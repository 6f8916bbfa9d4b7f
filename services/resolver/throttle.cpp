/*
 * Compares each line with the last one let through; within the hold time, counted from then,
 * repeats print one note at most.
 */
#include "services/resolver/throttle.h"

#include "platform/qmsg/util.h"

void ThrottledLog::write(ostream* os, const string& text) {
  uint32_t now = zl::getJiffies();
  if (any_ && text == last_ && now - when_ < hold_) {
    if (!folded_) {
      folded_ = true;
      if (os) *os << text << " [ignoring repeated messages]" << endl;
    }
    return;
  }
  any_ = true;
  last_ = text;
  when_ = now;
  folded_ = false;
  if (os) *os << text << endl;
}
