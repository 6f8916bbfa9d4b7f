// The object cache: copies of responses on a disk directory or in a RAM
// tmpfs, named by the MD5 digest of their URL, with the size limits, the
// eviction and the clearing jobs. It is also the cache rule table
// (handler 5, "cache store").
//
//   cache_object.cpp  the object file's layout: writing and reading it
//   cache_fresh.cpp   freshness, the lookup decision, conditionals, ranges
//   cache_store.cpp   settings, limits, directory tree and version, rebuild
//   cache_index.cpp   the index, making room, eviction, clear, the periodic check
//   cache_serve.cpp   the engine's side: the decision, lookup, serving a copy
//   cache_storing.cpp revalidation answers, the stale copy, storing responses
//   cache_open.cpp    object files kept open between hits
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "core/function.h"
#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/velcache/acl.h"
#include "services/velcache/http_message.h"

// Event counters, reported as status keys 128-135 and 256-267.
enum CacheCounter : unsigned {
  CC_HITS, CC_MISSES, CC_NOT_CACHEABLE, CC_RULE_EXCLUDED, CC_REVALIDATED_NEW, CC_EXPIRED_REMOVED,
  CC_UNUSED7, CC_VARY, CC_STORED, CC_STORE_RULE_EXCLUDED, CC_UNUSED11, CC_NO_SPACE, CC_STORE_FAILED,
  CC_QUERY_REVALIDATED, CC_MAXAGE_REVALIDATED, CC_STALE_EXPIRES, CC_STALE_MAXAGE, CC_STALE_LIFETIME,
  CC_STALE_LASTMOD, CC_STALE_NO_LASTMOD, CC_COUNT
};

// ---- object files (cache_object.cpp) ---------------------------------------

// The head of an object file: the record, the four strings and the stored
// header text; the body follows at bodyOffset.
struct CacheObjectHead {
  CacheMeta meta;
  string key, reason, etag, contentType;
  string headerText;  // "X-Cache: HIT" and the kept headers, ending "\r\n\r\n"
  uint32_t bodyOffset = 0;
};

// The largest string an object file may hold.
const uint32_t CACHE_MAX_STRING = 1048576;

// Decodes an object head from the first len bytes of a file. 0 when done
// (*out filled), -1 when the bytes are no valid object head, or the number
// of bytes needed when more must be read first.
long decodeCacheObject(const char* data, size_t len, CacheObjectHead* out);
// Reads an object file's head from its start: 0 done, -1 when the file
// holds no valid head (short, bad lengths, unended header text).
// The bytes read go to *read (when given); *whole tells whether they are
// the whole file.
int readCacheObject(int fd, CacheObjectHead* head, string* read = nullptr, bool* whole = nullptr);
// The head of a file for a response (record, strings, header text).
string encodeCacheObject(const CacheMeta& meta, const string& key, const string& reason, const string& etag,
                         const string& contentType, const string& headerText);
// The stored header text of a response: "X-Cache: HIT" and each header
// except those the copy sets anew or must not keep.
string storedHeaderText(const HeaderList& headers);

// ---- freshness and ranges (cache_fresh.cpp) --------------------------------

struct FreshInput {
  const CacheMeta* stored;  // the copy's record (age: its current age)
  int64_t now;
  int64_t adjust;           // min-fresh, or minus max-stale
  uint32_t maxLifetime;     // key 17
};
// 0 when fresh, else the stale counter that applies.
int cacheStaleness(const FreshInput& in);

// The copy's current age: the larger of the stored Age and (time stored -
// Date), plus the time since it was stored.
int64_t cacheCurrentAge(const CacheMeta& m, int64_t now);

enum LookupVerdict { LV_SERVE, LV_REVALIDATE, LV_NOT_MODIFIED, LV_REMOVE };

struct LookupInput {
  const CacheMeta* stored;   // with the current age in age
  const string* storedEtag;
  const CacheMeta* request;  // the request's Cache-Control record
  bool requestVary = false;
  bool urlHasQuery = false;
  bool requestHasExpires = false;
  const string* ifNoneMatch = nullptr;
  const string* ifModifiedSince = nullptr;
  int64_t now = 0;
  uint32_t maxLifetime = 259200;
};
// The decision for a stored copy; *counter gets the counter to increment
// (or -1).
LookupVerdict cacheDecide(const LookupInput& in, int* counter);

