#include "platform/qmsg/store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/root.h"

namespace zl {

namespace {

const unsigned char kMagic[4] = {'Z', 'L', 'S', 'T'};
const unsigned kVersion = 1;
const size_t kHeader = 8;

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

}  // namespace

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
  return load();
}

void Store::close() {
  if (bound_ && dirty_) save();
  recs_.clear();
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
  if (i < recs_.size() && recs_[i].id == id)
    recs_[i].data = static_cast<vector<unsigned char>&&>(r.data);
  else
    recs_.insert(recs_.begin() + i, static_cast<Rec&&>(r));
  return changed();
}

bool Store::remove(unsigned id) {
  size_t i = lowerBound(id);
  if (i >= recs_.size() || recs_[i].id != id) return true;
  recs_.erase(recs_.begin() + i);
  return changed();
}

bool Store::clear() {
  if (recs_.empty()) return true;
  recs_.clear();
  return changed();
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

bool Store::changed() {
  dirty_ = true;
  if (!autoSave_) return true;
  return save();
}

bool Store::flush() {
  if (!dirty_) return true;
  return save();
}

bool Store::load() {
  recs_.clear();
  dirty_ = false;
  damaged_ = false;
  keepBad_ = false;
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
  if (n < kHeader || memcmp(p, kMagic, 4) != 0)
    why = "bad header";
  else if (getU32(p + 4) != kVersion)
    why = "unknown format version";
  else
    off = kHeader;
  while (!why && off < n) {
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
  if (why) {
    damaged_ = true;
    keepBad_ = true;
    cerr << "Store::load: " << real_ << ": " << why << " at offset " << unsigned(off) << ", kept "
         << unsigned(recs_.size()) << " records" << endl;
    return false;
  }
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

bool Store::save() {
  if (!bound_) {
    dirty_ = false;
    return true;
  }
  ensureParentDirs(real_.c_str());
  string tmp = real_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    cerr << "Store::save: can not create " << tmp << ": " << strerror(err) << endl;
    return false;
  }
  bool ok = writeRecords(fd) && ::fsync(fd) == 0;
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
  ++saves_;
  return true;
}

}  // namespace zl
