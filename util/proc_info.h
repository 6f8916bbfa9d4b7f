// What /proc tells about one process, gathered into one record for
// diagnostic programs. Addresses, offsets and inodes are pointer-width, so
// nothing is cut on a 64-bit system.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

struct MapEntry {
  uintptr_t start = 0, end = 0;
  unsigned char readable = 0, writable = 0, executable = 0, shared = 0;
  unsigned char hasFile = 0;
  uintptr_t offset = 0;
  unsigned devMajor = 0, devMinor = 0;
  uintptr_t inode = 0;
  string path;  // only when the device or the inode is not 0
  // kB: Size, KernelPageSize, MMUPageSize, Rss, Pss, Shared_Clean,
  // Shared_Dirty, Private_Clean, Private_Dirty, Referenced, Anonymous,
  // LazyFree, AnonHugePages, ShmemPmdMapped, Shared_Hugetlb,
  // Private_Hugetlb, Swap, SwapPss, Locked, and one kept 0.
  unsigned counters[20] = {0};
};

struct ProcessInfo {
  uint32_t reserved = 0;
  vector<string> cmdline;
  vector<string> environ;
  string spare1, spare2, spare3;  // not filled here
  vector<string> spareList;       // not filled here
  vector<string> mounts;
  vector<MapEntry> maps;

  // /proc/PID/stat
  int pid = 0;
  string comm;
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0, tty_nr = 0, tpgid = 0;
  unsigned flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
  int cutime = 0, cstime = 0, priority = 0, nice = 0, itrealvalue = 0;
  unsigned long starttime = 0, vsize = 0, rss = 0, rsslim = 0, startcode = 0, endcode = 0, startstack = 0, kstkesp = 0,
                kstkeip = 0;
  unsigned long signal = 0, blocked = 0, sigignore = 0, sigcatch = 0, wchan = 0, nswap = 0, cnswap = 0;
  int exit_signal = 0, processor = 0;

  // /proc/PID/status
  string name, stateText;
  int tgid = 0, statusPid = 0, statusPPid = 0;
  int uid[4] = {0}, gid[4] = {0};
  int fdSize = 0;
  uint64_t sigPnd = 0, sigBlk = 0, sigIgn = 0, sigCgt = 0, capInh = 0, capPrm = 0, capEff = 0;

  // /proc/PID/statm, in pages
  int size = 0, resident = 0, shared = 0, text = 0, data = 0, lib = 0, dt = 0;
};

// A file that cannot be read leaves its fields empty.
ProcessInfo getProcessInfo(int pid);

// The parsers of the files' texts (pid is only used to name the files).
void parseProcStat(const string& text, ProcessInfo& out);
void parseProcStatm(const string& text, ProcessInfo& out);
void parseProcStatus(const string& text, ProcessInfo& out);
void parseProcSmaps(const string& text, ProcessInfo& out);
// Splits at NUL bytes (a last part without its NUL counts too).
vector<string> splitNul(const string& text);
