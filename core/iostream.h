// iostream (reading and writing over one buffer) and the standard streams.
//
// cin reads descriptor 0; cout and cerr write descriptors 1 and 2 through
// 256-byte buffers. cout and cerr are both buffered and go out only on endl
// or flush: nothing is flushed at exit, so output left without one is lost.
#pragma once

#include "core/istream.h"
#include "core/ostream.h"

class iostream : public istream, public ostream {
 public:
  explicit iostream(streambuf* sb) : istream(sb), ostream(sb) {}
  ~iostream() override;
};

extern istream cin;
extern ostream cout;
extern ostream cerr;
