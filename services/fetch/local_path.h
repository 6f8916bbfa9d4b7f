// The local file of a transfer: the user-file rules for downloads (below
// the file area, directories made as needed) and uploads (user files), and
// the caller's rights. What was checked is opened at once and kept open: the
// target's directory of a download, the source file of an upload, so that a
// link swapped in later is never followed.
#pragma once

#include "core/string.h"
#include "platform/qmsg/message.h"
#include "services/fetch/local_fd.h"

namespace fetch {

struct LocalFile {
  string path;     // the checked file-system path (shown and logged)
  OwnedFd dir;     // download: the target's directory
  string name;     // download: the target's name in `dir`
  OwnedFd source;  // upload: the source file, open for reading
};

// The local file for `local` (the caller's local path) of a download or
// upload of `remote`; false with *error set when it is refused.
bool chooseLocalFile(const string& local, const string& remote, bool download, uint32_t callerPolicy,
                     LocalFile* out, string* error);

}  // namespace fetch
