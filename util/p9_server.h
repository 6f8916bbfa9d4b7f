// A read-only 9P2000 file server: a host program publishes directories and
// files under paths (p9::setPath) and serves them over TCP on its own loop,
// so that its state can be browsed with an ordinary 9P client.
//
// Limits: a message size of at most 16384 bytes, 16 connections, 1024 fids
// per connection, 16 names per walk. By default the server listens on the
// IPv4 loopback address only.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/string_view.h"
#include "core/vector.h"
#include "platform/qmsg/prfx.h"
#include "util/range.h"

namespace p9 {

class Dir;

// A counted reference to a directory object.
template <class T>
class Ref {
 public:
  Ref() {}
  Ref(T* p) : p_(p) {
    if (p_) p_->addRef();
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->addRef();
  }
  Ref(Ref&& o) : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(const Ref& o) {
    Ref copy(o);
    T* old = p_;
    p_ = copy.p_;
    copy.p_ = old;
    return *this;
  }
  ~Ref() {
    if (p_) p_->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct Dentry {
  string name;
  uint64_t qidPath = 0;
  Ref<Dir> dir;  // null for a file
  string content;  // a file with content is served from it
};

// A listing: with null it restarts; with an entry whose name is empty it
// fills in the next entry (false at the end); with a name it fills in that
// entry (false when there is none).
typedef function<bool(Dentry*)> Cursor;

class Dir {
 public:
  Dir();
  virtual ~Dir() {}
  // A listing of the directory's entries (by default its subdirectories).
  virtual Cursor open(Dentry* self);
  // Content of `file`, an entry of this directory without content of its
  // own, from `offset` into `out`; the bytes written.
  virtual unsigned read(Dentry* self, Dentry* file, uint64_t offset, range<unsigned char*> out);

  void addRef() { ++refs_; }
  void release() {
    if (--refs_ == 0) delete this;
  }
  // Stable and distinct for every directory object.
  uint64_t qidPath() const { return qid_; }

  vector<string> names;      // child names, sorted,
  vector<Ref<Dir>> subdirs;  // and their directories

 private:
  unsigned refs_ = 0;
  uint64_t qid_;
};

// Listens on the loopback address (or on `addr`) at `port`; false when the
// socket could not be set up (no server runs then).
bool init(unsigned short port);
bool init(unsigned short port, const Prfx& addr);
// Stops listening and drops every connection (for tests and shutdown).
void stop();
// The port listened on (0 when not listening): lets a test ask for port 0.
unsigned short port();
// Serves a connected, non-blocking stream socket as if it had been accepted
// (the fuzz target feeds requests this way); false at the connection limit.
bool adopt(int fd);

// Sets `dir` at `path` (made of plain directories where missing); a null dir
// removes the last component and then every directory left empty above it.
void setPath(const vector<string>& path, Ref<Dir> dir);
// A listing over a fixed list of entries; a name not in it is asked of
// `more` (when given).
Cursor readDirV(Dir* dir, vector<Dentry> entries, function<bool(Dentry*)> more = function<bool(Dentry*)>());
// Copies content from offset into out as far as it fits; the count.
unsigned sread(string_view content, unsigned long long offset, range<unsigned char*>* out);

// Text transfers on a cursor, writing (producing text) or reading (checking
// and parsing it). Any mismatch or lack of room empties the range, and every
// later call then does nothing.
void xferc(range<char*>* r, char c, bool write);
void xfers(range<char*>* r, string_view s, bool write);
// len bytes as 2 * len hexadecimal digits, the last byte first.
void xferx(range<char*>* r, void* bytes, unsigned len, bool write);
// One character of alphabet standing for its index.
void xfere(range<char*>* r, unsigned char* value, const char* alphabet, bool write);
// One of the names (a list ended by an empty name) standing for its index.
void xferse(range<char*>* r, unsigned* value, const string_view* names, bool write);

namespace Session {
extern const char* ouser;  // owner, group and modifier of every entry
}

}  // namespace p9