// True when an If-None-Match list names the stored tag (or is "*").
bool etagListMatches(const string& list, const string& storedEtag);

// Ranges resolved against a body length: open ends filled, ends past the
// length clamped, unsatisfiable ones dropped.
vector<ByteRange> resolveRanges(const vector<ByteRange>& asked, int64_t length);

// A stored object file kept open between hits: its descriptor, head and
// first bytes (a small object whole). Shared by the cache's table of open
// objects and every copy served from it; the last reference closes it.
struct OpenObject {
  OpenObject() {}
  ~OpenObject();
  OpenObject(const OpenObject&) = delete;
  OpenObject& operator=(const OpenObject&) = delete;
  OpenObject* ref() {
    ++refs;
    return this;
  }
  void release() {
    if (--refs == 0) delete this;
  }

  int fd = -1;
  unsigned refs = 1;
  CacheObjectHead head;
  string key, hex;
  string start;          // the file's first bytes, as read when opened
  string date;           // the stored Date, formatted (empty: none stored)
  uint64_t fileSize = 0;
  // The whole body held in a pipe (held_body.h), -1 when not held; tried
  // once per open object.
  int bodyPipe = -1;
  bool holdTried = false;
};

// A stored copy a client is served from, or keeps while it is revalidated:
// the open object, its record with the current age, and what is sent
// (text and file pieces).
struct CacheCopy {
  explicit CacheCopy(OpenObject* o) : obj(o->ref()), meta(o->head.meta) {}
  ~CacheCopy();
  CacheCopy(const CacheCopy&) = delete;
  CacheCopy& operator=(const CacheCopy&) = delete;

  struct Piece {
    string text;        // sent as it is when len < 0
    int64_t offset = 0; // else len bytes of the file from offset
    int64_t len = -1;
    bool held = false;  // the whole body, sent from the object's pipe
  };
  OpenObject* obj;
  CacheMeta meta;             // the stored record, age: the current age
  int64_t age = 0;            // current age when looked up
  bool revalidating = false;  // kept while the origin is asked
  bool clientConditional = false;
  vector<Piece> pieces;
  unsigned piece = 0;
  uint32_t textPos = 0;
};

// ---- the cache (cache_store.cpp) -------------------------------------------

// True when the directory holds nothing but the cache's own layout: its
// files, the hex directories and object files in them (a dot-file other
// than ".type", a link or any other name is foreign).
bool cacheLayoutOnly(const string& root);
// The version file's total and reserved word; false unless it is there
// and of version 4.
bool readCacheVersion(const string& root, uint64_t* total, uint64_t* reserved, bool quiet);
// The disk limit for a file system of totalKiB, and the RAM limit for a
// machine of memKiB (both in KiB).
uint32_t cacheDiskLimitFor(uint64_t totalKiB);
uint32_t cacheRamLimitFor(uint64_t memKiB);

// What sweepCacheTree found: the stored objects' bytes and count, the
// newest object's time, and the temporary files it removed.
struct CacheSweep {
  uint64_t objectBytes = 0;
  uint32_t objects = 0;
  uint32_t tempsRemoved = 0;
  timespec newest{};
  bool newerThan(const timespec& t) const {
    return newest.tv_sec != t.tv_sec ? newest.tv_sec > t.tv_sec : newest.tv_nsec > t.tv_nsec;
  }
};
// Walks a disk cache's object tree: removes temporary files (only at start,
// when no store is in flight) and counts the objects.
CacheSweep sweepCacheTree(const string& root);

class Cache : public AclHandler {
 public:
  explicit Cache(const char* storePath = "/zelu/store/velcache/cache");
  ~Cache() override;

  void init() override;
  // The cache keys of the settings record; a failure text, or empty.
  zl::message applySettings(const zl::message& settings, bool forcePath, bool proxyEnabled);
  void start();
  void stop();
  void clear(bool diskClear, bool recreateRam);

  // Whether `bytes` more fit (eviction started when they do not).
  bool makeRoom(uint64_t bytes);

