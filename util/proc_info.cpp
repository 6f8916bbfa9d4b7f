/*
 * Gathers the /proc texts of one process and turns them into a ProcessInfo. Each text is read
 * whole into a string and handed to a parser that fills only its own fields, so the parsers share
 * no state and can run in any order. Bare columns are taken by position through Fields, labelled
 * lines by their key. Missing or short input leaves empty strings, zeros or untouched fields, and
 * no error is reported.
 */
#include "util/proc_info.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Files of /proc are read whole, up to this size (a smaps of a large process
// runs to megabytes).
const unsigned kMaxFile = 64u << 20;

// A file that cannot be opened and an empty one both give an empty string. A read that fails
// midway ends the loop just as the end of the file does, so the text gathered so far is returned.
string readProcFile(int pid, const char* what) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", pid, what);
  string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  // Files of /proc generally report a size of 0, so the length cannot be asked beforehand and
  // blocks are read until nothing more comes.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // The block that would pass kMaxFile is dropped whole, so an oversized text can end in the
    // middle of a line.
    if (text.size() + unsigned(n) > kMaxFile) break;
    text.append(buf, unsigned(n));
  }
  close(fd);
  return text;
}

// Numbers read one after the other from a text.
struct Fields {
  // Points into a NUL-terminated text that must outlive this object.
  const char* p;
  // When no number follows, strtoll sets end to p, so this returns 0 without moving on, and so do
  // the later calls.
  long long next() {
    char* end;
    long long v = strtoll(p, &end, 10);
    p = end;
    return v;
  }
  unsigned long long nextU() {
    while (isspace((unsigned char)*p)) ++p;
    char* end;
    unsigned long long v = strtoull(p, &end, 10);
    p = end;
    return v;
  }
};

// The lines of a text, without their line feeds.
template <class F>
void eachLine(const string& text, F fn) {
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
    // A last line without a line feed runs to the end, and p then lands behind end, which stops
    // the loop. Empty lines reach fn as empty strings.
    const char* stop = nl ? nl : end;
    fn(string(p, unsigned(stop - p)));
    p = stop + 1;
  }
}

// The colon belongs to each name because parseProcSmaps compares everything up to the first space.
// The position is the index into MapEntry::counters, so the order must match the one given there.
const char* const kCounters[19] = {"Size:",          "KernelPageSize:", "MMUPageSize:",     "Rss:",
                                   "Pss:",           "Shared_Clean:",   "Shared_Dirty:",    "Private_Clean:",
                                   "Private_Dirty:", "Referenced:",     "Anonymous:",       "LazyFree:",
                                   "AnonHugePages:", "ShmemPmdMapped:", "Shared_Hugetlb:",  "Private_Hugetlb:",
                                   "Swap:",          "SwapPss:",        "Locked:"};

}  // namespace

// Each NUL closes a part, even an empty one: a, NUL, NUL, b gives "a", "" and "b".
vector<string> splitNul(const string& text) {
  vector<string> out;
  unsigned start = 0;
  for (unsigned i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    out.push_back(string(text.c_str() + start, i - start));
    start = i + 1;
  }
  if (start < text.size()) out.push_back(string(text.c_str() + start, text.size() - start));
  return out;
}

void parseProcStat(const string& text, ProcessInfo& o) {
  const char* s = text.c_str();
  const char* open = strchr(s, '(');
  // In "12 (a) b) S 1" the first '(' and the last ')' enclose "a) b", the state is 'S' and ppid is
  // 1. Without both brackets in this order nothing is stored, not even the pid.
  const char* close = strrchr(s, ')');
  if (!open || !close || close < open) return;
  o.pid = atoi(s);
  // The command name may hold spaces and brackets: it runs to the last ')'.
  o.comm = string(open + 1, unsigned(close - open - 1));
  const char* p = close + 1;
  while (*p == ' ') ++p;
  if (!*p) return;
  o.state = *p++;
  // From here on each call takes the next column, so the calls must keep the order of the file,
  // and an unwanted column must still be read. Columns behind the end of the text become 0.
  Fields f{p};
  o.ppid = int(f.next());
  o.pgrp = int(f.next());
  o.session = int(f.next());
  o.tty_nr = int(f.next());
  o.tpgid = int(f.next());
  o.flags = unsigned(f.nextU());
  o.minflt = unsigned(f.nextU());
  o.cminflt = unsigned(f.nextU());
  o.majflt = unsigned(f.nextU());
  o.cmajflt = unsigned(f.nextU());
  o.utime = unsigned(f.nextU());
  o.stime = unsigned(f.nextU());
  o.cutime = int(f.next());
  o.cstime = int(f.next());
  o.priority = int(f.next());
  o.nice = int(f.next());
  f.next();  // num_threads
  o.itrealvalue = int(f.next());
  o.starttime = f.nextU();
  o.vsize = f.nextU();
  o.rss = f.nextU();
  o.rsslim = f.nextU();
  o.startcode = f.nextU();
  o.endcode = f.nextU();
  o.startstack = f.nextU();
  o.kstkesp = f.nextU();
  o.kstkeip = f.nextU();
  o.signal = f.nextU();
  o.blocked = f.nextU();
  o.sigignore = f.nextU();
  o.sigcatch = f.nextU();
  o.wchan = f.nextU();
  o.nswap = f.nextU();
  o.cnswap = f.nextU();
  o.exit_signal = int(f.next());
  o.processor = int(f.next());
}

