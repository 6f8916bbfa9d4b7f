/*
 * Loads block lists of host names from user files or URLs into one map in memory and answers
 * whether a name is on it. An enabled table entry with a file or URL gets a source, whose timer
 * runs reload; changed content goes to BlockListStore::importSource. A URL source works in steps,
 * each started by the result of the one before: HEAD, GET into a temporary file, then rename and
 * import. tellEntry writes the outcome back to the table entry, and the version saved there lets a
 * URL source reuse its kept file after a restart.
 */
#include "services/resolver/blocklist.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/fstream.h"
#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/table_core.h"
#include "platform/qmsg/util.h"
#include "services/resolver/memlimit.h"

static const char kBlockDir[] = "/rw/dns-blocklist";

// Changes ASCII letters only. importSource and isBlocked both pass names through here, which is
// what makes lookups ignore case.
static string lowerCase(const string& s) {
  string out = s;
  for (unsigned i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c >= 'A' && c <= 'Z') out[i] = char(c - 'A' + 'a');
  }
  return out;
}

// --- table entry ---

void BlockListEntry::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_DISABLED, disabled);
  msg.set(STD_COMMENT, comment);
  msg.set(zl::string_id(1), file);
  msg.set(zl::string_id(2), url);
  msg.set(zl::string_id(3), version);
  // The counters and cutShort describe the running state and stay out of the stored form. version
  // is stored, because makeSource hands it to the next UrlBlockListSource as its ETag.
  if (!(flags & SAVE_STORE)) {
    msg.set(zl::u32_id(4), matches);
    msg.set(zl::u32_id(5), nameCount);
  }
  msg.set(zl::bool_id(6), verify);
  if (!(flags & SAVE_STORE)) msg.set(zl::bool_id(7), cutShort);
}

// A field missing from the message keeps its present value. Ids 4, 5 and 7 are not read at all,
// since the store computes them.
void BlockListEntry::load(const zl::message& msg, unsigned) {
  disabled = msg.get(STD_DISABLED, disabled);
  if (const string* s = msg.find(STD_COMMENT)) comment = *s;
  if (const string* s = msg.find(zl::string_id(1))) file = *s;
  if (const string* s = msg.find(zl::string_id(2))) url = *s;
  if (const string* s = msg.find(zl::string_id(3))) version = *s;
  verify = msg.get(zl::bool_id(6), verify);
}

// --- reading names ---

static bool blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

static int skipLine(istream& in) {
  int c;
  do c = in.get();
  while (c != '\n' && c != -1);
  return c;
}

// c is the first character, already taken from the stream. The character that ended the token is
// consumed too, so the caller must carry on with the returned one.
static int readToken(istream& in, int c, string& tok) {
  while (c != -1 && c != '\n' && !blank(c)) {
    tok += char(c);
    c = in.get();
  }
  return c;
}

static int skipBlanks(istream& in, int c) {
  while (blank(c)) c = in.get();
  return c;
}

// Returns the next name of a list. A line with a single word gives that word; a line with an
// address and then ads.test gives ads.test. Empty lines and lines that begin with # are passed
// over. An empty result means the input has ended, and importSource stops on it.
string readName(istream& in) {
  if (!in.good()) {
    cout << "readName: " << strerror(errno) << endl;
    return string();
  }
  for (;;) {
    int c = skipBlanks(in, in.get());
    if (c == -1) return string();
    if (c == '\n') continue;
    if (c == '#') {
      if (skipLine(in) == -1) return string();
      continue;
    }
    string first;
    c = skipBlanks(in, readToken(in, c, first));
    // A last line without a line end still counts.
    if (c == '\n' || c == -1) return first;
    if (c == '#') {
      if (skipLine(in) == -1) return string();
      continue;
    }
    string second;
    c = skipBlanks(in, readToken(in, c, second));
    if (c == '\n' || c == -1) return second;
    if (c == '#') {
      if (skipLine(in) == -1) return string();
      continue;
    }
    in.unget();
    cout << "unexpected at " << in.tellg() << endl;
    return second;
  }
}

