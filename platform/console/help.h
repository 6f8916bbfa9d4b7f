// zcon's help text and its short usage line.
#pragma once

#include "core/string.h"

namespace zcon {

// The whole help: the forms of the command line, the commands, the field
// types and key names, the options and examples.
string helpText();
// The short usage lines printed with a command-line error.
const char* usageText();

}  // namespace zcon
