// The cache's storage: settings and limits, the directory tree and its
// version file, rebuild and clear, the index of stored objects, eviction
// and the periodic check.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/digest.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/velcache/cache.h"
#include "services/velcache/file_tree.h"

namespace {

// Two settings exist in a newer and an older form. applySettings reads C_TOTAL before C_TOTAL_OLD
// and C_DSCP before C_TOS, and the older id counts only when the newer one is absent.
const zl::u32_id C_TOTAL_OLD(11);
const zl::u32_id C_TOTAL(12);
const zl::bool_id C_DISK(13);
const zl::string_id C_PATH(14);
const zl::u32_id C_LIFETIME(17);
const zl::u32_id C_TOS(21);
const zl::u32_id C_DSCP(24);
const zl::u32_id C_MAX_OBJECT(26);

// Stored in the first four bytes of the version file. After a change here readCacheVersion rejects
// existing caches, and rebuild empties those that hold nothing but the cache's layout.
const uint32_t VERSION = 4;
// The cache directory when the settings name none.
const char* const DEFAULT_PATH = "web-proxy";

zl::ThinRunner& runner() { return zl::getLooper()->runner(); }

// Accepts lowercase digits only, so a name such as "3F" counts as foreign to the cache layout. The
// caller must ensure that n bytes exist.
bool isHex(const char* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  return true;
}

// Entries of a directory by name; false when it cannot be read.
bool listDir(const string& path, vector<string>* names) {
  // Names are appended to what the vector already holds, so callers pass an empty one.
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->push_back(string(e->d_name));
  }
  closedir(d);
  return true;
}

// lstat does not follow links: a symbolic link to a directory is not a directory here, and one to
// a file is no file in isFile. This keeps cacheLayoutOnly from accepting a tree that leads
// elsewhere.
bool isDir(const string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One digit serves the first directory level, two the second: 10 gives "a" or "0a". With one digit
// v must stay below 16, since %01x sets a minimum width and does not cut.
string hexByte(unsigned v, unsigned digits) {
  char b[16];
  snprintf(b, sizeof b, digits == 1 ? "%01x" : "%02x", v & 0xffu);
  return string(b);
}

}  // namespace

// Walks the three levels of the tree and fails on the first name that does not fit or directory
// that cannot be read. An empty directory passes. rebuild relies on this before it deletes
// anything, so a new file kept in the root must be added to the list, or the cache would refuse to
// clean its own directory.
bool cacheLayoutOnly(const string& root) {
  static const char* const files[] = {".type", "version", "version_new", "hash_list1", "hash_list2", "velcache_rwtest"};
  vector<string> top;
  if (!listDir(root, &top)) return false;
  for (const string& n : top) {
    bool known = false;
    for (const char* f : files) known = known || n == f;
    if (known) {
      if (!isFile(root + "/" + n)) return false;
      continue;
    }
    if (n.size() != 1 || !isHex(n.c_str(), 1) || !isDir(root + "/" + n)) return false;
    vector<string> second;
    if (!listDir(root + "/" + n, &second)) return false;
    for (const string& s : second) {
      string dir = root + "/" + n + "/" + s;
      if (s.size() != 2 || !isHex(s.c_str(), 2) || !isDir(dir)) return false;
      vector<string> objects;
      if (!listDir(dir, &objects)) return false;
      for (const string& o : objects) {
        // An object is named by 32 hex digits; the form with "_t" at the end is the temporary file
        // that beginStoring writes.
        bool named = (o.size() == 32 || (o.size() == 34 && o[32] == '_' && o[33] == 't')) && isHex(o.c_str(), 32);
        if (!named || !isFile(dir + "/" + o)) return false;
      }
    }
  }
  return true;
}

// Fills total and reserved only on success, so callers keep their own values after a failure. With
// quiet set, the function merely tests whether a directory holds a cache of this version.
bool readCacheVersion(const string& root, uint64_t* total, uint64_t* reserved, bool quiet) {
  string path = root + "/version";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!quiet) cerr << "can't read version: " << path << " " << strerror(errno) << endl;
    return false;
  }
  unsigned char b[20];
  ssize_t n = read(fd, b, sizeof b);
  close(fd);
  if (n != 20) {
    if (!quiet) cerr << "can't read version: " << path << " short file" << endl;
    return false;
  }
  uint32_t v;
  memcpy(&v, b, 4);
  if (v != VERSION) {
    if (!quiet) cerr << "cache version mismatch, got: " << v << endl;
    return false;
  }
  // The record is 20 bytes in host byte order: version at 0, total in bytes at 4, reserved value
  // at 12. writeVersion must keep the same offsets.
  memcpy(total, b + 4, 8);
  memcpy(reserved, b + 12, 8);
  return true;
}

