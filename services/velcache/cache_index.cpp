// The cache's index of stored objects, making room and eviction, clearing
// and the periodic check.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/velcache/cache.h"

namespace {

// Keeps account of the stored objects and frees space once the cache passes its limit. With disk_
// false, ramOrder_ and ramByKey_ hold the order of use and eviction finishes inside the call. With
// disk_ true, each use appends a 16-byte key to hash_list1; evictStep later renames that list to
// hash_list2 and works through it from the start in timer steps. Both ways drop an object's
// kept-open file before unlinking it and take its size off totalCacheSize. A periodic timer
// repeats the limit check between stores.
const unsigned PERIOD = 500;        // hundredths of a second
// Free memory up to these 20 MiB is not counted as available: with 25 MiB free, measureMemory
// allows 5 MiB.
const uint64_t MEMORY_RESERVE = 20u << 20;
const unsigned KEYS_PER_STEP = 100;

zl::ThinRunner& runner() { return zl::getLooper()->runner(); }

string hexByte(unsigned v, unsigned digits) {
  char b[16];
  snprintf(b, sizeof b, digits == 1 ? "%01x" : "%02x", v & 0xffu);
  return string(b);
}

}  // namespace

// ---- the index ----------------------------------------------------------------

static bool hexToBytes(const string& hex, unsigned char out[16]) {
  if (hex.size() != 32) return false;
  for (unsigned i = 0; i < 16; ++i) {
    unsigned v;
    if (sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

// Opens the list on first use and keeps the descriptor. O_APPEND puts each key at the end, so the
// list stays in order of use.
bool Cache::openHashList() {
  if (hashList1_ >= 0) return true;
  string p = root_ + "/hash_list1";
  hashList1_ = open(p.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (hashList1_ < 0) {
    cout << "hash open failed: " << strerror(errno) << endl;
    return false;
  }
  struct stat st;
  fstat(hashList1_, &st);
  cout << "hash list size: " << uint64_t(st.st_size) << endl;
  return true;
}

void Cache::closeHashLists() {
  if (hashList1_ >= 0) close(hashList1_);
  if (hashList2_ >= 0) close(hashList2_);
  hashList1_ = hashList2_ = -1;
  if (!root_.empty() && disk_) {
    ::unlink((root_ + "/hash_list1").c_str());
    ::unlink((root_ + "/hash_list2").c_str());
  }
}

// Notes a store or a hit as the latest use of the object. In RAM mode the two maps must mirror
// each other: every order number in ramByKey_ has its entry in ramOrder_, and the erasures
// elsewhere rely on that without checking.
void Cache::record(const string& hex) {
  if (!disk_) {
    // Uptime divided by 1024 fills the high bits and a running sequence the low 40, so the map
    // sorts by time block first and then by call. Uptime 2048 with sequence 7 gives (2 << 40) | 7.
    uint64_t order = (uint64_t(zl::getUptime() / 1024) << 40) | (++ramSeq_ & ((uint64_t(1) << 40) - 1));
    map<string, uint64_t>::iterator old = ramByKey_.find(hex);
    if (old != ramByKey_.end()) {
      // A hit moves its object to the end of the order, its name kept.
      map<uint64_t, string>::iterator o = ramOrder_.find(old->second);
      // The name is moved out first, since erasing the entry destroys it.
      string name = std::move(o->second);
      ramOrder_.erase(o);
      ramOrder_.insert(pair<uint64_t, string>(order, std::move(name)));
      old->second = order;
      return;
    }
    ramOrder_.insert(pair<uint64_t, string>(order, hex));
    ramByKey_.insert(pair<string, uint64_t>(hex, order));
    return;
  }
  unsigned char b[16];
  if (!hexToBytes(hex, b) || !openHashList()) return;
  if (write(hashList1_, b, 16) != 16) cout << "hash intert failed: " << strerror(errno) << endl;
}

void Cache::fileRemoved(uint64_t bytes) { totalCacheSize = totalCacheSize > bytes ? totalCacheSize - bytes : 0; }

// In disk mode the key stays in the hash lists; evictStep later finds no file for it and skips it.
void Cache::removeObject(const string& hex) {
  forgetOpen(hex);
  string path = objectPath(hex);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) == 0) fileRemoved(uint64_t(st.st_size));
  map<string, uint64_t>::iterator it = ramByKey_.find(hex);
  if (it != ramByKey_.end()) {
    ramOrder_.erase(ramOrder_.find(it->second));
    ramByKey_.erase(it);
  }
}

void Cache::addStored(uint64_t fileBytes, const string& hex) {
  totalCacheSize += fileBytes;
  // A kept descriptor would still serve the file that this store replaced.
  forgetOpen(hex);
  record(hex);
  ++counters[CC_STORED];
}

// ---- room and eviction -----------------------------------------------------------

uint64_t Cache::usedBytes() {
  if (!disk_) {
    struct statfs sf;
    if (statfs(root_.c_str(), &sf) == 0) return uint64_t(sf.f_blocks - sf.f_bfree) * uint64_t(sf.f_bsize);
  }
  return totalCacheSize + storingBytes;
}

// Limits are in KiB, sizes in bytes. With a limit of 1000, 1,000,000 bytes used and 50,000 wanted,
// the sum is 1025 KiB, so 26,000 bytes must go. A zero limit, or an object larger than the whole
// limit, is refused without evicting anything.
bool Cache::makeRoom(uint64_t bytes) {
  if (usedSizeLimit == 0 || usedSizeLimit < bytes / 1024) return false;
  uint64_t used = usedBytes();
  uint64_t limit = uint64_t(usedSizeLimit) * 1024;
  if ((used + bytes) / 1024 <= usedSizeLimit) return true;
  uint64_t excess = used + bytes - limit;
  cout << "spare:" << excess << " total:" << used << endl;
  bool freed = freeSpace(excess);
  // Disk eviction has only been scheduled at this point, so the store goes ahead and may exceed
  // the limit for a while; in RAM mode the space must really have been freed.
  return disk_ ? true : freed;
}

bool Cache::freeSpace(uint64_t amount) {
  // At least a tenth of the cache goes at once, so that a full cache does not evict for every
  // store: at 50 MiB stored, a request for 1 MiB frees 5 MiB.
  uint64_t target = amount > totalCacheSize / 10 ? amount : totalCacheSize / 10;
  if (!disk_) {
    uint64_t removed = 0;
    while (removed < target && !ramOrder_.empty()) {
      map<uint64_t, string>::iterator it = ramOrder_.begin();
      forgetOpen(it->second);
      string path = objectPath(it->second);
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) == 0) removed += uint64_t(st.st_size);
      ramByKey_.erase(ramByKey_.find(it->second));
      ramOrder_.erase(it);
    }
    bool reached = removed >= target;
    // With no indexed object left, the total restarts from zero, which also clears any drift in
    // the count.
    if (!reached && ramOrder_.empty())
      totalCacheSize = 0;
    else
      fileRemoved(removed);
    return reached;
  }
  cout << "spare disk: " << target << endl;
  // The new target replaces what was left of the old one, and a step already scheduled picks it
  // up.
  toFree_ = target;
  if (!evictTimer_) {
    evictTimer_ = runner().addTimer(unsigned(target >> 20), [this] {
      evictTimer_ = 0;
      evictStep();
    });
  }
  return true;
}

