// One `nft -e -a -i` process kept open for the fake's life: a command line
// costs a write and a read instead of starting nft for each rule change.
#pragma once

#include <sys/types.h>

#include "core/string.h"

namespace upnpfake {

class NftShell {
 public:
  ~NftShell();
  // Runs one nft command line; true when nft printed no error. `output`
  // gets what nft echoed for it (with -e -a: the rule and "# handle N").
  // A process that died is started again for the next command.
  bool run(const string& command, string* output);

 private:
  bool start();
  void stop();
  // Writes the command and the marker, reads up to the marker.
  bool exchange(const string& command, string* output);
  bool readLine(string* line);

  pid_t pid_ = -1;
  int in_ = -1;   // nft's standard input
  int out_ = -1;  // nft's standard output and error
  string pending_;  // read, not yet split into lines
};

}  // namespace upnpfake