// Takes and returns KiB: 51200 is left to others, 85% of the rest is used, rounded down to a
// multiple of 1000. For 1000000 KiB: 948800 * 85 / 100000 = 806, so 806000. Results under 5000
// become 0, and large ones are capped to fit 32 bits.
uint32_t cacheDiskLimitFor(uint64_t totalKiB) {
  if (totalKiB <= 51200) return 0;
  uint64_t l = (totalKiB - 51200) * 85 / 100000 * 1000;
  if (l < 5000) return 0;
  return l > 0xffffffffu ? 0xffffffffu : uint32_t(l);
}

// Allows 80% of memory less 32768 KiB, rounded down to a multiple of 1000. For 262144 KiB: 209715
// - 32768 = 176947, so 176000. The test before the subtraction prevents an unsigned wrap on small
// machines.
uint32_t cacheRamLimitFor(uint64_t memKiB) {
  uint64_t p = memKiB * 80 / 100;
  if (p < 32768) return 0;
  uint64_t l = (p - 32768) / 1000 * 1000;
  return l > 0xffffffffu ? 0xffffffffu : uint32_t(l);
}

Cache::Cache(const char* storePath) : AclHandler(storePath, "cache store", 0) {}

Cache::~Cache() {
  // The looper may already be gone at shutdown. While it lives, the timers must go, because a
  // callback such as the retry in rebuild holds this object's pointer.
  if (zl::getLooper()) {
    runner().removeTimer(evictTimer_);
    runner().removeTimer(clearTimer_);
    runner().removeTimer(retryTimer_);
    runner().removeTimer(periodicTimer_);
  }
  closeHashLists();
  forgetAllOpen();
}

void Cache::init() {
  cout << "virtual void Cache::init()" << endl;
  AclHandler::init();
  if (hasCustomConfig())
    cout << "hasCustomCacheConfig" << endl;
  else
    importAcl("/zelu/store/velcachold/cache");
}

string Cache::keyHex(const string& key) {
  qcrypt::MD5 md5;
  md5.update(key.data(), key.size());
  unsigned char d[16];
  md5.final(d);
  return zl::hexdump(d, 16, 0);
}

// Spreads objects over two directory levels taken from the name itself: "3fa9..." lies at
// root_/3/3f/3fa9... The name must have at least two characters.
string Cache::objectPath(const string& hex) const {
  string p = root_;
  p += "/";
  p.append(hex.c_str(), 1);
  p += "/";
  p.append(hex.c_str(), 2);
  p += "/";
  p += hex;
  return p;
}

// ---- settings and limits -----------------------------------------------------