  // The object file of a key's hex digest.
  string objectPath(const string& hex) const;
  static string keyHex(const string& key);

  // Index of stored or served objects.
  void record(const string& hex);
  // A stored copy is dropped (index, file and total).
  void removeObject(const string& hex);
  void addStored(uint64_t fileBytes, const string& hex);
  void fileRemoved(uint64_t bytes);

  bool usable() const { return usedSizeLimit != 0 && !root_.empty(); }
  bool onDisk() const { return disk_; }
  uint32_t maxObjectKiB() const { return maxObjectKiB_; }
  uint32_t maxLifetime() const { return maxLifetime_; }
  uint32_t dscp() const { return dscp_; }
  const string& root() const { return root_; }

  uint32_t usedSizeLimit = 0;   // KiB
  uint32_t physDiskLimit = 0xffffffffu;
  uint32_t physMemLimit = 0;
  uint64_t totalCacheSize = 0;
  uint64_t storingBytes = 0;    // announced by responses being stored
  int64_t memoryAllowance = 0;  // bytes of free memory above 20 MiB
  uint32_t lookups = 0;         // copies found
  uint32_t counters[CC_COUNT] = {};
  bool started = false;

  // Told when the cache's status changes (a rebuild, a RAM clear); with
  // store, the settings record is stored as well.
  function<void(bool store)> statusChanged;
  // Whether the settings gave a cache directory.
  bool hasPath() const { return !diskRoot_.empty(); }
  // Settings without a cache directory: the default one is taken, the
  // status announced and a started cache rebuilt on it.
  void delayedInit();

  // Replaces /proc/meminfo's total (tests).
  uint64_t memTotalKiB = 0;

  // Runs one periodic check now.
  void periodic();

  // Object files kept open between hits, by URL (cache_open.cpp). An object
  // is forgotten whenever its file is replaced or removed, so no hit is
  // served from a file the cache no longer holds.
  OpenObject* findOpen(const string& key) const;
  // The table takes a reference; a full table is emptied first.
  void keepOpen(OpenObject* o);
  void forgetOpen(const string& hex);
  void forgetAllOpen();
  unsigned openCount() const { return openByKey_.size(); }
  static const unsigned MAX_OPEN = 256;

 private:
  bool rebuild();
  bool makeRamCacheDirs();
  bool createCacheDirs(const string& root);
  void computeRamLimit();
  void computeDiskLimit();
  bool readVersion(uint64_t* total);
  bool writeVersion(bool force);
  uint64_t usedBytes();
  bool freeSpace(uint64_t bytes);
  void evictStep();
  void clearStep();
  void closeHashLists();
  bool openHashList();
  void schedulePeriodic();
  void measureMemory();
  void unmountRam(bool* ok);

  zl::message settings_;
  string path_;        // key 14 as given
  string diskRoot_;    // the disk cache's directory
  string root_;        // the directory objects live in (disk or RAM)
  bool disabled_ = false;  // the last rebuild could not prepare the cache
  bool disk_ = false;
  bool enabled_ = false;
  uint32_t configuredLimit_ = 0xffffffffu;
  uint32_t maxLifetime_ = 259200;
  uint32_t maxObjectKiB_ = 2048;
  uint32_t dscp_ = 4;
  uint64_t versionReserved_ = 0;
  uint64_t lastWrittenTotal_ = ~uint64_t(0);
  uint32_t lastUptime_ = 0;
  bool notWritable_ = false;

  // RAM index: (uptime / 1024, insertion order) -> hex name, and back.
  map<uint64_t, string> ramOrder_;
  map<string, uint64_t> ramByKey_;
  uint64_t ramSeq_ = 0;

  // Disk index.
  int hashList1_ = -1;
  int hashList2_ = -1;
  uint64_t hashPos_ = 0, hashSize_ = 0;
  uint64_t toFree_ = 0;
  unsigned evictTimer_ = 0, clearTimer_ = 0, retryTimer_ = 0, periodicTimer_ = 0;
  int clearDir_ = -1;  // next second-level directory the clearing job empties

  map<string, OpenObject*> openByKey_;
  map<string, string> openKeyByHex_;
};
