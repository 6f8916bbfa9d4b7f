// qovix_log::RogStream: a log stream for the topics of a TopicSet (the
// zero-terminated topic list that zl::lstream takes), owned on the heap.
#pragma once

#include "platform/qmsg/lstream.h"

namespace qovix_log {

typedef const unsigned* TopicSet;

class RogStream {
 public:
  explicit RogStream(TopicSet topics) : s_(new zl::lstream(topics)) {}
  ~RogStream() { delete s_; }
  RogStream(const RogStream&) = delete;
  RogStream& operator=(const RogStream&) = delete;

  zl::lstream& stream() { return *s_; }
  unsigned word() const { return word_; }

 private:
  zl::lstream* s_;
  unsigned word_ = 0;
};

}  // namespace qovix_log