zl::message Cache::applySettings(const zl::message& m, bool forcePath, bool proxyEnabled) {
  enabled_ = proxyEnabled;
  // With the stored path cleared, the same path in the settings counts as changed and passes
  // through the checks again.
  if (forcePath) path_.clear();
  bool pathChanged = false;
  string path = m.get(C_PATH, path_);
  if (path != path_) {
    if (path.empty()) return zl::failedMsg("cache directory not specified");
    // One leading slash is dropped, so "/web" and "web" name the same directory below /var/pckg. A
    // ".." component is refused because it could lead out of there, while a name like "a..b"
    // passes.
    string rel = path[0] == '/' ? path.substr(1) : path;
    bool bad = rel.empty() || rel.find('\0') >= 0 || rel == ".." || rel.find("../") == 0 ||
               rel.find("/../") >= 0 || (rel.size() >= 3 && strcmp(rel.c_str() + rel.size() - 3, "/..") == 0);
    if (bad) return zl::failedMsg("bad cache path");
    string full = zl::rootPath("/var/pckg/" + rel);
    vector<string> names;
    uint64_t t, r;
    if (listDir(full, &names) && !names.empty() && !cacheLayoutOnly(full) && !readCacheVersion(full, &t, &r, true))
      return zl::failedMsg("cache directory not empty or incompatible format");
    // Assigned only after the checks, so a refused path leaves the previous directory in use.
    path_ = path;
    diskRoot_ = full;
    pathChanged = true;
  }
  bool disk = m.get(C_DISK, false);
  bool diskChanged = disk != disk_;
  disk_ = disk;
  // A RAM cache does not live in this directory, so a new path alone must not throw its contents
  // away.
  if (!disk_) pathChanged = false;
  // Runs before root_ moves, so no object file opened under the old root stays in use.
  forgetAllOpen();
  root_ = disk_ ? diskRoot_ : zl::rootPath("/ram/velcache_cache");
  uint32_t before = configuredLimit_;
  // 0xffffffff stands for no configured limit; the limit functions then use the physical limit
  // alone.
  configuredLimit_ = m.has(C_TOTAL) ? m.get(C_TOTAL, 0u) : m.get(C_TOTAL_OLD, 0xffffffffu);
  usedSizeLimit = configuredLimit_;
  if (disk_ && physDiskLimit < usedSizeLimit) usedSizeLimit = physDiskLimit;
  if (!disk_ && !enabled_) usedSizeLimit = 0;
  maxLifetime_ = m.get(C_LIFETIME, 259200u);
  maxObjectKiB_ = m.get(C_MAX_OBJECT, 2048u);
  // A TOS byte carries the DSCP in its upper six bits, hence the shift: the default 16 >> 2 gives
  // 4, the same as the DSCP default.
  dscp_ = m.has(C_DSCP) ? m.get(C_DSCP, 4u) : (m.has(C_TOS) ? m.get(C_TOS, 16u) >> 2 : 4u);
  if (!disk_) computeRamLimit();
  settings_ = m;
  // A new size limit forces a rebuild only in RAM, where the tmpfs size is fixed when it is
  // mounted. On disk the new limit applies to the existing files.
  if (started && (pathChanged || diskChanged || (!disk_ && before != configuredLimit_)))
    rebuild();
  else if (disabled_)
    usedSizeLimit = 0;
  return zl::message();
}

// Total memory is measured once and kept. A limit of 0, as with the proxy disabled, makes
// makeRamCacheDirs fail before mounting.
void Cache::computeRamLimit() {
  if (!memTotalKiB) memTotalKiB = zl::getTotalMemory();
  physMemLimit = cacheRamLimitFor(memTotalKiB);
  if (!enabled_) {
    usedSizeLimit = 0;
  } else if (configuredLimit_ == 0xffffffffu || physMemLimit < configuredLimit_) {
    usedSizeLimit = physMemLimit;
  } else {
    usedSizeLimit = configuredLimit_;
  }
  cout << "physMemLimit=" << physMemLimit << endl;
  cout << "usedSizeLimit=" << usedSizeLimit << endl;
}

void Cache::computeDiskLimit() {
  struct statfs sf;
  if (root_.empty() || statfs(root_.c_str(), &sf) != 0) {
    if (enabled_) cout << "statfs " << strerror(errno) << endl;
    // Without file system figures the disk sets no bound, and usedSizeLimit keeps its value.
    physDiskLimit = 0xffffffffu;
    return;
  }
  uint64_t total = uint64_t(sf.f_blocks) * uint64_t(sf.f_bsize) / 1024;
  uint64_t avail = uint64_t(sf.f_bavail) * uint64_t(sf.f_bsize) / 1024;
  uint32_t oldPhys = physDiskLimit, oldUsed = usedSizeLimit;
  physDiskLimit = cacheDiskLimitFor(total);
  usedSizeLimit = configuredLimit_ == 0xffffffffu || physDiskLimit < configuredLimit_ ? physDiskLimit : configuredLimit_;
  // With under 10 MiB available the limit drops to what is already stored, so the cache cannot
  // grow: 52428800 bytes stored gives 51200 KiB.
  if (avail < 10240 && totalCacheSize / 1024 < usedSizeLimit) usedSizeLimit = uint32_t(totalCacheSize / 1024);
  if (oldPhys == physDiskLimit && oldUsed == usedSizeLimit) return;
  cout << "physDiskLimit=" << physDiskLimit << endl;
  cout << "usedSizeLimit=" << usedSizeLimit << endl;
}

