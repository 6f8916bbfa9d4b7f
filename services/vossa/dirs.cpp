#include "services/vossa/dirs.h"

#include <ftw.h>
#include <stdio.h>

namespace vossa {

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path) == 0 ? 0 : 0; }
}  // namespace

void removeTree(const string& realPath) { nftw(realPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace vossa
