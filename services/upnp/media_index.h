// The media server's index of one directory tree: one item per published
// directory and file, built in bounded steps so the loop keeps serving
// between them.
//
// The walk never leaves the configured folder: entries are examined with
// lstat and symbolic links are never followed (neither to files nor to
// directories), names starting with "." are skipped, a directory holding a
// ".type" file is not a plain directory and is left out, directories deeper
// than MAX_DEPTH below the folder are not entered, and at most MAX_ITEMS
// items are published. A directory's entries are visited in descending
// byte-wise name order, depth first.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"

struct dirent;

namespace upnp {

struct MediaItem {
  int32_t parent = -1;   // -1 for the root
  string title;          // escaped for XML; "Root" for the root
  uint64_t size = 0;     // 0 for directories
  int32_t mimeIndex = -1;  // -1 for a directory
  string path;           // the file's full path; empty for directories
  vector<int32_t> children;
};

class MediaIndex {
 public:
  static constexpr unsigned MAX_DEPTH = 32;
  static constexpr unsigned MAX_ITEMS = 100000;
  static constexpr unsigned STEP_BUDGET = 1000;
  static constexpr uint32_t MIN_FREE_KIB = 10240;

  enum StepResult { MORE, DONE, ABORTED };

  MediaIndex() = default;
  ~MediaIndex() { reset(); }
  MediaIndex(const MediaIndex&) = delete;
  MediaIndex& operator=(const MediaIndex&) = delete;

  // Checks the folder and queues its scan with the root item. False with
  // the status text when the folder cannot be used (the index stays empty).
  bool start(const string& folder, string& status);
  // Examines up to `budget` entries. ABORTED (with the status text) empties
  // the index: memory ran low.
  StepResult step(unsigned budget, string& status);
  // Drops every item and pending scan.
  void reset();

  bool scanning() const { return !pending_.empty(); }
  // True when MAX_ITEMS stopped the walk (the first MAX_ITEMS are kept).
  bool truncated() const { return truncated_; }
  const vector<MediaItem>& items() const { return items_; }

  // Called for every directory entered (the folder first), e.g. to watch it.
  function<void(const string&)> onDirectory;
  // Free memory in KiB; the platform's value unless a test replaces it.
  function<uint32_t()> freeMemory;
  // The item limit (tests lower it).
  unsigned maxItems = MAX_ITEMS;

 private:
  struct Scan {
    string path;
    int32_t item = 0;
    unsigned depth = 0;
    dirent** entries = nullptr;
    int left = 0;
    int total = 0;
  };
  bool lowMemory() const;
  void freeScan(Scan& s);
  void visit(Scan& top, const char* name);

  vector<MediaItem> items_;
  vector<Scan> pending_;
  bool truncated_ = false;
};

}  // namespace upnp
