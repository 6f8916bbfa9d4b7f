/*
 * Gathers log lines in memory and appends them to numbered text files, and at start reads those
 * files back into a memory buffer. write() formats a line into out_; flush() sends it out before
 * the loop sleeps, at the size limit, from the sync timer or when the file closes. Rotation goes
 * by lines_, so write() counts a line when it gathers it and flush() takes back the ones that
 * failed. getDiskSet() and putDiskSet() share one set among the users of an action by a reference
 * count, and the last put deletes it.
 */
#include "services/logservice/disk_target.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/logservice/actions.h"
#include "services/logservice/memory_target.h"
#include "services/logservice/service.h"

namespace logsvc {

namespace {

const mode_t kFileMode = 0640;

vector<DiskSet*>& sets() {
  static vector<DiskSet*> s;
  return s;
}

bool exists(const string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0;
}

}  // namespace

string diskTime(uint32_t utc) {
  // Lines come many to the second: the text of the last second is kept.
  static uint32_t cachedUtc = 0;
  static string cached;
  static long cachedZone = -1;
  // The zone is part of the key, so a change of time zone within the same second is not answered
  // from the cache.
  if (utc == cachedUtc && !cached.empty() && cachedZone == timezone) return cached;
  time_t t = time_t(utc);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%b/%d/%Y %H:%M:%S", &tm);
  cachedUtc = utc;
  cachedZone = timezone;
  cached = buf;
  return cached;
}

DiskSet::DiskSet(const string& n, const string& f) : name(n), fileName(f) {
  startTimer_.setCallback([this]() { tryStart(); });
  syncTimer_.setCallback([this]() { sync(); });
  flushHook_ = zl::getRunner()->addBeforeSleep([this]() { flush(); });
}

// The hook and the timers capture this, so they are stopped before the last flush in closeFile().
DiskSet::~DiskSet() {
  startTimer_.stop();
  syncTimer_.stop();
  zl::getRunner()->removeBeforeSleep(flushHook_);
  closeFile();
}

string DiskSet::path(unsigned i) const { return lookupUserFile(s("%s.%u.txt", fileName.c_str(), i)); }

// flush() comes first as it needs the open file, and it may itself close fd_ after a failed write,
// hence the test after it.
void DiskSet::closeFile() {
  flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DiskSet::tryStart() {
  string p0 = path(0);
  if (!p0.empty()) zl::ensureParentDirs(p0.c_str());
  int fd = p0.empty() ? -1 : ::open(p0.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    cout << "tryStart failed to open file: " << (p0.empty() ? EINVAL : errno) << endl;
    startTimer_.start(RETRY_TICKS);
    return;
  }
  ::close(fd);
  uint32_t startTicks = zl::getJiffies();
  lines_ = 0;
  // Newest file first: each loaded line goes in front of the buffer, so the lines end up in time
  // order. File 0 is tried regardless, as its count seeds lines_.
  for (unsigned i = 0; i < fileCount && buffer; ++i) {
    if (i > 0 && (buffer->full() || zl::getJiffies() - startTicks >= LOAD_TICKS)) break;
    unsigned n = loadFile(i, startTicks);
    if (i == 0) lines_ = n;
  }
  cout << "init lines:" << lines_ << endl;
  if (missed_) {
    string text = s("missed %u messages while could not open log file", missed_);
    // Cleared before write(), which counts this line as missed again if the file cannot be opened.
    missed_ = 0;
    write(TopicList(), text);
  }
}

bool DiskSet::loadLine(string_view line) {
  // "<time> <topic names> <text>", as write() puts it.
  string text(line);
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  const char* p = strptime(text.c_str(), "%b/%d/%Y %H:%M:%S", &tm);
  if (!p || *p != ' ') return false;
  ++p;
  const char* sp = strchr(p, ' ');
  if (!sp) return false;
  TopicList topics;
  string names(p, unsigned(sp - p));
  for (const string& n : names.split(',')) {
    uint32_t t;
    if (!n.empty() && topicNumber(n, t)) topics.push_back(t);
  }
  tm.tm_isdst = -1;
  time_t utc = mktime(&tm);
  if (utc == time_t(-1)) return false;
  const char* body = sp + 1;
  service().lines->storeFront(buffer, topics, string_view(body, unsigned(text.c_str() + text.size() - body)),
                              uint32_t(utc));
  return true;
}

// Reads backwards in blocks so the newest lines arrive first. For 10000 bytes the blocks start at
// 5904, 1808 and 0, the last one 1808 long. A line that spans blocks is joined from its start in
// the earlier block and carry, which holds its end.
unsigned DiskSet::loadFile(unsigned index, uint32_t startTicks) {
  string p = path(index);
  if (p.empty() || !service().lines) return 0;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
  cout << "load file " << p.c_str() << " size: " << (unsigned long long)size << endl;
  unsigned loaded = 0;
  string carry;  // the end of a line whose start lies in an earlier block
  bool tooLong = false;
  char block[BLOCK];
  off_t pos = size;
  auto emit = [&](string_view line) {
    if (line.size() && loadLine(line)) ++loaded;
  };
  // A line longer than a block keeps its first 100 characters.
  auto cut = [&](string& line) {
    if (!tooLong && line.size() <= BLOCK) return;
    if (!tooLong) cout << "line too long, truncating" << endl;
    if (line.size() > 100) line.resize(100);
  };
  auto done = [&]() { return buffer->full() || zl::getJiffies() - startTicks >= LOAD_TICKS; };
  while (pos > 0 && !done()) {
    unsigned n = pos > off_t(BLOCK) ? unsigned(BLOCK) : unsigned(pos);
    pos -= n;
    if (lseek(fd, pos, SEEK_SET) != pos) {
      cout << "lseek failed: " << errno << endl;
      break;
    }
    ssize_t got = ::read(fd, block, n);
    if (got != ssize_t(n)) {
      cout << "read failed: " << (long)got << " " << n << " errno:" << errno << endl;
      break;
    }
    unsigned end = n;
    for (unsigned i = n; i-- > 0 && !done();) {
      // A zero byte ends a line as a newline does. The newline at the end of the file gives an
      // empty line, which emit() skips.
      if (block[i] != '\n' && block[i] != 0) continue;
      string line(block + i + 1, end - i - 1);
      line += carry;
      carry.clear();
      cut(line);
      tooLong = false;
      emit(line);
      end = i;
    }
    string head(block, end);
    head += carry;
    carry = static_cast<string&&>(head);
    if (carry.size() > BLOCK || tooLong) {
      if (!tooLong) cout << "line too long, truncating" << endl;
      tooLong = true;
      // Read backwards, the bytes seen first are the line's end: keep the
      // start, which is what the earliest bytes read so far are.
      if (carry.size() > 100) carry.resize(100);
    }
  }
  cut(carry);
  // The first line of the file has no newline before it, so it is still in carry. If the loop
  // stopped on a full buffer or on time, carry may be a fragment and is dropped.
  if (!carry.empty() && !done()) emit(carry);
  ::close(fd);
  return loaded;
}

// closeFile() first puts pending lines into the old file. Renaming goes from the highest index
// down, so with 3 files 1 becomes 2, then 0 becomes 1, and the former 2 is replaced. fileCount
// must be at least 1, or fileCount - 1 would wrap; getDiskSet() sees to that.
void DiskSet::rotate() {
  cout << "rotate" << endl;
  syncTimer_.stop();
  closeFile();
  for (unsigned i = fileCount - 1; i >= 1; --i) {
    string from = path(i - 1), to = path(i);
    if (!exists(from)) continue;
    if (rename(from.c_str(), to.c_str()) != 0)
      cout << "rotate rename: " << from.c_str() << " error: " << strerror(errno) << endl;
  }
  if (fileCount == 1) unlink(path(0).c_str());
  lines_ = 0;
  torn_ = false;
}

void DiskSet::write(const TopicList& topics, string_view text) {
  if (lines_ >= maxLines) {
    if (stop) return;
    rotate();
  }
  // While the start retry is pending the file is left alone and lines count as missed.
  if (fd_ < 0 && !startTimer_.armed()) {
    string p0 = path(0);
    if (!p0.empty()) {
      zl::ensureParentDirs(p0.c_str());
      fd_ = ::open(p0.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    }
    if (fd_ < 0) cout << "failed to open " << p0.c_str() << endl;
  }
  if (fd_ < 0) {
    ++missed_;
    cout << " missed message [";
    for (unsigned i = 0; i < topics.size(); ++i) cout << (i ? "," : "") << topics[i];
    cout << "] " << text << endl;
    return;
  }
  out_ += diskLine(topics, text);
  ++lines_;
  if (out_.size() >= FLUSH_BYTES) flush();
  if (!syncTimer_.armed()) syncTimer_.start(SYNC_TICKS);
}

string DiskSet::diskLine(const TopicList& topics, string_view text) {
  string line = diskTime(uint32_t(::time(nullptr)));
  line += ' ';
  line += topicNames(topics);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

// Writes the lines gathered since the last flush in one write. After lines
// were lost, their count goes first, in the same write. A write that the
// disk takes only in part (full, failing) is cut back to its last whole
// line, so the file keeps ending with one; when that fails too, the next
// write starts on a line of its own.
void DiskSet::flush() {
  if (out_.empty() || fd_ < 0) return;
  string data;
  if (torn_) data += '\n';
  unsigned summaryStart = data.size();
  if (unwritten_) data += diskLine(TopicList(), s("missed %u messages while could not write log file", unwritten_));
  unsigned summaryEnd = data.size();
  data += out_;
  // Lines that fail below are counted, not tried again.
  out_.clear();
  off_t start = lseek(fd_, 0, SEEK_END);
  ssize_t n = ::write(fd_, data.data(), data.size());
  if (n == ssize_t(data.size())) {
    torn_ = false;
    if (summaryEnd > summaryStart) ++lines_;
    unwritten_ = 0;
    return;
  }
  cout << "write failed " << (long)n << endl;
  unsigned written = n > 0 ? unsigned(n) : 0;
  // Example: two 40-byte lines, no summary, 60 bytes written. keep steps back to 40, the file is
  // cut there, lost becomes 1, and the next flush announces one missed line.
  unsigned keep = written;  // up to the last line end written
  while (keep > 0 && data[keep - 1] != '\n') --keep;
  // The count alone is no sign that writing works again: it stays with the
  // lines it counts.
  if (keep > summaryStart && keep <= summaryEnd) keep = summaryStart;
  if (written != keep) {
    if (start >= 0 && ftruncate(fd_, start + off_t(keep)) == 0) {
      if (keep > 0) torn_ = false;
    } else {
      torn_ = true;
    }
  } else if (keep > 0) {
    torn_ = false;
  }
  unsigned lost = 0;  // lines after the summary that did not make it
  // Starts after the summary, so its own line end is not counted as a lost line.
  for (unsigned i = keep > summaryEnd ? keep : summaryEnd; i < data.size(); ++i) lost += data[i] == '\n';
  lines_ -= lost < lines_ ? lost : lines_;
  // Once the summary is in the file its count is done with and only new losses remain. Otherwise
  // they add up: 5 counted before and 2 lost now give 7.
  if (summaryEnd == summaryStart || keep >= summaryEnd) {
    if (summaryEnd > summaryStart) ++lines_;
    unwritten_ = lost;
  } else {
    unwritten_ += lost;
  }
  ::close(fd_);
  fd_ = -1;
}

void DiskSet::sync() {
  flush();
  if (fd_ < 0) return;
  fsync(fd_);
  // File 0 removed from outside: the next line creates it again.
  if (!exists(path(0))) closeFile();
}

DiskSet* getDiskSet(const Action* a, MemoryBuffer* buffer) {
  DiskSet* d = nullptr;
  for (DiskSet* x : sets())
    if (x->name == a->actionName && x->fileName == a->diskFileName) d = x;
  if (!d) {
    d = new DiskSet(a->actionName, a->diskFileName);
    sets().push_back(d);
  }
  d->maxLines = a->diskLines;
  d->stop = a->diskStop;
  d->fileCount = a->diskFileCount ? a->diskFileCount : 1;
  // After the count drops from 5 to 2 this removes files 2, 3 and 4. It stops at the first gap, or
  // when path() gives an empty name.
  for (unsigned i = d->fileCount;; ++i) {
    string p = d->path(i);
    if (!exists(p)) break;
    unlink(p.c_str());
  }
  // The first buffer given stays, and loading starts only then. This comes after the settings
  // because tryStart() reads fileCount.
  if (!d->buffer && buffer) {
    d->buffer = buffer;
    d->tryStart();
  }
  ++d->refs;
  cout << "disk target get:" << d->name.c_str() << ", fileName:" << d->fileName.c_str() << " refs:" << d->refs
       << ", max:" << d->maxLines << ", stop:" << d->stop << ", fileCount:" << d->fileCount << endl;
  return d;
}

void putDiskSet(DiskSet* d) {
  if (!d) return;
  if (d->refs) --d->refs;
  cout << "disk target put:" << d->name.c_str() << ", fileName:" << d->fileName.c_str() << " refs:" << d->refs
       << endl;
  if (d->refs) return;
  // Taken off the list before the delete, so getDiskSet() cannot return a deleted set.
  vector<DiskSet*>& s = sets();
  for (unsigned i = 0; i < s.size(); ++i)
    if (s[i] == d) {
      s.erase(s.begin() + i);
      break;
    }
  delete d;
}

}  // namespace logsvc
