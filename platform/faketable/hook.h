// Command hooks of faketable rules: a rule's "run" member is a shell
// command run for each request that the rule answers (or, for a rule with
// no answer, that it matches), before the answer, as
//   /bin/sh -c COMMAND
// with standard input /dev/null, descriptors from 3 up closed and one
// environment variable per top-level string or u32 field of the request:
// F<number> (decimal field number) = the text, or the number in decimal.
// The rule's answer waits until the command ends (at most 30 s, then it is
// killed). A hook that must outlast the answer starts a background job.
#pragma once

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace faketable {

// Runs the hook; its exit status, or -1 when it could not run or was killed.
int runHook(const string& command, const zl::message& req);

}  // namespace faketable
