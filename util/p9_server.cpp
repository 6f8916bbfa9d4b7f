// The 9P2000 server's connections and requests.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "util/p9_server.h"
#include "util/socket.h"

namespace p9 {

// Publishes the directory tree over TCP from an event loop, with one Conn for each client socket.
// A readable socket makes onEvent call readSome, which cuts whole requests out of req_, lets
// handle build the answer in reply_, and sends it with writeSome before looking at the next
// request. Requests name their targets by fid: attach and walk create fids, and open, read and
// stat look them up in the connection's own table. Entries come from the Cursor and Dir::read
// calls of the published directories. The live connections and the single listening socket are
// globals that init, adopt, closeConn and stop share.
Dir* root();

namespace {

// Sizes both buffers of a connection and caps msize_, so a request that passes the size check fits
// in req_ whole.
const unsigned kMaxMsg = 16384;
const unsigned kMaxConns = 16;
const unsigned kMaxFids = 1024;
const unsigned kMaxWalk = 16;
const uint32_t NOFID = 0xFFFFFFFFu;

// A reply's type is the request's plus one: Tread, 116, is answered by 117. Rerror takes the place
// of that number when a request fails.
enum : unsigned char {
  Tversion = 100, Tauth = 102, Tattach = 104, Rerror = 107, Tflush = 108, Twalk = 110, Topen = 112,
  Tcreate = 114, Tread = 116, Twrite = 118, Tclunk = 120, Tremove = 122, Tstat = 124, Twstat = 126
};

struct Fid {
  // For a directory, the offset at which the next sequential read has to start.
  uint64_t offset = 0;
  Cursor cursor;
  Dentry scratch;  // an entry read from the listing that did not fit
  bool scratchHeld = false;
  // The directory self was found in; it is asked for the bytes of a file that carries no content
  // of its own.
  Dentry parent;
  Dentry self;
};

// Holds the Fid by pointer, so a Fid* taken earlier in a request stays valid when newFid grows the
// table.
struct FidSlot {
  uint32_t id;
  Fid* fid;
};

// Little-endian reading of a request, bounds checked.
struct In {
  const unsigned char* p;
  const unsigned char* end;
  // Sticky: after one short read every later read yields zero or an empty string, so handle can
  // read several fields and test ok once.
  bool ok = true;
  bool need(unsigned n) {
    if (!ok || unsigned(end - p) < n) ok = false;
    return ok;
  }
  uint32_t u8() { return need(1) ? *p++ : 0; }
  uint32_t u16() {
    if (!need(2)) return 0;
    uint32_t v = p[0] | p[1] << 8;
    p += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    return v;
  }
  uint64_t u64() {
    // The low half is read in its own statement because the order in which the operands of | are
    // evaluated is not fixed.
    uint64_t lo = u32();
    return lo | uint64_t(u32()) << 32;
  }
  string str() {
    unsigned n = u16();
    // The length comes from the client, so it is checked against the bytes left before the string
    // is built.
    if (!need(n)) return string();
    string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

// Little-endian writing of a reply within its room.
struct Out {
  unsigned char* p;
  unsigned char* end;
  // Sticky like In::ok: once something does not fit nothing more is written, and readSome turns
  // the reply into an error.
  bool ok = true;
  bool room(unsigned n) {
    if (!ok || unsigned(end - p) < n) ok = false;
    return ok;
  }
  void u8(uint32_t v) {
    if (room(1)) *p++ = (unsigned char)v;
  }
  void u16(uint32_t v) {
    if (!room(2)) return;
    *p++ = (unsigned char)v;
    *p++ = (unsigned char)(v >> 8);
  }
  void u32(uint32_t v) {
    if (!room(4)) return;
    for (int i = 0; i < 4; ++i) *p++ = (unsigned char)(v >> (8 * i));
  }
  void u64(uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  }
  void str(string_view s) {
    // A size above 65535 would be cut here, but room then refuses the text, since a reply has at
    // most 16384 bytes.
    u16(s.size());
    if (room(s.size())) {
      memcpy(p, s.data(), s.size());
      p += s.size();
    }
  }
  // Always 13 bytes, which statSize counts on: one for the type (0x80 marks a directory), four for
  // the version and eight for the path.
  void qid(const Dentry& e) {
    u8(e.dir ? 0x80 : 0);
    u32(0);
    u64(e.qidPath);
  }
};

// The name shown for an entry: after its last "/", "/" for the root.
string_view shownName(const Dentry& e) {
  if (e.name.empty()) return string_view("/", 1);
  const char* s = e.name.data();
  const char* slash = nullptr;
  for (unsigned i = 0; i < e.name.size(); ++i)
    if (s[i] == '/') slash = s + i;
  // For "a/b" the slash is at index 1, which leaves 3 - 1 - 1 = 1 character, "b".
  return slash ? string_view(slash + 1, unsigned(s + e.name.size() - slash - 1)) : string_view(s, e.name.size());
}

// Must agree with what putStat writes. The fixed fields take 43 bytes; a one-letter name adds 1
// and three copies of "admin" add 3 * (2 + 5) = 21, which makes 65.
unsigned statSize(const Dentry& e) {
  unsigned users = 3 * (2 + unsigned(strlen(Session::ouser)));
  return 2 + 2 + 4 + 13 + 4 + 4 + 4 + 8 + 2 + shownName(e).size() + users;
}

// One stat record (with its own size in front); false when it does not fit.
bool putStat(Out& o, const Dentry& e) {
  unsigned n = statSize(e);
  // Checking the whole record first means a record that does not fit leaves no partial bytes
  // behind.
  if (!o.room(n)) return false;
  // The record's own size field does not count itself: a record of 65 bytes says 63.
  o.u16(n - 2);
  o.u16(0);
  o.u32(0);
  o.qid(e);
  // 0x16D is octal 555, read and execute for everyone; the top bit marks a directory.
  o.u32(e.dir ? 0x8000016Du : 0x16Du);
  o.u32(0);
  o.u32(0);
  o.u64(0);
  o.str(shownName(e));
  o.str(Session::ouser);
  o.str(Session::ouser);
  o.str(Session::ouser);
  return o.ok;
}

class Conn;
vector<Conn*>& conns() {
  // Allocated once and not destroyed at exit, so it stays usable while other static objects are
  // torn down.
  static vector<Conn*>* c = new vector<Conn*>;
  return *c;
}
Socket* gListen = nullptr;
unsigned short gPort = 0;

class Conn {
 public:
  explicit Conn(int fd) : sk_(fd), fd_(fd) {
    // The callback captures this, so a Conn must stay at one address; the list therefore holds
    // pointers.
    sk_.init(Socket::READ, [this](int, unsigned ev) { onEvent(ev); });
  }
  ~Conn() {
    for (FidSlot& f : fids_) delete f.fid;
  }
  void onEvent(unsigned ev);

 private:
  bool readSome();
  bool writeSome();
  void handle(unsigned char type, In& in, Out& out);
  Fid* fid(uint32_t id) {
    for (FidSlot& f : fids_)
      if (f.id == id) return f.fid;
    return nullptr;
  }
  void dropFid(uint32_t id) {
    for (unsigned i = 0; i < fids_.size(); ++i) {
      if (fids_[i].id == id) {
        delete fids_[i].fid;
        fids_.erase(fids_.begin() + i);
        return;
      }
    }
  }
  void dropAll() {
    for (FidSlot& f : fids_) delete f.fid;
    fids_.clear();
  }
  // A new fid, or null when the table is full.
  Fid* newFid(uint32_t id) {
    if (fids_.size() >= kMaxFids) return nullptr;
    Fid* f = new Fid;
    fids_.push_back({id, f});
    return f;
  }
  // Discards whatever the request had written so far and starts the body again after the 7-byte
  // header. The text has to be short: msize_ is never below 128, and the longest one used here
  // takes 49 bytes with its header and length.
  void error(Out& out, string_view text) {
    out.p = reply_ + 7;
    out.ok = true;
    replyType_ = Rerror;
    out.str(text);
  }

  Socket sk_;  // closed with the connection
  int fd_;
  unsigned msize_ = kMaxMsg;
  unsigned char req_[kMaxMsg];
  unsigned fill_ = 0;
  unsigned char reply_[kMaxMsg];
  unsigned replyLen_ = 0, written_ = 0;
  unsigned char replyType_ = 0;
  vector<FidSlot> fids_;
  string user_, tree_;
};

// Deletes the connection, so a member function that calls it must return without touching the
// object again.
void closeConn(Conn* c) {
  vector<Conn*>& all = conns();
  for (unsigned i = 0; i < all.size(); ++i) {
    if (all[i] == c) {
      all.erase(all.begin() + i);
      break;
    }
  }
  delete c;
}

void Conn::onEvent(unsigned ev) {
  if (ev & (POLLERR | POLLHUP | POLLNVAL)) return closeConn(this);
  // A reply is still partly unsent. It has to go out completely before reading resumes, because
  // the next request would overwrite reply_.
  if (written_ < replyLen_) {
    if (!writeSome()) return closeConn(this);
    if (written_ < replyLen_) return;
    sk_.setFlags(Socket::READ);
  }
  // Also needed right after a delayed reply: readSome first answers requests already waiting in
  // req_, for which no new input may ever arrive.
  if (!readSome()) return closeConn(this);
}

// True means the connection is still good, not that everything was sent; callers compare written_
// with replyLen_ to find out.
bool Conn::writeSome() {
  while (written_ < replyLen_) {
    ssize_t n = send(fd_, reply_ + written_, replyLen_ - written_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return false;
    }
    written_ += unsigned(n);
  }
  return true;
}

// Reads what is there and answers every whole request in turn; false when
// the connection is to close.
bool Conn::readSome() {
  for (;;) {
    // Answer the requests already buffered.
    while (fill_ >= 7) {
      // The size counts the 7 header bytes (size, type and tag), so a smaller one is malformed.
      uint32_t size = uint32_t(req_[0]) | uint32_t(req_[1]) << 8 | uint32_t(req_[2]) << 16 | uint32_t(req_[3]) << 24;
      if (size < 7 || size > msize_) return false;  // no valid message is that size
      if (fill_ < size) break;
      In in{req_ + 7, req_ + size};
      Out out{reply_ + 7, reply_ + msize_};
      replyType_ = (unsigned char)(req_[4] + 1);
      handle(req_[4], in, out);
      // An overflowing reply is replaced as a whole, so the client does not get a truncated one.
      if (!out.ok) error(out, "Reply too long");
      replyLen_ = unsigned(out.p - reply_);
      reply_[0] = (unsigned char)replyLen_;
      reply_[1] = (unsigned char)(replyLen_ >> 8);
      reply_[2] = (unsigned char)(replyLen_ >> 16);
      reply_[3] = (unsigned char)(replyLen_ >> 24);
      reply_[4] = replyType_;
      // The tag is echoed so that the client can match the reply to its request.
      reply_[5] = req_[5];
      reply_[6] = req_[6];
      written_ = 0;
      // Moves any following requests to the front, so a header always starts at req_[0].
      memmove(req_, req_ + size, fill_ - size);
      fill_ -= size;
      if (!writeSome()) return false;
      if (written_ < replyLen_) {
        sk_.setFlags(Socket::WRITE);
        return true;  // the next request waits for this reply
      }
    }
    // There is always room here: a full buffer would hold at least one whole request, as sizes are
    // capped at msize_, and the loop above would have consumed it.
    ssize_t n = recv(fd_, req_ + fill_, sizeof req_ - fill_, 0);
    if (n == 0) return false;
    // EAGAIN is the normal way out once the socket is drained, which is why the socket has to be
    // non-blocking.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    fill_ += unsigned(n);
  }
}

void Conn::handle(unsigned char type, In& in, Out& out) {
  switch (type) {
    case Tversion: {
      uint32_t size = in.u32();
      in.str();
      if (!in.ok) return error(out, "bad request");
      // A new version starts a new session, so the old fids go even when the msize is then
      // refused; msize_ keeps its former value in that case.
      dropAll();
      unsigned m = size < kMaxMsg ? size : kMaxMsg;
      if (m < 128) return error(out, "msize too low");
      msize_ = m;
      out.u32(m);
      out.str("9P2000");
      return;
    }
    case Tattach: {
      uint32_t id = in.u32(), afid = in.u32();
      string user = in.str(), tree = in.str();
      if (!in.ok) return error(out, "bad request");
      if (afid != NOFID) return error(out, "auth is not support");
      if (fid(id)) return error(out, "fid already used");
      Fid* f = newFid(id);
      if (!f) return error(out, "too many fids");
      f->self.name = string();
      // Path 0 cannot collide with a directory object's own number, as those start above 1 << 20.
      f->self.qidPath = 0;
      f->self.dir = Ref<Dir>(root());
      f->parent = Dentry();
      f->parent.dir = Ref<Dir>(root());
      user_ = user;
      tree_ = tree;
      out.qid(f->self);
      return;
    }
    // Nothing can be pending here: earlier requests on the connection were answered before this
    // one was looked at, so an empty reply is enough.
    case Tflush: return;
    case Twalk: {
      uint32_t id = in.u32(), newId = in.u32();
      unsigned count = in.u16();
      if (!in.ok) return error(out, "bad request");
      Fid* f = fid(id);
      if (!f) return error(out, "no such");
      if (newId != id && fid(newId)) return error(out, "fid already in use and is not the source");
      if (count > kMaxWalk) return error(out, "too many names");
      vector<string> names;
      for (unsigned i = 0; i < count; ++i) {
        string n = in.str();
        if (!in.ok) return error(out, "bad request");
        // An empty name must not get through: a cursor takes it as a request for the next entry,
        // not as a lookup.
        if (n.empty() || n == ".." || memchr(n.data(), '/', n.size())) return error(out, "bad name");
        names.push_back(n);
      }
      // The walk moves copies, so a walk that stops early leaves the source fid where it was.
      Dentry cur = f->self, parent = f->parent;
      unsigned found = 0;
      // Writes through a copy so that out stays at the count, which is known only after the loop;
      // out then jumps to the end of the qids.
      Out qids = out;
      qids.u16(0);  // the count, filled in below
      for (const string& n : names) {
        if (!cur.dir) break;  // a file ends the walk
        Cursor c = cur.dir->open(&cur);
        Dentry next;
        next.name = n;
        if (!c || !c(&next)) break;
        // The cursor may have changed the name, so the one walked by is put back.
        next.name = n;
        qids.qid(next);
        parent = cur;
        cur = next;
        ++found;
      }
      // Failing at the first name is an error; failing later returns the qids found so far and
      // sets no fid.
      if (count > 0 && found == 0) return error(out, "");
      out.u16(found);
      out.p = qids.p;
      out.ok = qids.ok;
      // Also true for a count of 0, which makes newId a copy of the source fid.
      if (found == count) {
        Fid* nf = newId == id ? f : newFid(newId);
        if (!nf) return error(out, "too many fids");
        nf->self = cur;
        nf->parent = parent;
        nf->offset = 0;
        nf->cursor = Cursor();
        nf->scratchHeld = false;
      }
      return;
    }
    case Topen: {
      uint32_t id = in.u32();
      unsigned mode = in.u8();
      if (!in.ok) return error(out, "bad request");
      Fid* f = fid(id);
      if (!f) return error(out, "no such");
      // Mode 0 is reading and 3 is executing; a directory can only be read.
      bool allowed = f->self.dir ? mode == 0 : (mode == 0 || mode == 3);
      if (!allowed) return error(out, "Read only");
      if (f->self.dir) f->cursor = f->self.dir->open(&f->self);
      f->offset = 0;
      f->scratchHeld = false;
      out.qid(f->self);
      out.u32(0);
      return;
    }
    case Tremove: {
      // A remove clunks the fid whether or not it succeeds.
      uint32_t id = in.u32();
      if (in.ok) dropFid(id);
      return error(out, "Read only");
    }
    case Tcreate:
    case Twrite:
    case Twstat: return error(out, "Read only");
    case Tread: {
      uint32_t id = in.u32();
      uint64_t offset = in.u64();
      uint32_t count = in.u32();
      if (!in.ok) return error(out, "bad request");
      Fid* f = fid(id);
      if (!f) return error(out, "no such");
      // The count precedes the data but is known last, so its four bytes are reserved here and
      // filled in at the end.
      unsigned char* countAt = out.p;
      out.u32(0);
      // At the full message size this is 16384 - 7 - 4 = 16373 bytes, lowered to the client's
      // count when that is smaller.
      unsigned room = unsigned(out.end - out.p);
      if (count < room) room = count;
      unsigned n = 0;
      if (f->self.dir) {
        if (!f->cursor) f->cursor = f->self.dir->open(&f->self);
        if (offset == 0) {
          f->offset = 0;
          f->scratchHeld = false;
          if (f->cursor) f->cursor(nullptr);
        }
        // A directory is read in sequence: the offset must be 0 or the end of the previous read.
        // After two records of 65 bytes the next read has to ask for 130; any other offset gets no
        // data.
        if (offset == f->offset && f->cursor) {
          // A separate writer limited to room, so a record that does not fit leaves out.ok alone.
          Out rec{out.p, out.p + room};
          for (;;) {
            if (!f->scratchHeld) {
              f->scratch = Dentry();
              if (!f->cursor(&f->scratch)) break;
              // The cursor has already moved past this entry, so it is held until written; if it
              // does not fit, the next read starts with it.
              f->scratchHeld = true;
            }
            unsigned char* before = rec.p;
            if (!putStat(rec, f->scratch)) {
              rec.p = before;
              rec.ok = true;
              break;
            }
            f->scratchHeld = false;
          }
          n = unsigned(rec.p - out.p);
          out.p = rec.p;
        }
      } else {
        range<unsigned char*> r{out.p, out.p + room};
        if (!f->self.content.empty()) {
          n = sread(string_view(f->self.content.data(), f->self.content.size()), offset, &r);
        } else if (f->parent.dir) {
          n = f->parent.dir->read(&f->parent, &f->self, offset, r);
          // The directory's own read reports this number, so it is capped before out.p moves by
          // it.
          if (n > room) n = room;
        }
        out.p += n;
      }
      f->offset += n;
      for (int i = 0; i < 4; ++i) countAt[i] = (unsigned char)(n >> (8 * i));
      return;
    }
    case Tclunk: {
      uint32_t id = in.u32();
      if (!in.ok) return error(out, "bad request");
      dropFid(id);
      return;
    }
    case Tstat: {
      uint32_t id = in.u32();
      if (!in.ok) return error(out, "bad request");
      Fid* f = fid(id);
      if (!f) return error(out, "no such");
      // The record's full length goes in front of the record, which starts with its own size: 65,
      // then 63.
      out.u16(statSize(f->self));
      putStat(out, f->self);
      return;
    }
    default: return error(out, "Not implement");
  }
}

void onAccept(int, unsigned) {
  int fd = accept4(gListen->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // Over the limit the connection is accepted and closed at once; left in the queue, it would keep
  // the listening socket readable.
  if (conns().size() >= kMaxConns) {
    close(fd);
    return;
  }
  conns().push_back(new Conn(fd));
}

}  // namespace

bool init(unsigned short p, const Prfx& addr) {
  // Any earlier server ends first, even if the new one then cannot be set up.
  stop();
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  int family;
  if (addr.afi() == Prfx::AFI_IP6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(p);
    memcpy(&a->sin6_addr, addr.addrBytes(), 16);
    len = sizeof *a;
    family = AF_INET6;
  } else if (addr.afi() == Prfx::AFI_IP) {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(p);
    memcpy(&a->sin_addr, addr.addrBytes(), 4);
    len = sizeof *a;
    family = AF_INET;
  } else {
    return false;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return false;
  }
  // With port 0 the system picks the port, so the real one is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  gPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  gListen = new Socket(Socket::READ, onAccept);
  // Set after gListen is assigned, because onAccept reads the descriptor through gListen.
  gListen->setFd(fd);
  return true;
}

bool init(unsigned short p) { return init(p, Prfx::ip4(htonl(INADDR_LOOPBACK), 32)); }

// Can be called when nothing is running. The loop below ends because closeConn takes each
// connection off the list.
void stop() {
  if (gListen) {
    delete gListen;  // closes it
    gListen = nullptr;
    gPort = 0;
  }
  while (!conns().empty()) closeConn(conns().back());
}

unsigned short port() { return gPort; }

bool adopt(int fd) {
  // On refusal the descriptor is not closed and stays with the caller; otherwise the Conn owns it
  // and closes it.
  if (conns().size() >= kMaxConns) return false;
  conns().push_back(new Conn(fd));
  return true;
}

}  // namespace p9