void parseProcStatm(const string& text, ProcessInfo& o) {
  // The file has lib before data, unlike the member order in ProcessInfo.
  Fields f{text.c_str()};
  o.size = int(f.next());
  o.resident = int(f.next());
  o.shared = int(f.next());
  o.text = int(f.next());
  o.lib = int(f.next());
  o.data = int(f.next());
  o.dt = int(f.next());
}

void parseProcStatus(const string& text, ProcessInfo& o) {
  eachLine(text, [&o](const string& line) {
    const char* s = line.c_str();
    const char* colon = strchr(s, ':');
    if (!colon) return;
    string key(s, unsigned(colon - s + 1));
    const char* rest = colon + 1;
    while (*rest == ' ' || *rest == '\t') ++rest;
    Fields f{rest};
    // The masks are printed in hexadecimal without a 0x, so they need base 16, while Fields reads
    // decimal.
    auto hex = [rest]() { return uint64_t(strtoull(rest, nullptr, 16)); };
    if (key == "Name:") o.name = string(rest);
    else if (key == "State:") o.stateText = string(rest);
    else if (key == "Tgid:") o.tgid = int(f.next());
    else if (key == "Pid:") o.statusPid = int(f.next());
    else if (key == "PPid:") o.statusPPid = int(f.next());
    else if (key == "FDSize:") o.fdSize = int(f.next());
    else if (key == "Uid:") for (int& v : o.uid) v = int(f.next());
    else if (key == "Gid:") for (int& v : o.gid) v = int(f.next());
    else if (key == "SigPnd:") o.sigPnd = hex();
    else if (key == "SigBlk:") o.sigBlk = hex();
    else if (key == "SigIgn:") o.sigIgn = hex();
    else if (key == "SigCgt:") o.sigCgt = hex();
    else if (key == "CapInh:") o.capInh = hex();
    else if (key == "CapPrm:") o.capPrm = hex();
    else if (key == "CapEff:") o.capEff = hex();
  });
}

void parseProcSmaps(const string& text, ProcessInfo& o) {
  eachLine(text, [&o](const string& line) {
    const char* s = line.c_str();
    if (!*s) return;
    // A mapping's header line starts with an address in digits or lowercase hexadecimal, a counter
    // line with a capital letter. The entry last pushed to maps receives the counters that follow
    // it.
    if (!isupper((unsigned char)s[0])) {
      MapEntry e;
      unsigned long start = 0, end = 0, offset = 0, inode = 0;
      unsigned major = 0, minor = 0;
      char perms[5] = {0};
      char path[128] = {0};
      int n = sscanf(s, "%lx-%lx %4s %lx %x:%x %lu %127s", &start, &end, perms, &offset, &major, &minor, &inode, path);
      // An anonymous mapping has no path, so seven converted values are enough.
      if (n < 7) return;
      e.start = start;
      e.end = end;
      e.readable = perms[0] == 'r';
      e.writable = perms[1] == 'w';
      e.executable = perms[2] == 'x';
      e.shared = perms[3] == 's';
      e.offset = offset;
      e.devMajor = major;
      e.devMinor = minor;
      e.inode = inode;
      // Labels such as [heap] come with device 0:0 and inode 0, so they are not stored as a path.
      if (major != 0 || minor != 0 || inode != 0) {
        e.hasFile = 1;
        e.path = string(path);
      }
      o.maps.push_back(std::move(e));
      return;
    }
    if (o.maps.empty()) return;
    const char* space = strchr(s, ' ');
    if (!space) return;
    string word(s, unsigned(space - s));
    // For "Rss: 12 kB" the word is the fourth name, so counters[3] becomes 12; strtoul skips the
    // blanks and stops before the unit. Names outside the table are ignored.
    for (unsigned i = 0; i < 19; ++i) {
      if (word == kCounters[i]) {
        o.maps.back().counters[i] = unsigned(strtoul(space, nullptr, 10));
        break;
      }
    }
  });
}

ProcessInfo getProcessInfo(int pid) {
  // The files are read one after the other, so the record is no snapshot of a single moment, and a
  // process that exits in between leaves the later parts empty.
  ProcessInfo o;
  parseProcStat(readProcFile(pid, "stat"), o);
  parseProcStatm(readProcFile(pid, "statm"), o);
  parseProcStatus(readProcFile(pid, "status"), o);
  eachLine(readProcFile(pid, "mounts"), [&o](const string& line) { o.mounts.push_back(line); });
  parseProcSmaps(readProcFile(pid, "smaps"), o);
  o.environ = splitNul(readProcFile(pid, "environ"));
  o.cmdline = splitNul(readProcFile(pid, "cmdline"));
  return o;
}