void Cache::evictStep() {
  string p2 = root_ + "/hash_list2";
  if (hashList2_ < 0) {
    hashList2_ = open(p2.c_str(), O_RDONLY | O_CLOEXEC);
    if (hashList2_ < 0 && errno == ENOENT) {
      cout << "hash list rotate" << endl;
      if (hashList1_ >= 0) close(hashList1_);
      // Must be reset before openHashList, which returns early on an open descriptor; new keys
      // would otherwise go on into the renamed list.
      hashList1_ = -1;
      rename((root_ + "/hash_list1").c_str(), p2.c_str());
      openHashList();
      hashList2_ = open(p2.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (hashList2_ < 0) {
      cerr << "old hash open failed: " << strerror(errno) << endl;
      return;
    }
    struct stat st;
    if (fstat(hashList2_, &st) != 0) {
      cerr << "get old hash size failed " << strerror(errno) << endl;
      return;
    }
    hashSize_ = uint64_t(st.st_size);
    hashPos_ = 0;
  }
  unsigned char keys[KEYS_PER_STEP * 16];
  ssize_t n = pread(hashList2_, keys, sizeof keys, off_t(hashPos_));
  if (n < 0) {
    cerr << "get oldhashes read failed " << strerror(errno) << endl;
    n = 0;
  }
  hashPos_ += uint64_t(n);
  unsigned count = unsigned(n) / 16;
  // The keys just read are already in memory, so a finished list can go now. The next step then
  // finds no hash_list2 and rotates again.
  if (hashPos_ >= hashSize_ || n == 0) {
    close(hashList2_);
    hashList2_ = -1;
    ::unlink(p2.c_str());
  }
  unsigned removed = 0;
  for (unsigned i = 0; i < count; ++i) {
    string hex = zl::hexdump(keys + 16 * i, 16, 0);
    forgetOpen(hex);
    string path = objectPath(hex);
    struct stat st;
    // Each hit adds its key once more, so a key can appear several times; after the first removal
    // the repeats end here.
    if (stat(path.c_str(), &st) != 0) continue;
    if (::unlink(path.c_str()) != 0) {
      cerr << "::unlink('" << path << "') failed: " << strerror(errno) << endl;
      continue;
    }
    ++removed;
    fileRemoved(uint64_t(st.st_size));
    toFree_ = toFree_ > uint64_t(st.st_size) ? toFree_ - uint64_t(st.st_size) : 0;
  }
  cout << "hash list removed " << removed << endl;
  // An empty read ends the round even when toFree_ is not reached, otherwise empty lists would be
  // rotated forever.
  if (count == 0 || toFree_ == 0) return;
  evictTimer_ = runner().addTimer(unsigned(toFree_ >> 20), [this] {
    evictTimer_ = 0;
    evictStep();
  });
}

// ---- clearing and the periodic check -----------------------------------------------

void Cache::clear(bool diskClear, bool recreateRam) {
  cout << "Clear cache" << endl;
  forgetAllOpen();
  if (disk_) {
    if (!diskClear) return;
    closeHashLists();
    if (clearTimer_) return;
    totalCacheSize = 0;
    writeVersion(false);
    // 16 times 256 directories, counted down to 0. The high four bits name the first level and the
    // low eight the second: 0x1a3 is "1/a3", 4095 is "f/ff".
    clearDir_ = 4095;
    clearTimer_ = runner().addTimer(0, [this] {
      clearTimer_ = 0;
      clearStep();
    });
    return;
  }
  ramOrder_.clear();
  ramByKey_.clear();
  totalCacheSize = 0;
  storingBytes = 0;
  if (statusChanged) statusChanged(false);
  if (recreateRam) {
    if (!makeRamCacheDirs()) {
      bool dummy;
      unmountRam(&dummy);
    }
  } else {
    bool ok;
    unmountRam(&ok);
    if (!ok) cout << "clear: umount failed" << endl;
  }
}

// Empties at most one directory with removable files per timer step, so a large cache does not
// hold up the loop; missing and empty directories are passed over within the same step.
void Cache::clearStep() {
  while (clearDir_ >= 0) {
    unsigned i = unsigned(clearDir_--);
    string dir = root_ + "/" + hexByte(i >> 8, 1) + "/" + hexByte(i & 0xff, 2);
    DIR* d = opendir(dir.c_str());
    if (!d) {
      if (errno != ENOENT) cout << "opendir('" << dir << "') " << strerror(errno) << endl;
      continue;
    }
    unsigned removed = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      forgetOpen(string(e->d_name));
      string p = dir + "/" + e->d_name;
      if (::unlink(p.c_str()) == 0)
        ++removed;
      else
        cout << "::unlink('" << p << "') " << strerror(errno) << endl;
    }
    closedir(d);
    if (removed) break;
  }
  if (clearDir_ < 0) return;
  clearTimer_ = runner().addTimer(1, [this] {
    clearTimer_ = 0;
    clearStep();
  });
}

void Cache::schedulePeriodic() {
  // Drops a pending timer first, so repeated calls leave a single chain running.
  runner().removeTimer(periodicTimer_);
  periodicTimer_ = runner().addTimer(PERIOD, [this] {
    periodicTimer_ = 0;
    periodic();
    if (started) schedulePeriodic();
  });
}

void Cache::measureMemory() {
  uint64_t freeBytes = uint64_t(zl::getFreeMemory()) * 1024;
  memoryAllowance = freeBytes > MEMORY_RESERVE ? int64_t(freeBytes - MEMORY_RESERVE) : 0;
}

void Cache::periodic() {
  measureMemory();
  if (disk_ && !disabled_) computeDiskLimit();
  uint64_t used = usedBytes();
  if (usedSizeLimit && used > uint64_t(usedSizeLimit) * 1024) {
    cout << "usedSizeLimit: " << usedSizeLimit << "kb" << endl;
    cout << "totalCacheSize: " << (totalCacheSize >> 10) << "kb" << endl;
    freeSpace(used - uint64_t(usedSizeLimit) * 1024);
  } else if (!disk_ && memoryAllowance <= 0 && totalCacheSize) {
    freeSpace(totalCacheSize / 10);
  }
  if (disk_ && !disabled_) writeVersion(false);
  uint32_t up = zl::getUptime();
  // Uptime that runs backwards would sort new entries in ramOrder_ before old ones, and eviction
  // would take the newest first; the RAM cache starts afresh instead.
  if (!disk_ && up < lastUptime_) clear(false, enabled_);
  lastUptime_ = up;
}