// --- sources ---

void BlockListSource::startSoon() {
  // The first reload comes from the timer, so addSource returns without having read or fetched
  // anything.
  BlockListSource* self = this;
  timer_.setCallback([self] { self->reload(); });
  timer_.start(0);
}

FileBlockListSource::FileBlockListSource(BlockListStore& store, uint32_t id, const string& file, const string&)
    : BlockListSource(store, id), file_(file) {}

// Gives the modification time as decimal text, or an empty string while mtime_ is still negative.
string FileBlockListSource::versionText() const {
  if (mtime_ < 0) return string();
  char buf[24];
  snprintf(buf, sizeof buf, "%lld", (long long)mtime_);
  return string(buf);
}

void FileBlockListSource::reload() {
  cout << "reload adlist: " << file_ << endl;
  string path = lookupUserFile(file_);
  struct stat st;
  if (path.empty()) {
    cout << "stat: " << file_ << ": not a user file" << endl;
  } else if (stat(path.c_str(), &st) != 0) {
    cout << "stat: " << strerror(errno) << endl;
  } else if (int64_t(st.st_mtime) == mtime_) {
    cout << "adlist " << file_ << " no mtime change, skip" << endl;
  } else {
    // mtime_ must be set before the import, because importSource ends in tellEntry, which copies
    // versionText into the table entry.
    mtime_ = int64_t(st.st_mtime);
    store_.importSource(*this, path);
  }
  // The callback from startSoon is still set, so starting the timer is enough. The check repeats
  // hourly whichever branch was taken, so a file that is missing now is picked up later.
  timer_.start(3600 * 100);
}

UrlBlockListSource::UrlBlockListSource(BlockListStore& store, uint32_t id, const string& url, const string& etag,
                                       bool verify)
    : BlockListSource(store, id), url_(url), current_(url), etag_(etag), verify_(verify) {}

UrlBlockListSource::~UrlBlockListSource() { stopClient(); }

// The kept file is named after the entry id, so id 7 is stored as 7 in the block directory and its
// unfinished download as 7.tmp.
string UrlBlockListSource::path() const {
  char buf[16];
  snprintf(buf, sizeof buf, "/%u", id_);
  return zl::rootPath(kBlockDir) + buf;
}

void UrlBlockListSource::stopClient() {
  delete client_;  // safe from inside the client's own result callback
  client_ = nullptr;
  // An open outFd_ means that a download was cut off, so its temporary file goes as well. The kept
  // file is not touched.
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
    unlink((path() + ".tmp").c_str());
  }
}

// Ends any request in progress before arming the timer. When this is reached from a result
// callback the client that made the call is deleted, so callers must not use the response
// afterwards.
void UrlBlockListSource::rearmTicks(unsigned ticks) {
  stopClient();
  BlockListSource* self = this;
  timer_.setCallback([self] { self->reload(); });
  timer_.start(ticks);
}

void UrlBlockListSource::rearm(unsigned seconds) { rearmTicks(seconds * 100); }

// Failures 1 to 11 are retried after 10 seconds each and from the 12th on the wait is an hour. A
// completed download sets the count back to zero.
void UrlBlockListSource::retryAfterFailure() {
  // errors_ already counts this failure.
  rearm(errors_ <= 11 ? 10 : 3600);
}

void UrlBlockListSource::removeStoredFile() {
  string p = path();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) cout << "lstat: " << strerror(errno) << endl;
  } else if (unlink(p.c_str()) != 0) {
    cout << "unlink: " << strerror(errno) << endl;
  }
  stored_ = 0;
}