// ---- start, rebuild, directories -------------------------------------------------

void Cache::start() {
  if (started) return;
  cout << "void Cache::start()" << endl;
  // Set before rebuild, which returns at once when a disk cache has no path yet. delayedInit sees
  // the flag and runs the rebuild once the path is known.
  started = true;
  // New clients are taken by the free memory measured here from the start.
  measureMemory();
  rebuild();
}

void Cache::delayedInit() {
  cout << "void delayedInit(void*)" << endl;
  if (path_.empty()) path_ = DEFAULT_PATH;
  cout << "Cache::setPath = " << path_ << endl;
  diskRoot_ = zl::rootPath("/var/pckg/" + path_);
  if (disk_) {
    forgetAllOpen();
    root_ = diskRoot_;
    usedSizeLimit = configuredLimit_;
    computeDiskLimit();
  }
  if (statusChanged) statusChanged(true);
  // A start without a directory did nothing: the rebuild runs now. A cache
  // not started yet starts with the first listener, as always: started
  // here, with nothing listening, a RAM cache would stay disabled.
  if (started) rebuild();
}

void Cache::stop() {
  forgetAllOpen();
  runner().removeTimer(periodicTimer_);
  periodicTimer_ = 0;
}

void Cache::unmountRam(bool* ok) {
  // Open object files would keep the old mount alive.
  forgetAllOpen();
  *ok = true;
  string ram = zl::rootPath("/ram/velcache_cache");
  // EINVAL means nothing is mounted there and ENOENT that the directory does not exist; both count
  // as unmounted. MNT_DETACH lets the call succeed while files are still in use.
  if (umount2(ram.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) *ok = false;
}

// Brings the cache from any state to an empty RAM tree or a checked disk tree, and returns whether
// it is usable. An unwritable disk returns false and tries again by timer.
bool Cache::rebuild() {
  if (path_.empty() && disk_) return false;
  // Cancels a waiting retry, so that a rebuild called from elsewhere is not followed by a second
  // one.
  runner().removeTimer(retryTimer_);
  retryTimer_ = 0;
  disabled_ = false;
  if (disk_) {
    bool ok = zl::ensureDirs(root_.c_str());
    string probe = root_ + "/velcache_rwtest";
    if (ok) {
      int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ok = fd >= 0;
      if (fd >= 0) close(fd);
      ::unlink(probe.c_str());
    }
    if (!ok) {
      // The flag keeps the repeated attempts from logging the same message each time.
      if (!notWritable_) cout << "cache not writable" << endl;
      notWritable_ = true;
      retryTimer_ = runner().addTimer(100, [this] {
        retryTimer_ = 0;
        rebuild();
      });
      return false;
    }
    notWritable_ = false;
  }
  cout << "void Cache::rebuild()" << endl;
  cout << "cache path = " << root_ << endl;
  totalCacheSize = 0;
  storingBytes = 0;
  if (statusChanged) statusChanged(false);
  // A value no real total reaches, so the next unforced writeVersion does write.
  lastWrittenTotal_ = ~uint64_t(0);
  ramOrder_.clear();
  ramByKey_.clear();
  bool unmounted;
  // Done for a disk cache too, since a switch from RAM to disk would otherwise leave the tmpfs
  // holding memory.
  unmountRam(&unmounted);
  if (!unmounted) return false;
  if (disk_) {
    cout << "makeCacheDirs: " << path_ << endl;
    computeDiskLimit();
    uint64_t total = 0;
    if (readCacheVersion(root_, &total, &versionReserved_, false)) {
      totalCacheSize = total;
      lastWrittenTotal_ = total;
      // A crash leaves the temporary files of the stores in flight, and
      // objects stored after the version file was last written: those are
      // removed, and the total is counted from the files again when an
      // object is newer than the version file.
      CacheSweep sw = sweepCacheTree(root_);
      struct stat vst;
      bool stale = stat((root_ + "/version").c_str(), &vst) != 0 || sw.newerThan(vst.st_mtim);
      if (sw.tempsRemoved) cout << "removed " << sw.tempsRemoved << " temporary files" << endl;
      if (stale && sw.objectBytes != total) {
        cout << "cache total recounted: " << sw.objectBytes << " bytes in " << sw.objects << " objects (version file said " << total << ")" << endl;
        totalCacheSize = sw.objectBytes;
        writeVersion(true);
      }
    } else {
      cout << "cleaning up cache dirs..." << endl;
      closeHashLists();
      // Only a directory that holds nothing but the cache's own layout is
      // emptied: anything else there belongs to someone.
      bool ok = cacheLayoutOnly(root_);
      if (!ok) cout << "cache directory holds foreign files, not removed" << endl;
      versionReserved_ = 0;
      // Each step runs only if the one before succeeded. The version file comes last, so a tree
      // whose creation was cut short has none and is cleaned up again at the next rebuild.
      ok = ok && emptyDir(root_) && createCacheDirs(root_) && writeVersion(true);
      if (!ok) {
        cout << "Disk cache disabled" << endl;
        usedSizeLimit = 0;
        disabled_ = true;
      }
    }
  } else if (!makeRamCacheDirs()) {
    // The mount may have succeeded before createCacheDirs failed, so it is taken down again.
    bool dummy;
    unmountRam(&dummy);
    cout << "RAM cache disabled" << endl;
    usedSizeLimit = 0;
    disabled_ = true;
  }
  runner().removeTimer(evictTimer_);
  evictTimer_ = 0;
  toFree_ = 0;
  lastUptime_ = zl::getUptime();
  measureMemory();
  schedulePeriodic();
  return !disabled_;
}

bool Cache::makeRamCacheDirs() {
  computeRamLimit();
  ramOrder_.clear();
  ramByKey_.clear();
  bool ok;
  // A tmpfs mounted over an existing one would hide it and keep its memory occupied.
  unmountRam(&ok);
  if (!ok) {
    cout << "makeRamCacheDirs: umount failed" << endl;
    return false;
  }
  if (usedSizeLimit == 0) return false;
  zl::ensureDirs(root_.c_str());
  char opt[32];
  // The limit is in KiB and tmpfs takes whole MiB; the extra one makes up for the division: 176000
  // / 1024 + 1 gives "size=172M".
  snprintf(opt, sizeof opt, "size=%uM", usedSizeLimit / 1024 + 1);
  cout << "mount tmpfs, " << opt << endl;
  if (mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, opt) != 0) {
    cout << "mount failed: " << strerror(errno) << endl;
    return false;
  }
  return createCacheDirs(root_);
}

