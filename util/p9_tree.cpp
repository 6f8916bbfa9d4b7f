// The 9P server's tree: directories, listings and the text transfers.
#include <string.h>

#include <algorithm>

#include "util/p9_server.h"

namespace p9 {

namespace Session {
// Keeps the tree of named directories, makes the cursors that list it, and converts values to and
// from text. Directories hang off one permanent root, and setPath adds, replaces or prunes them.
// Both kinds of cursor follow one protocol, where the argument selects restart, next entry or
// lookup by name, and hold a counted reference to their directory. The text transfers share a
// range that each call advances, and a failure empties it, so a caller can chain calls and check
// once at the end.
const char* ouser = "admin";
}

namespace {

uint64_t nextQid() {
  static uint64_t next = 1u << 20;  // apart from the small paths hosts give files
  // The first number handed out is 1048577, and none is reused.
  return ++next;
}

}  // namespace

Dir::Dir() : qid_(nextQid()) {}

Cursor Dir::open(Dentry*) {
  struct Walk {
    Ref<Dir> dir;
    unsigned pos;
  };
  // The reference keeps the directory alive as long as the cursor. A Dir must come from new, since
  // dropping its last reference deletes it.
  Walk w{Ref<Dir>(this), 0};
  return [w](Dentry* d) mutable -> bool {
    Dir* dir = w.dir.get();
    if (!d) {
      w.pos = 0;
      return true;
    }
    if (d->name.empty()) {
      // pos indexes the live lists, not a snapshot, so the bound is tested on every call; a
      // directory that shrinks in between just ends the listing.
      if (w.pos >= dir->names.size()) return false;
      d->name = dir->names[w.pos];
      d->dir = dir->subdirs[w.pos];
      d->qidPath = d->dir->qidPath();
      d->content = string();
      ++w.pos;
      return true;
    }
    for (unsigned i = 0; i < dir->names.size(); ++i) {
      if (dir->names[i] == d->name) {
        d->dir = dir->subdirs[i];
        d->qidPath = d->dir->qidPath();
        d->content = string();
        return true;
      }
    }
    return false;
  };
}

unsigned Dir::read(Dentry*, Dentry*, uint64_t, range<unsigned char*>) { return 0; }

Dir* root() {
  static Dir* r = [] {
    Dir* d = new Dir;
    // This extra reference is never released. Without it, the first temporary Ref to the root
    // would take the count from 0 to 1 and back, deleting it.
    d->addRef();
    return d;
  }();
  return r;
}

void setPath(const vector<string>& path, Ref<Dir> dir) {
  if (path.empty()) return;
  // The directories passed through, root first. The raw pointers stay valid while each parent
  // still holds its child in subdirs.
  vector<Dir*> chain;
  Dir* d = root();
  chain.push_back(d);
  // Handles all components but the last; writing i + 1 avoids subtracting from an unsigned size.
  for (unsigned i = 0; i + 1 < path.size(); ++i) {
    const string& name = path[i];
    unsigned k = 0;
    while (k < d->names.size() && d->names[k] != name) ++k;
    if (k == d->names.size()) {
      if (!dir) return;  // nothing there to remove
      // Kept sorted by name.
      unsigned at = 0;
      while (at < d->names.size() && d->names[at] < name) ++at;
      d->names.insert(d->names.begin() + at, name);
      // Goes in at the same index as the name: names[i] and subdirs[i] must always belong
      // together.
      d->subdirs.insert(d->subdirs.begin() + at, Ref<Dir>(new Dir));
      k = at;
    }
    d = d->subdirs[k].get();
    chain.push_back(d);
  }
  const string& last = path.back();
  unsigned k = 0;
  while (k < d->names.size() && d->names[k] != last) ++k;
  if (dir) {
    if (k < d->names.size()) {
      // Replaces the directory as a whole; the children of the old one are not carried over.
      d->subdirs[k] = dir;
    } else {
      unsigned at = 0;
      while (at < d->names.size() && d->names[at] < last) ++at;
      d->names.insert(d->names.begin() + at, last);
      d->subdirs.insert(d->subdirs.begin() + at, dir);
    }
    return;
  }
  if (k < d->names.size()) {
    d->names.erase(d->names.begin() + k);
    d->subdirs.erase(d->subdirs.begin() + k);
  }
  // Directories left empty above go too, up to the first that holds more.
  for (unsigned i = chain.size() - 1; i > 0 && chain[i]->names.empty(); --i) {
    // Removing a/b/c when nothing else is there empties b, which is erased from a, which is then
    // erased from the root. The root itself stays, as i stops at 0.
    Dir* parent = chain[i - 1];
    for (unsigned j = 0; j < parent->subdirs.size(); ++j) {
      if (parent->subdirs[j].get() == chain[i]) {
        parent->names.erase(parent->names.begin() + j);
        parent->subdirs.erase(parent->subdirs.begin() + j);
        // The erase may have deleted chain[i], so it must not be compared again.
        break;
      }
    }
  }
}

// Lists the entries in the order given; with duplicate names a lookup finds the first.
Cursor readDirV(Dir* dir, vector<Dentry> entries, function<bool(Dentry*)> more) {
  struct State {
    // Held just to keep the directory alive; the listing does not read it.
    Ref<Dir> dir;
    vector<Dentry> entries;
    unsigned pos;
    function<bool(Dentry*)> more;
  };
  State* s = new State{Ref<Dir>(dir), static_cast<vector<Dentry>&&>(entries), 0, static_cast<function<bool(Dentry*)>&&>(more)};
  // The cursor owns its state through a counted holder shared by copies.
  struct Holder {
    State* s;
    unsigned* refs;
    Holder(State* st) : s(st), refs(new unsigned(1)) {}
    // Copies share one State, position included, so restarting one copy of the cursor restarts the
    // others.
    Holder(const Holder& o) : s(o.s), refs(o.refs) { ++*refs; }
    Holder& operator=(const Holder&) = delete;
    ~Holder() { drop(s, refs); }
    __attribute__((noinline)) static void drop(State* st, unsigned* r) {
      if (--*r == 0) {
        delete st;
        delete r;
      }
    }
  };
  Holder h(s);
  return [h](Dentry* d) -> bool {
    State* st = h.s;
    if (!d) {
      st->pos = 0;
      return true;
    }
    if (d->name.empty()) {
      if (st->pos >= st->entries.size()) return false;
      const Dentry& e = st->entries[st->pos++];
      d->name = e.name;
      d->qidPath = e.qidPath;
      d->dir = e.dir;
      d->content = e.content;
      return true;
    }
    for (const Dentry& e : st->entries) {
      if (e.name == d->name) {
        d->qidPath = e.qidPath;
        d->dir = e.dir;
        d->content = e.content;
        return true;
      }
    }
    // Asked only in lookups, so an entry known to more alone can be walked to but does not show up
    // in the listing.
    return st->more ? st->more(d) : false;
  };
}

// Leaves out itself unadvanced. With 10 bytes of content, offset 7 and room for 2, 3 bytes remain
// and 2 are copied.
unsigned sread(string_view content, unsigned long long offset, range<unsigned char*>* out) {
  if (!out || offset >= content.size()) return 0;
  unsigned n = unsigned(content.size() - offset);
  if (n > out->size()) n = out->size();
  memcpy(out->first, content.data() + offset, n);
  return n;
}

// --- text transfers ---------------------------------------------------------------

namespace {

// A null first marks the range as failed. One that is merely used up has first equal to last but
// not null, so the two can be told apart.
void fail(range<char*>* r) { r->first = r->last = nullptr; }
bool dead(const range<char*>* r) { return r->first == nullptr; }

}  // namespace

void xferc(range<char*>* r, char c, bool write) {
  if (dead(r)) return;
  // Running out fails in both directions: no room to write, or no input left to check.
  if (r->first == r->last) return fail(r);
  if (write) *r->first++ = c;
  else if (*r->first == c) ++r->first;
  else fail(r);
}

void xfers(range<char*>* r, string_view s, bool write) {
  for (unsigned i = 0; i < s.size(); ++i) xferc(r, s[i], write);
}

void xferx(range<char*>* r, void* bytes, unsigned len, bool write) {
  unsigned char* b = static_cast<unsigned char*>(bytes);
  static const char digits[] = "0123456789ABCDEF";
  // Goes from the last byte to the first, so a little-endian integer reads naturally: 0x12345678
  // is stored as 78 56 34 12 and written as "12345678".
  for (unsigned i = len; i-- > 0;) {
    if (dead(r)) return;
    if (write) {
      xferc(r, digits[b[i] >> 4], true);
      xferc(r, digits[b[i] & 15], true);
      continue;
    }
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      if (r->first == r->last) return fail(r);
      char c = *r->first;
      // Reading takes both letter cases, while writing produces upper case.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return fail(r);
      v = v << 4 | unsigned(d);
      ++r->first;
    }
    // Stored only once both digits are good; bytes handled before a failure keep their new values.
    b[i] = (unsigned char)v;
  }
}

