// A process's log stream for a list of topics, made on first use:
//
//   ostream& infoLog() { return zl::topicLog<&cout, 42, 1>(); }   // topic 42, info
//   ostream& quietLog() { return zl::topicLog<nullptr, 64, 5, 6>(); }
//
// Made on the first call, so the standard stream it echoes to (nullptr,
// &cout or &cerr) exists already and the streams' subscription ids follow
// the order the process first writes to them. One stream for each echo and
// topic list in the process.
#pragma once

#include "core/iostream.h"
#include "platform/qmsg/lstream.h"

namespace zl {

template <ostream* Echo, unsigned... Topics>
lstream& topicLog() {
  static const unsigned topics[] = {Topics..., 0};
  static lstream s(topics, Echo);
  return s;
}

}  // namespace zl
