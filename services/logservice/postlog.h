// /flash/postlog: lines that a program left before the last restart, routed
// once at start and then deleted. "WARNING: " and "ERROR: " mark warnings
// [10, 2] and errors [10, 3], anything else is [10, 1]. Writers that append
// entries without line ends are split at those markers too.
#pragma once

#include "core/string.h"
#include "core/string_view.h"
#include "core/vector.h"
#include "services/logservice/inputs.h"

namespace logsvc {

struct PostlogEntry {
  uint32_t level;  // 1, 2 or 3
  string text;     // without the marker
};

// The entries of one line of the file.
vector<PostlogEntry> splitPostlogLine(string_view line);

// Routes the lines of the file at `path` and deletes it; nothing when the
// file is missing.
void readPostlog(const string& path);

}  // namespace logsvc
