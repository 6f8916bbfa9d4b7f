// The program list of the process manager.
//
// One program per line:  name service [args...]
//   name     file name of the program inside the --bin directory
//   service  its bus service number (decimal or 0x hex), given to the child
//            as ZL_SERVICE; "-" = none (the program picks its own number)
//   args     passed as argv[1..]; words are separated by blanks, a word may
//            be put in double quotes to hold blanks ("\"" and "\\" escape)
// A line "wait" holds back the programs below it until every program above
// it that has a service number listens on the bus (see Supervisor::run).
// Blank lines and lines whose first non-blank character is '#' are ignored.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace procman {

struct ProgramSpec {
  string name;
  bool hasService = false;
  unsigned service = 0;
  vector<string> args;
  unsigned stage = 0;  // the number of "wait" lines above it
};

// Parses the list text. Bad lines are reported through `errors` (one text
// per bad line, "line N: ...") and skipped; the good ones are returned.
vector<ProgramSpec> parseProgramList(const string& text, vector<string>& errors);

}  // namespace procman