// Each round begins with a HEAD request, so that a list whose ETag has not changed costs no
// download. An already existing directory is the normal case and not an error.
void UrlBlockListSource::reload() {
  cout << "reload adlist: " << url_ << endl;
  string dir = zl::rootPath(kBlockDir);
  zl::ensureParentDirs(dir.c_str());
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    cout << "mkdir: " << strerror(errno) << endl;
    cout << "could not create directory" << endl;
    ++errors_;
    rearm(10);
    return;
  }
  stopClient();
  http::TlsOptions tls;
  tls.verify = verify_;
  tls.checkName = true;
  client_ = new http::HttpClient(tls, 5000);
  UrlBlockListSource* self = this;
  client_->setResultCallback([self](const http::HttpResponse& r) { self->onHeadResult(r); });
  http::HttpRequest req;
  req.uri.parse(current_);
  client_->head(req);
}

// Follows a 3xx answer; false when the chain ended (the timer is armed).
bool UrlBlockListSource::followRedirect(const http::HttpResponse& r) {
  ++redirects_;
  // Past the limit the source rests for an hour and then begins with a new count.
  if (redirects_ > kMaxRedirects) {
    cout << "too many redirects" << endl;
    redirects_ = 0;
    rearm(3600);
    return false;
  }
  string loc = r.headers.getHeader("Location");
  http::Uri cur(current_);
  // A location that is only a path, such as /new.txt, takes the scheme and host of the current
  // address.
  if (!loc.empty() && loc[0] == '/' && cur.valid()) loc = cur.scheme + "://" + cur.hostPort() + loc;
  http::Uri next(loc);
  if (!next.valid() || (next.scheme != "http" && next.scheme != "https")) {
    cout << "bad redirect location: " << loc << endl;
    ++errors_;
    retryAfterFailure();
    return false;
  }
  // A list fetched over HTTPS is never taken from a plain-HTTP location.
  if (cur.isHttps() && !next.isHttps()) {
    cout << "redirect from https to http refused: " << loc << endl;
    ++errors_;
    retryAfterFailure();
    return false;
  }
  current_ = loc;
  // The next hop runs as a fresh reload from the timer, so a redirect of the GET also starts again
  // with a HEAD, now to the new location.
  rearmTicks(0);
  return true;
}

// A failed query counts as no free space, which makes onHeadResult refuse the download.
static uint64_t freeBytes(const string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return 0;
  return uint64_t(fs.f_bsize) * uint64_t(fs.f_bavail);
}

// Returns true for status 200 alone. In the other cases the timer has already been armed and the
// client deleted, so the caller has to return at once.
bool UrlBlockListSource::answeredOk(const http::HttpResponse& r) {
  if (r.failed) {
    ++errors_;
    cout << "http client error: " << r.error << endl;
    retryAfterFailure();
    return false;
  }
  if (r.status >= 300 && r.status <= 399) {
    followRedirect(r);
    return false;
  }
  if (r.status != 200) {
    ++errors_;
    cout << "http error code: " << r.status << endl;
    retryAfterFailure();
    return false;
  }
  return true;
}

void UrlBlockListSource::onHeadResult(const http::HttpResponse& r) {
  if (!answeredOk(r)) return;
  string etag = r.headers.getHeader("ETag");
  string file = path();
  struct stat st;
  // First round after a start: the ETag restored from the table entry still matches and the kept
  // file exists, so the file is imported without a download.
  if (!loaded_ && !etag.empty() && etag == etag_ && stat(file.c_str(), &st) == 0) {
    stored_ = uint64_t(st.st_size);
    loaded_ = true;
    store_.importSource(*this, file);
    store_.tellEntry(*this);
    rearm(3600);
    return;
  }
  // An empty ETag never counts as a match, so a list served without one is downloaded again on
  // each hourly round.
  if (loaded_ && !etag.empty() && etag == etag_) {
    cout << "adlist " << url_ << " same etag, skip" << endl;
    rearm(3600);
    return;
  }
  string dir = zl::rootPath(kBlockDir);
  uint64_t free = freeBytes(dir);
  // The guard keeps the unsigned subtraction from wrapping when less than the reserve is free.
  uint64_t usable = free > kReserve - 1 ? free - kReserve : 0;
  uint64_t held = store_.heldBytes();
  // An unknown length counts as 0 and passes the comparisons below; the test for usable == 0 still
  // applies to it. The length is read here because stopClient deletes the client that delivered
  // the response.
  uint64_t needed = r.contentLength > 0 ? uint64_t(r.contentLength) : 0;
  stopClient();
  if (held + usable < needed) {
    cout << "adlist no space to store a file" << endl;
    rearm(3600);
    return;
  }
  // Deleting the kept files can make enough room here: with 3 MB usable, 4 MB held and 6 MB
  // needed, the first test passes as 7 is not below 6. The names already in memory stay. Free
  // space is then measured again instead of trusting the sum.
  if (usable < needed) {
    cout << "disk space reclaim needed, removing hosts files" << endl;
    store_.removeAllStoredFiles();
    free = freeBytes(dir);
    usable = free > kReserve ? free - kReserve : 0;
    if (usable < needed) {
      cout << "adlist no space to store a file" << endl;
      rearm(3600);
      return;
    }
  }
  if (usable == 0) {
    cout << "adlist no space to store a file" << endl;
    rearm(3600);
    return;
  }
  // The body may not grow past the usable space, also when the server
  // announced no length.
  download(usable);
}