bool Cache::createCacheDirs(const string& root) {
  cout << "createCacheDirs on " << root << endl;
  string type = root + "/.type";
  if (!zl::writeFile(type.c_str(), "web-proxy", 9)) {
    cout << "mkdir " << type << " " << strerror(errno) << endl;
    return false;
  }
  for (unsigned i = 0; i < 16; ++i) {
    string first = root + "/" + hexByte(i, 1);
    // mkdir fails on an existing directory, so an old one is removed first, together with the
    // objects in it.
    if (isDir(first)) removeTree(first);
    if (mkdir(first.c_str(), 0755) != 0) {
      cout << "mkdir " << first << " " << strerror(errno) << endl;
      return false;
    }
    for (unsigned j = 0; j < 256; ++j) {
      string second = first + "/" + hexByte(j, 2);
      if (mkdir(second.c_str(), 0755) != 0) {
        cout << "mkdir " << second << " " << strerror(errno) << endl;
        return false;
      }
    }
  }
  return true;
}

// Writes a new file, syncs it and renames it over the old one, so a crash leaves either the old
// record or the new one, not a partial one. Unless forced, an unchanged total costs no write.
bool Cache::writeVersion(bool force) {
  if (!force && totalCacheSize == lastWrittenTotal_) return true;
  unsigned char b[20];
  memcpy(b, &VERSION, 4);
  memcpy(b + 4, &totalCacheSize, 8);
  memcpy(b + 12, &versionReserved_, 8);
  string tmp = root_ + "/version_new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, b, sizeof b) == ssize_t(sizeof b) && fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even when the write
  // failed.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), (root_ + "/version").c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  lastWrittenTotal_ = totalCacheSize;
  return true;
}
