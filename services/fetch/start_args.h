// The start command's arguments: the checks of the options, the merge of the
// URL with the separate fields, the local file and the in-memory limit.
#pragma once

#include "core/string.h"
#include "platform/qmsg/message.h"
#include "services/fetch/task.h"

namespace fetch {

// Fills `spec` from the request of start command `cmd` (1, 4, 5 or 6); the
// error text of the first failing check, "" when the start may go on.
// spec->streamFd must already hold the request's descriptor (command 5).
string buildSpec(const zl::message& req, unsigned cmd, TaskSpec* spec);

// The lines that describe a task's record on standard output.
void printSpec(const TaskSpec& spec);

}  // namespace fetch
