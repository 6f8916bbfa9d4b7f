#include "core/iostream.h"

#include "core/fdstream.h"

iostream::~iostream() {}

// Built when the library is loaded, in this order. Their destructors free
// only the word arrays: the buffers are neither flushed nor freed at exit.
istream cin(new ifdstreambuf(0));
ostream cout(new ofdstreambuf(1));
ostream cerr(new ofdstreambuf(2));