// Opens a temporary file and lets the client write the body into it. The descriptor belongs to
// this source and is closed either by onGetResult or by stopClient.
void UrlBlockListSource::download(uint64_t limit) {
  string tmp = path() + ".tmp";
  outFd_ = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd_ < 0) {
    ++errors_;
    cout << "open: " << strerror(errno) << endl;
    retryAfterFailure();
    return;
  }
  http::TlsOptions tls;
  tls.verify = verify_;
  tls.checkName = true;
  client_ = new http::HttpClient(tls, 5000);
  client_->options().bodyLimit = limit;
  client_->setBodyFile(outFd_);
  UrlBlockListSource* self = this;
  client_->setResultCallback([self](const http::HttpResponse& r) { self->onGetResult(r); });
  http::HttpRequest req;
  req.uri.parse(current_);
  client_->get(req);
}

void UrlBlockListSource::onGetResult(const http::HttpResponse& r) {
  // A download that ends in an error status starts the next round with a
  // fresh count of redirects (set first: the retry may free the response).
  if (!r.failed && r.status != 200 && (r.status < 300 || r.status > 399)) redirects_ = 0;
  if (!answeredOk(r)) return;
  redirects_ = 0;
  errors_ = 0;
  etag_ = r.headers.getHeader("ETag");
  string file = path();
  string tmp = file + ".tmp";
  struct stat st;
  stored_ = fstat(outFd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  // The download replaces the kept file only once it is complete.
  bool ok = fsync(outFd_) == 0;
  close(outFd_);
  // With outFd_ at -1, the stopClient inside rearm does not close the descriptor a second time.
  outFd_ = -1;
  delete client_;
  client_ = nullptr;
  if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
    cout << "rename: " << strerror(errno) << endl;
    unlink(tmp.c_str());
  }
  store_.importSource(*this, file);
  loaded_ = true;
  store_.tellEntry(*this);
  rearm(3600);
}

// --- store ---

BlockListStore::BlockListStore() {}

// Deletes the sources but not their kept files, unlike removeSource, so that the next start can
// import them without a download.
BlockListStore::~BlockListStore() {
  for (auto& kv : byId_) delete kv.second;
  byId_.clear();
}

