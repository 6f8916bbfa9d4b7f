// The local file of a transfer: the user-file rules for downloads (below
// the file area, directories made as needed) and uploads (user files), and
// the caller's rights.
#pragma once

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace fetch {

// The file-system path for `local` (the caller's local path) of a download
// or upload of `remote`; "" with *error set when it is refused.
string chooseLocalPath(const string& local, const string& remote, bool download, uint32_t callerPolicy,
                       string* error);

}  // namespace fetch
