// A rule's hook program: the answer comes from a program run for each
// request. The request (routing fields removed, as a rule records it) goes
// to the program's standard input as one JSON message in the fixture form;
// its standard output, one JSON message, is the reply. An exit status other
// than 0 answers ERR_FAILED with the first line of the output as the text;
// a program that does not end within 5 s is killed and answers ERR_TIMEOUT.
// The hook runs while the service waits: it is for short computations (an
// answer that depends on the request, such as a challenge response).
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace faketable {

zl::message runHook(const vector<string>& argv, const zl::message& request);

}  // namespace faketable