BlockListSource* BlockListStore::source(uint32_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

// Matches whole names only: an entry for ads.test does not block x.ads.test. With count set, the
// match counter goes up for each source that lists the name and still has a table entry.
bool BlockListStore::isBlocked(const string& name, bool count) {
  auto it = names_.find(lowerCase(name));
  if (it == names_.end()) return false;
  if (count && table)
    for (auto& kv : it->second)
      if (Object* o = table->find(kv.first->id())) static_cast<BlockListEntry*>(o)->matches++;
  return true;
}

void BlockListStore::addSource(BlockListSource* src) {
  cout << "add adlist " << src->nameText() << endl;
  // The store owns its sources and keeps one per id, so an earlier source with this id is deleted
  // along with its names before the new one takes its place.
  if (BlockListSource* old = source(src->id())) {
    (void)old;
    removeSource(src->id());
  }
  byId_[src->id()] = src;
  src->startSoon();
}

void BlockListStore::removeSource(uint32_t id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    cout << "no source: " << id << endl;
    return;
  }
  BlockListSource* src = it->second;
  vector<string> gone;
  // The marks have to go before the source is deleted, because the source pointer is their key.
  for (auto n = names_.begin(); n != names_.end(); ++n) eraseMark(n, src, gone);
  for (const string& n : gone) names_.erase(n);
  byId_.erase(it);
  src->removeStoredFile();
  delete src;
}

// Estimates the heap use of one name, counting its tree node and its text. Together with markBytes
// it feeds bytes_, so adding and erasing must use the same two functions to keep the total right.
size_t BlockListStore::nameBytes(const string& name) {
  return heapBlockBytes(sizeof(tree_node_base) + sizeof(pair<const string, Marks>)) + heapBlockBytes(name.size() + 5);
}

size_t BlockListStore::markBytes() {
  return heapBlockBytes(sizeof(tree_node_base) + sizeof(pair<BlockListSource* const, uint32_t>));
}

// Takes the source's mark off a name; a name left without marks joins `gone`
// (the caller erases it, and its bytes are already off the count).
void BlockListStore::eraseMark(map<string, Marks>::iterator it, BlockListSource* src, vector<string>& gone) {
  auto f = it->second.find(src);
  if (f == it->second.end()) return;
  it->second.erase(f);
  bytes_ -= markBytes();
  if (it->second.empty()) {
    bytes_ -= nameBytes(it->first);
    // The name is only noted here, since the callers are still walking names_ and erasing the node
    // under their iterator would break the loop.
    gone.push_back(it->first);
  }
}

void BlockListStore::dump() {
  cout << "adlist store" << endl << "------------" << endl << "sources:" << endl;
  for (auto& kv : byId_) cout << "  " << kv.second->nameText() << endl;
  cout << "names: " << unsigned(names_.size()) << endl;
}

void BlockListStore::removeAllStoredFiles() {
  for (auto& kv : byId_) kv.second->removeStoredFile();
}

uint64_t BlockListStore::heldBytes() const {
  uint64_t n = 0;
  for (auto& kv : byId_) n += kv.second->storedSize();
  return n;
}

// Replaces the names of one source by mark and sweep: its old marks are set to 0, names read from
// the file get 1, and marks still at 0 are removed. If the old list was a, b and the file now
// holds b, c, the result is marked 2, processed 2, added 1 and removed 1. A name that another
// source also lists stays in the map.
void BlockListStore::importSource(BlockListSource& src, const string& path) {
  if (!source(src.id())) {
    cout << "no source" << endl;
    return;
  }
  unsigned marked = 0, processed = 0, added = 0, removed = 0;
  for (auto& kv : names_) {
    auto f = kv.second.find(&src);
    if (f != kv.second.end()) {
      f->second = 0;
      ++marked;
    }
  }
  ostream* err = errorLog ? errorLog() : nullptr;
  // Without a byteLimit function the limit is the largest size_t, which in effect means none.
  const size_t limit = byteLimit ? byteLimit() : ~size_t(0);
  bool stopped = false;
  {
    ifstream in(path.c_str());
    for (;;) {
      string n = readName(in);
      if (n.empty()) break;
      n = lowerCase(n);
      ++processed;
      auto it = names_.find(n);
      if (it == names_.end()) ++added;
      // A new name costs its own bytes plus a mark, a name known from another source only a mark,
      // and a name this source already has nothing. Unchanged names therefore pass even when the
      // total is at the limit.
      size_t cost = it == names_.end() ? nameBytes(n) + markBytes() : it->second.count(&src) ? 0 : markBytes();
      if (cost && bytes_ + cost > limit) {
        cout << "adlist read: max cache size reached" << endl << "adlist read: could not add name, stopping" << endl;
        if (err) *err << "adlist read: max cache size reached" << endl << "adlist read: could not add name, stopping" << endl;
        stopped = true;
        break;
      }
      names_[n][&src] = 1;
      bytes_ += cost;
    }
    if (stopped) {
      cout << "adlist error: could not read to the end" << endl;
      if (err) *err << "adlist error: could not read to the end" << endl;
    }
  }
  vector<string> gone;
  for (auto n = names_.begin(); n != names_.end(); ++n) {
    auto f = n->second.find(&src);
    if (f != n->second.end() && f->second == 0) eraseMark(n, &src, gone);
  }
  for (const string& n : gone) {
    names_.erase(n);
    ++removed;
  }
  // Counts names as read, so a repeated name counts each time, and so does the one at which the
  // limit stopped the reading.
  src.nameCount = processed;
  src.cutShort = stopped;
  cout << "adlist " << src.nameText() << " name import done:" << endl;
  if (ostream* sl = serviceLog ? serviceLog() : nullptr) *sl << "adlist " << src.nameText() << " name import done:" << endl;
  cout << "  names marked: " << marked << endl
       << "  names processed: " << processed << endl
       << "  new names added: " << added << endl
       << "  names removed: " << removed << endl
       << endl;
  tellEntry(src);
}

