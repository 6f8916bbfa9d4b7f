// The directory walk of the media index.
#include "services/upnp/media_index.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/upnp/media_mime.h"
#include "services/upnp/xml.h"

namespace upnp {

namespace {

// True when `dir` + "/.type" exists (a file or anything else).
bool hasTypeMark(const string& dir) {
  string mark = dir;
  mark += "/.type";
  struct stat st;
  // lstat also counts a dangling symbolic link with this name as a mark.
  return lstat(mark.c_str(), &st) == 0;
}

}  // namespace

bool MediaIndex::lowMemory() const {
  uint32_t freeKib = freeMemory ? freeMemory() : zl::getFreeMemory();
  cout << "freeMem = " << freeKib << endl;
  return freeKib < MIN_FREE_KIB;
}

void MediaIndex::freeScan(Scan& s) {
  if (s.entries) {
    // Entries are used up from the end and freed by step, so only the first `left` pointers still
    // belong to the scan.
    for (int i = 0; i < s.left; ++i) free(s.entries[i]);
    free(s.entries);
  }
  s.entries = nullptr;
  s.left = 0;
}

void MediaIndex::reset() {
  items_.clear();
  // Scan has no destructor, so its scandir memory must be freed here before the vector is cleared.
  for (Scan& s : pending_) freeScan(s);
  pending_.clear();
  truncated_ = false;
}

bool MediaIndex::start(const string& folder, string& status) {
  reset();
  cout << "basedir=" << folder << endl;
  struct stat st;
  // Because lstat does not follow links, a configured folder that is itself a symbolic link ends
  // as "Error, not a directory".
  if (lstat(folder.c_str(), &st) != 0) {
    cout << "failed to stat basedir" << endl;
    status = "Indexing failed";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    cout << "basedir is not a dir" << endl;
    status = "Error, not a directory";
    return false;
  }
  if (hasTypeMark(folder)) {
    cout << "basedir not a regular dir" << endl;
    status = "Error, not a regular directory";
    return false;
  }
  Scan s;
  s.path = folder;
  s.total = scandir(folder.c_str(), &s.entries, nullptr, alphasort);
  if (s.total < 0) {
    cout << "basedir failed scandir" << endl;
    status = "Indexing failed";
    return false;
  }
  s.left = s.total;
  pending_.push_back(static_cast<Scan&&>(s));
  MediaItem root;
  root.title = "Root";
  // The root must be item 0, since the first Scan keeps its default item value of 0 as the parent
  // of its entries.
  items_.push_back(static_cast<MediaItem&&>(root));
  if (onDirectory) onDirectory(folder);
  status = "Indexing...";
  return true;
}

// Works on the last pending scan until it is used up, which gives the depth-first order. The
// budget must be at least 1, as 0 would wrap around. With a budget of 1000 and exactly 1000
// entries this call returns MORE and the next one DONE.
MediaIndex::StepResult MediaIndex::step(unsigned budget, string& status) {
  if (lowMemory()) {
    cout << "less than 10MB, abort" << endl;
    status = "Too many files";
    reset();
    return ABORTED;
  }
  while (!pending_.empty()) {
    Scan& top = pending_.back();
    if (top.left == 0) {
      freeScan(top);
      pending_.pop_back();
      continue;
    }
    dirent* e = top.entries[--top.left];
    unsigned before = unsigned(pending_.size());
    // visit may append to pending_ and move the scans, so top is not touched afterwards; e is a
    // separate allocation and stays valid.
    visit(top, e->d_name);
    free(e);
    // Memory is measured again only when a directory was queued, as its entry list may be large.
    if (pending_.size() > before && lowMemory()) {
      cout << "less than 10MB, abort" << endl;
      status = "Too many files";
      reset();
      return ABORTED;
    }
    if (--budget == 0) {
      cout << "still indexing" << endl;
      return MORE;
    }
  }
  cout << "indexing success" << endl;
  status.clear();
  return DONE;
}

void MediaIndex::visit(Scan& top, const char* name) {
  // Also drops "." and "..", which scandir delivers because it is called without a filter.
  if (name[0] == '.') return;
  // The root counts towards the limit: with maxItems 3, two further items fit.
  if (items_.size() >= maxItems) {
    if (!truncated_) cout << "too many media items, the rest is left out" << endl;
    truncated_ = true;
    return;
  }
  string full = top.path;
  full += "/";
  full += name;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return;
  int32_t parent = top.item;
  unsigned depth = top.depth + 1;
  if (S_ISDIR(st.st_mode)) {
    // The folder has depth 0, so a directory at depth 32 is entered and one at 33 is not.
    if (depth > MAX_DEPTH || hasTypeMark(full)) return;
    Scan s;
    s.path = full;
    s.depth = depth;
    s.total = scandir(full.c_str(), &s.entries, nullptr, alphasort);
    if (s.total < 0) {
      cout << full << " failed scandir" << endl;
      return;
    }
    s.left = s.total;
    MediaItem item;
    item.parent = parent;
    item.title = escapedFileName(full);
    // The index is taken before the push, so it is the position the new item will get.
    s.item = int32_t(items_.size());
    items_.push_back(static_cast<MediaItem&&>(item));
    items_[unsigned(parent)].children.push_back(s.item);
    pending_.push_back(static_cast<Scan&&>(s));  // `top` is not used after this
    if (onDirectory) onDirectory(full);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;  // symbolic links, devices, sockets, fifos
  const char* dot = strrchr(full.c_str(), '.');
  const char* slash = strrchr(full.c_str(), '/');
  // A dot before the last slash belongs to a directory name: /a.b/file has no extension.
  if (!dot || (slash && dot < slash)) return;
  int mime = findMime(dot + 1, unsigned(full.end() - (dot + 1)));
  if (mime < 0) return;
  MediaItem item;
  item.parent = parent;
  item.title = escapedFileName(full);
  item.size = uint64_t(st.st_size);
  item.mimeIndex = mime;
  item.path = full;
  int32_t index = int32_t(items_.size());
  items_.push_back(static_cast<MediaItem&&>(item));
  items_[unsigned(parent)].children.push_back(index);
}

}  // namespace upnp
