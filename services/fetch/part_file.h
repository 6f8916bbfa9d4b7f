// Temporary files of file downloads. A download is written to an unnamed
// file (O_TMPFILE) in the target's directory, which gets a name only when
// the transfer finished, so a run killed mid-download leaves nothing behind.
// Where the file system has no unnamed files, and for the moment between
// giving the finished file a name and renaming it over the target, the file
// is named ".fetch-XXXXXX.part": short, so that every legal target name
// still fits, and known, so that a later run removes what a killed one left.
#pragma once

#include "core/string.h"

namespace fetch {

// A new temporary file in `dirFd`, opened for writing; *name gets its name,
// "" for an unnamed one. -1 with errno on failure.
int openPartFile(int dirFd, string* name);

// Makes the finished temporary file `fd` (named `partName`, or unnamed) the
// file `target` of `dirFd` in one step. False with errno on failure; the
// temporary name is then gone.
bool commitPartFile(int fd, int dirFd, const string& partName, const string& target);

// True for a name a run of this program gives its temporary files, also the
// ".NAME.part-XXXXXX" form of earlier versions.
bool isPartName(const string& name);

// Removes the temporary files left below the directory `area` (links are
// not followed); the number removed.
unsigned removeStaleParts(const string& area);

}  // namespace fetch