// Copies the source's results into its table entry and reports the change to the table. Without a
// table, or once the entry is gone, nothing is written.
void BlockListStore::tellEntry(BlockListSource& src) {
  Object* o = table ? table->find(src.id()) : nullptr;
  if (!o) {
    cout << "no object" << endl;
    return;
  }
  BlockListEntry* e = static_cast<BlockListEntry*>(o);
  e->version = src.versionText();
  e->nameCount = src.nameCount;
  e->cutShort = src.cutShort;
  table->changed(e, true);
}

// --- table ---

BlockListTable::BlockListTable(BlockListStore& store, const char* storePath)
    : AOmap(storePath, 1, 0xfffffffdu), store_(store) {
  store_.table = this;
}

BlockListTable::~BlockListTable() {
  // Detaches only itself: if another table has registered with the store since, that one stays.
  // The store has to outlive the table for this access.
  if (store_.table == this) store_.table = nullptr;
}

void BlockListTable::copyObject(Object* dst, const Object* src) {
  *static_cast<BlockListEntry*>(dst) = *static_cast<const BlockListEntry*>(src);
}

// A file takes precedence when both file and URL are set. A disabled entry, or one with neither,
// gets no source and so blocks nothing.
void BlockListTable::makeSource(BlockListEntry* e) {
  if (e->disabled) return;
  if (!e->file.empty())
    store_.addSource(new FileBlockListSource(store_, e->id(), e->file, e->version));
  else if (!e->url.empty())
    store_.addSource(new UrlBlockListSource(store_, e->id(), e->url, e->version, e->verify));
}

zl::message BlockListTable::checkRestore(Object* obj) {
  makeSource(static_cast<BlockListEntry*>(obj));
  return zl::message();
}

zl::message BlockListTable::checkAdd(Object* obj) {
  makeSource(static_cast<BlockListEntry*>(obj));
  return zl::message();
}

// A change always rebuilds the source from nothing. removeSource also deletes the kept file of a
// URL source, so the list is downloaded again even if its ETag is the same. The lookup first is
// for entries that had no source, such as disabled ones.
zl::message BlockListTable::checkSet(Object* obj, Object*) {
  if (store_.source(obj->id())) store_.removeSource(obj->id());
  makeSource(static_cast<BlockListEntry*>(obj));
  store_.dump();
  return zl::message();
}

zl::message BlockListTable::checkRemove(Object* obj) {
  store_.removeSource(obj->id());
  store_.dump();
  return zl::message();
}

// Moves are refused; the order of entries has no effect on isBlocked, which looks names up in one
// common map.
zl::message BlockListTable::checkMove(Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }
