#include "platform/qmsg/store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qmsg/later_call.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/runner.h"

namespace zl {

namespace {

const unsigned char kMagic[4] = {'Z', 'L', 'S', 'T'};
const unsigned kVersion = 1;
const unsigned kLogVersion = 2;
const size_t kHeader = 8;
const unsigned kRemoved = 0xffffffffu;  // log entry length of a removal
const size_t kBatchHeader = 12;         // length, checksum, header checksum
// Replaced entries the log may carry beyond its live ones before it is
// written whole again: as many bytes as the live ones, plus this.
const size_t kLogSlack = 64 * 1024;

// CRC-32C (Castagnoli, reflected): the processor's instruction where there
// is one, else tables taking eight bytes per step.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0x82f63b78u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
};

const CrcTables& crcTables() {
  static const CrcTables tables;
  return tables;
}

uint32_t crcSoft(uint32_t crc, const unsigned char* p, size_t n) {
  const CrcTables& c = crcTables();
  while (n >= 8) {
    uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    crc = c.t[7][lo & 0xff] ^ c.t[6][(lo >> 8) & 0xff] ^ c.t[5][(lo >> 16) & 0xff] ^ c.t[4][lo >> 24] ^
          c.t[3][hi & 0xff] ^ c.t[2][(hi >> 8) & 0xff] ^ c.t[1][(hi >> 16) & 0xff] ^ c.t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = c.t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("sse4.2"))) uint32_t crcHard(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

bool haveCrcInstruction() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

bool allZeroFrom(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Continues a CRC-32C (start with 0) over n more bytes.
uint32_t crc32(uint32_t crc, const unsigned char* p, size_t n) {
  crc = ~crc;
#if defined(__x86_64__) && defined(__GNUC__)
  if (haveCrcInstruction()) return ~crcHard(crc, p, n);
#endif
  return ~crcSoft(crc, p, n);
}

void putU32(vector<unsigned char>& out, unsigned v) {
  unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                        (unsigned char)(v >> 24)};
  out.insert(out.end(), b, b + 4);
}

unsigned getU32(const unsigned char* p) {
  return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool readFileBytes(const char* path, vector<unsigned char>& out, bool& missing) {
  missing = false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  unsigned char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return true;
}

// The directory part of a path ("." when it has none).
string dirOf(const string& path) {
  const char* s = path.c_str();
  const char* slash = strrchr(s, '/');
  if (!slash) return string(".");
  if (slash == s) return string("/");
  return string(s, unsigned(slash - s));
}

bool fsyncDir(const string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0;
}

vector<Store*>& soonList() {
  static vector<Store*> list;
  return list;
}

// Stores with appends waiting for the grouped fdatasync, or changes waiting
// for the store they follow (Store::groupLater syncs them).
vector<Store*>& groupList() {
  static vector<Store*> list;
  return list;
}

}  // namespace

// Never destroyed: a store closed at exit may still leave the group.
LaterCall& Store::groupLater() {
  static LaterCall* call = new LaterCall(&Store::groupFire);
  return *call;
}

// Links the damaged file aside under the first free name of "<file>.bad",
// "<file>.bad.1" .. "<file>.bad.<kMaxBad - 1>"; earlier copies stay. False
// when the link failed (tried again at the next save).
bool Store::keepDamaged() {
  for (unsigned i = 0; i < kMaxBad; ++i) {
    string bad = real_ + ".bad";
    if (i) {
      char n[16];
      snprintf(n, sizeof n, ".%u", i);
      bad += n;
    }
    if (::link(real_.c_str(), bad.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EEXIST) return false;
  }
  cerr << "Store::save: " << real_ << ": " << kMaxBad << " damaged copies kept already, not this one" << endl;
  return true;
}

Store::Store() {}

Store::Store(const char* path) { open(path); }

Store::Store(const string& path) { open(path.c_str()); }

Store::~Store() { close(); }

bool Store::open(const char* path) {
  close();
  path_ = string(path ? path : "");
  if (path_.size() == 0) return true;
  real_ = rootPath(path_.c_str());
  bound_ = true;
  // Another store of this process may still hold writes for the file.
  for (Store* s : soonList())
    if (s->real_ == real_ && s->dirty_) s->save();
  for (Store* s : groupList())
    if (s->real_ == real_ && !s->synced()) s->flush();
  return load();
}

void Store::close() {
  if (bound_ && !synced()) flush();
  closeFd();
  unsynced_ = false;
  dropGroup();
  dropSoon();
  recs_.clear();
  liveBytes_ = 0;
  bound_ = false;
  dirty_ = false;
  damaged_ = false;
  keepBad_ = false;
  path_ = string();
  real_ = string();
}

size_t Store::lowerBound(unsigned id) const {
  size_t lo = 0, hi = recs_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (recs_[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool Store::has(unsigned id) const {
  size_t i = lowerBound(id);
  return i < recs_.size() && recs_[i].id == id;
}

message Store::get(unsigned id) const {
  message m;
  size_t i = lowerBound(id);
  if (i < recs_.size() && recs_[i].id == id)
    m.unflatten(recs_[i].data.data(), recs_[i].data.size());
  return m;
}

bool Store::set(unsigned id, const message& msg) {
  Rec r;
  r.id = id;
  r.data.resize(msg.max_length());
  size_t n = msg.flatten(r.data.data(), r.data.size());
  r.data.resize(n);
  size_t i = lowerBound(id);
  liveBytes_ += n;
  if (i < recs_.size() && recs_[i].id == id) {
    liveBytes_ -= recs_[i].data.size();
    recs_[i].data = static_cast<vector<unsigned char>&&>(r.data);
  } else {
    liveBytes_ += 8;
    recs_.insert(recs_.begin() + i, static_cast<Rec&&>(r));
  }
  return changed(id);
}

bool Store::remove(unsigned id) {
  size_t i = lowerBound(id);
  if (i >= recs_.size() || recs_[i].id != id) return true;
  liveBytes_ -= 8 + recs_[i].data.size();
  recs_.erase(recs_.begin() + i);
  return changed(id);
}

bool Store::clear() {
  if (recs_.empty()) return true;
  vector<unsigned> gone = ids();
  recs_.clear();
  liveBytes_ = 0;
  for (size_t i = 0; i + 1 < gone.size(); ++i) changed_.push_back(gone[i]);
  return changed(gone.back());
}

vector<unsigned> Store::ids() const {
  vector<unsigned> out;
  out.reserve(recs_.size());
  for (const Rec& r : recs_) out.push_back(r.id);
  return out;
}

bool Store::nextId(unsigned from, unsigned& id) const {
  size_t i = lowerBound(from);
  if (i >= recs_.size()) return false;
  id = recs_[i].id;
  return true;
}

bool Store::changed(unsigned id) {
  dirty_ = true;
  if (changed_.empty() || changed_.back() != id) changed_.push_back(id);
  if (!autoSave_) return true;
  return save();
}

bool Store::flush() {
  // What this store follows goes first; if it cannot be synced, neither is
  // this store written, so it never gets ahead.
  if (after_ && after_ != this && !after_->synced() && !after_->flush()) return false;
  bool ok = true;
  if (dirty_) ok = save();
  if (unsynced_) ok = syncNow() && ok;
  if (synced()) dropGroup();
  return ok;
}

bool Store::flushGrouped() {
  if (!syncDelay_ || !bound_ || !log_) return flush();
  if (after_ && after_ != this && !after_->synced()) {
    if (dirty_) enlistGroup();  // written by the timer, after the other
    return true;
  }
  if (!dirty_) return true;
  bool ok = save(false);
  if (unsynced_) enlistGroup();
  return ok;
}

bool Store::syncNow() {
  if (!unsynced_) return true;
  int fd = fd_;
  if (fd < 0) fd = ::open(real_.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fdatasync(fd) == 0;
  int err = errno;
  if (fd >= 0 && fd != fd_) ::close(fd);
  closeFd();
  unsynced_ = false;
  if (!ok) {
    // Whether the appends reached the disk is unknown: the next save writes
    // the whole file again.
    cerr << "Store::sync: " << real_ << ": " << strerror(err) << endl;
    logOnDisk_ = false;
    dirty_ = true;
  }
  return ok;
}

void Store::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Store::enlistGroup() {
  if (!grouped_) {
    grouped_ = true;
    groupList().push_back(this);
  }
  // The first store to wait sets the delay for the whole group.
  groupLater().request(syncDelay_ ? syncDelay_ : 1);
}

void Store::dropGroup() {
  if (!grouped_) return;
  grouped_ = false;
  vector<Store*>& list = groupList();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == this) {
      list.erase(list.begin() + i);
      break;
    }
  if (list.empty()) groupLater().cancel();
}

// Each store's flush syncs what it follows first. A store whose write or
// sync failed is not tried again here (its next flush tries).
void Store::groupFire() {
  vector<Store*> list = static_cast<vector<Store*>&&>(groupList());
  groupList().clear();
  for (Store* s : list) s->grouped_ = false;
  for (Store* s : list) s->flush();
}

void Store::flushSoon() {
  if (!dirty_ || soon_) return;
  if (!bound_) {
    save();  // nothing to write: forgets the changes
    return;
  }
  soon_ = true;
  soonList().push_back(this);
  static unsigned hook = getRunner()->addBeforeSleep([] { flushPending(); });
  (void)hook;
}

bool Store::flushPending() {
  bool ok = true;
  vector<Store*> list = static_cast<vector<Store*>&&>(soonList());
  soonList().clear();
  for (Store* s : list) {
    s->soon_ = false;
    if (s->dirty_ && !s->save()) ok = false;
  }
  // Grouped syncs too: what a reply confirms is synced before it leaves.
  if (!groupList().empty()) {
    vector<Store*> group = groupList();
    for (Store* s : group)
      if (!s->synced() && !s->flush()) ok = false;
  }
  return ok;
}

void Store::dropSoon() {
  if (!soon_) return;
  soon_ = false;
  vector<Store*>& list = soonList();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == this) {
      list.erase(list.begin() + i);
      return;
    }
}

bool Store::load() {
  recs_.clear();
  liveBytes_ = 0;
  dirty_ = false;
  damaged_ = false;
  keepBad_ = false;
  logOnDisk_ = false;
  fileBytes_ = 0;
  changed_.clear();
  vector<unsigned char> bytes;
  bool missing = false;
  if (!readFileBytes(real_.c_str(), bytes, missing)) {
    if (missing) return true;
    int err = errno;
    cerr << "Store::load: can not read " << real_ << ": " << strerror(err) << endl;
    damaged_ = true;
    return false;
  }
  const unsigned char* p = bytes.data();
  size_t n = bytes.size(), off = 0;
  const char* why = nullptr;
  bool isLog = false;
  if (n < kHeader || memcmp(p, kMagic, 4) != 0)
    why = "bad header";
  else if (getU32(p + 4) == kLogVersion)
    isLog = true;
  else if (getU32(p + 4) != kVersion)
    why = "unknown format version";
  else
    off = kHeader;
  if (isLog) {
    off = kHeader;
    bool whole = loadLog(p, n, why, off);
    if (!why) {
      logOnDisk_ = whole;
      fileBytes_ = off;
      // Not damage: the writer stopped before the save was done, so nothing
      // it had confirmed is missing.
      if (!whole)
        cerr << "Store: " << real_ << ": the last save was not finished; its " << unsigned(n - off)
             << " bytes at offset " << unsigned(off) << " are dropped, " << unsigned(recs_.size())
             << " records kept" << endl;
    }
  }
  while (!isLog && !why && off < n) {
    if (n - off < 8) {
      why = "truncated record";
      break;
    }
    unsigned id = getU32(p + off), len = getU32(p + off + 4);
    if (len > n - off - 8) {
      why = "record runs past the end";
      break;
    }
    message check;
    if (!check.unflatten(p + off + 8, len)) {
      why = "record does not parse";
      break;
    }
    Rec r;
    r.id = id;
    r.data.insert(r.data.end(), p + off + 8, p + off + 8 + len);
    size_t i = lowerBound(id);
    if (i < recs_.size() && recs_[i].id == id)
      recs_[i].data = static_cast<vector<unsigned char>&&>(r.data);
    else
      recs_.insert(recs_.begin() + i, static_cast<Rec&&>(r));
    off += 8 + len;
  }
  for (const Rec& r : recs_) liveBytes_ += 8 + r.data.size();
  if (why) {
    damaged_ = true;
    keepBad_ = true;
    cerr << "Store::load: " << real_ << ": " << why << " at offset " << unsigned(off) << ", kept "
         << unsigned(recs_.size()) << " records" << endl;
    return false;
  }
  return true;
}

// Replays the batches of a log from `off`. True when they end exactly at the
// end of the file; false when the last batch is unfinished (cut short, or
// reaching the end with a wrong checksum), `off` then being where it starts.
// `why` tells of damage anywhere else.
bool Store::loadLog(const unsigned char* p, size_t n, const char*& why, size_t& off) {
  while (off < n) {
    size_t left = n - off;
    if (left < kBatchHeader) return false;
    if (crc32(0, p + off, 8) != getU32(p + off + 8)) {
      // Zeros to the end: the file grew but the save's data never came.
      if (allZeroFrom(p + off, left)) return false;
      why = "bad batch header";
      return true;
    }
    size_t len = getU32(p + off);
    if (len > left - kBatchHeader) return false;
    const unsigned char* q = p + off + kBatchHeader;
    size_t end = off + kBatchHeader + len;
    if (crc32(0, q, len) != getU32(p + off + 4)) {
      if (end == n) return false;
      why = "checksum mismatch";
      return true;
    }
    // A whole batch: its entries must fit and parse.
    for (size_t at = 0; at < len;) {
      if (len - at < 8) {
        why = "truncated record";
        return true;
      }
      unsigned id = getU32(q + at), rlen = getU32(q + at + 4);
      size_t dataLen = rlen == kRemoved ? 0 : rlen;
      if (dataLen > len - at - 8) {
        why = "record runs past the end";
        return true;
      }
      size_t i = lowerBound(id);
      bool found = i < recs_.size() && recs_[i].id == id;
      if (rlen == kRemoved) {
        if (found) recs_.erase(recs_.begin() + i);
      } else {
        message check;
        if (!check.unflatten(q + at + 8, rlen)) {
          why = "record does not parse";
          return true;
        }
        vector<unsigned char> data(q + at + 8, q + at + 8 + rlen);
        if (found) {
          recs_[i].data = static_cast<vector<unsigned char>&&>(data);
        } else {
          Rec r;
          r.id = id;
          r.data = static_cast<vector<unsigned char>&&>(data);
          recs_.insert(recs_.begin() + i, static_cast<Rec&&>(r));
        }
      }
      at += 8 + dataLen;
    }
    off = end;
  }
  return true;
}

size_t Store::logBytes() const { return kHeader + kBatchHeader + liveBytes_; }

namespace {

// One entry of a batch: a record's bytes, or null for a removal.
struct BatchEntry {
  unsigned id;
  const vector<unsigned char>* data;
};

void entryHead(unsigned char h[8], const BatchEntry& e) {
  unsigned len = e.data ? unsigned(e.data->size()) : kRemoved;
  for (int k = 0; k < 4; ++k) {
    h[k] = (unsigned char)(e.id >> (8 * k));
    h[4 + k] = (unsigned char)(len >> (8 * k));
  }
}

size_t batchLength(const vector<BatchEntry>& es) {
  size_t n = 0;
  for (const BatchEntry& e : es) n += 8 + (e.data ? e.data->size() : 0);
  return n;
}

// Writes one batch (header, then its entries) through a bounded buffer;
// large records go straight from memory, so a big store is not copied.
bool writeBatch(int fd, const unsigned char* fileHeader, const vector<BatchEntry>& es) {
  const size_t kBuf = 1 << 16;
  size_t len = batchLength(es);
  uint32_t crc = 0;
  for (const BatchEntry& e : es) {
    unsigned char h[8];
    entryHead(h, e);
    crc = crc32(crc, h, 8);
    if (e.data) crc = crc32(crc, e.data->data(), e.data->size());
  }
  vector<unsigned char> out;
  out.reserve(kBuf);
  if (fileHeader) out.insert(out.end(), fileHeader, fileHeader + kHeader);
  putU32(out, unsigned(len));
  putU32(out, crc);
  putU32(out, crc32(0, out.data() + out.size() - 8, 8));
  for (const BatchEntry& e : es) {
    unsigned char h[8];
    entryHead(h, e);
    out.insert(out.end(), h, h + 8);
    if (!e.data) continue;
    if (e.data->size() < kBuf / 4 && out.size() + e.data->size() <= kBuf) {
      out.insert(out.end(), e.data->begin(), e.data->end());
      continue;
    }
    if (!writeAll(fd, out.data(), out.size()) || !writeAll(fd, e.data->data(), e.data->size())) return false;
    out.clear();
  }
  return writeAll(fd, out.data(), out.size());
}

}  // namespace

bool Store::writeLog(int fd) const {
  unsigned char h[kHeader];
  memcpy(h, kMagic, 4);
  for (int k = 0; k < 4; ++k) h[4 + k] = (unsigned char)(kLogVersion >> (8 * k));
  vector<BatchEntry> es;
  es.reserve(recs_.size());
  for (const Rec& r : recs_) es.push_back(BatchEntry{r.id, &r.data});
  return writeBatch(fd, h, es);
}

bool Store::append(bool sync) {
  // Whatever goes wrong here, the next save writes the whole file.
  logOnDisk_ = false;
  vector<unsigned> ids = static_cast<vector<unsigned>&&>(changed_);
  changed_.clear();
  qsort(ids.data(), ids.size(), sizeof(unsigned), [](const void* a, const void* b) {
    unsigned x = *static_cast<const unsigned*>(a), y = *static_cast<const unsigned*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  });
  vector<BatchEntry> es;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i && ids[i] == ids[i - 1]) continue;
    size_t at = lowerBound(ids[i]);
    bool live = at < recs_.size() && recs_[at].id == ids[i];
    es.push_back(BatchEntry{ids[i], live ? &recs_[at].data : nullptr});
  }
  size_t batch = kBatchHeader + batchLength(es);
  if (fileBytes_ + batch > 2 * logBytes() + kLogSlack) return false;
  // Appends waiting for their sync keep the descriptor open.
  int fd = fd_ >= 0 ? fd_ : ::open(real_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || size_t(st.st_size) != fileBytes_) {
    if (fd != fd_) ::close(fd);
    return false;
  }
  if (!writeBatch(fd, nullptr, es) || (sync && ::fdatasync(fd) != 0)) {
    // Take the unfinished batch back off; the whole file is written next.
    int rc = ::ftruncate(fd, off_t(fileBytes_));
    (void)rc;
    if (fd != fd_) ::close(fd);
    return false;
  }
  if (sync) {
    if (fd != fd_) ::close(fd);
    closeFd();
    unsynced_ = false;
  } else {
    fd_ = fd;
    unsynced_ = true;
  }
  logOnDisk_ = true;
  fileBytes_ += batch;
  dirty_ = false;
  ++saves_;
  return true;
}

// The file's bytes, written through a bounded buffer: large records go
// straight from memory, so a big store is not copied whole first.
bool Store::writeRecords(int fd) const {
  const size_t kBuf = 1 << 16;
  vector<unsigned char> out;
  out.reserve(kBuf);
  out.insert(out.end(), kMagic, kMagic + 4);
  putU32(out, kVersion);
  for (const Rec& r : recs_) {
    putU32(out, r.id);
    putU32(out, unsigned(r.data.size()));
    if (r.data.size() < kBuf / 4 && out.size() + r.data.size() <= kBuf) {
      out.insert(out.end(), r.data.begin(), r.data.end());
      continue;
    }
    if (!writeAll(fd, out.data(), out.size()) || !writeAll(fd, r.data.data(), r.data.size())) return false;
    out.clear();
  }
  return writeAll(fd, out.data(), out.size());
}

bool Store::save(bool sync) {
  if (!bound_) {
    dirty_ = false;
    changed_.clear();
    return true;
  }
  if (log_ && logOnDisk_ && !keepBad_ && append(sync)) return true;
  return saveWhole();
}

bool Store::saveWhole() {
  // The appends of the file about to be replaced reach the disk first, so a
  // failed replacement still leaves them there.
  syncNow();
  closeFd();
  ensureParentDirs(real_.c_str());
  string tmp = real_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    cerr << "Store::save: can not create " << tmp << ": " << strerror(err) << endl;
    return false;
  }
  bool ok = (log_ ? writeLog(fd) : writeRecords(fd)) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && keepBad_ && keepDamaged()) keepBad_ = false;
  if (ok) ok = ::rename(tmp.c_str(), real_.c_str()) == 0;
  if (!ok) {
    int err = errno;
    cerr << "Store::save: can not save " << real_ << ": " << strerror(err) << endl;
    ::unlink(tmp.c_str());
    return false;
  }
  fsyncDir(dirOf(real_));
  dirty_ = false;
  changed_.clear();
  logOnDisk_ = log_;
  fileBytes_ = log_ ? logBytes() : 0;
  ++saves_;
  return true;
}

}  // namespace zl