void xfere(range<char*>* r, unsigned char* value, const char* alphabet, bool write) {
  if (dead(r)) return;
  if (write) {
    if (*value >= strlen(alphabet)) return fail(r);
    return xferc(r, alphabet[*value], true);
  }
  if (r->first == r->last) return fail(r);
  // A zero character is ruled out first, because strchr would match it to the alphabet's
  // terminator and give an index past the last character.
  const char* at = *r->first ? strchr(alphabet, *r->first) : nullptr;
  if (!at) return fail(r);
  *value = (unsigned char)(at - alphabet);
  ++r->first;
}

void xferse(range<char*>* r, unsigned* value, const string_view* names, bool write) {
  if (dead(r)) return;
  unsigned count = 0;
  while (!names[count].empty()) ++count;
  if (write) {
    if (*value >= count) return fail(r);
    return xfers(r, names[*value], true);
  }
  for (unsigned i = 0; i < count; ++i) {
    const string_view& n = names[i];
    // The first name that matches as a prefix wins, so a longer name must be listed before its own
    // prefix: with "a" before "ab", the input "ab" gives "a" and leaves "b".
    if (r->size() >= n.size() && memcmp(r->first, n.data(), n.size()) == 0) {
      *value = i;
      r->first += n.size();
      return;
    }
  }
  fail(r);
}

}  // namespace p9
