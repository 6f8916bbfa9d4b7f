// Per-line matching of log text: the regular-expression engine of libqutil
// against PCRE2 with its JIT and against RE2, the same ten patterns over the
// same lines, counted matches compared; the engine both over 32-bit symbols
// (the bytes widened per line with nreWiden, counted in its time) and over
// the bytes.
// Each round times every engine on every pattern; the medians of the
// rounds' totals are compared. Run by hand, pinned to one core:
//   taskset -c 2 build/bin/bench_nre [MiB] [rounds] [sse2]
// ("sse2" keeps the engine to its 16-byte vector paths on a CPU with
// AVX-512).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "util/nre.h"
#include "util/tests/nre_chars.h"

namespace {

// The thread's CPU time: on a shared machine other work may be scheduled on
// the pinned core, and its slices must not count for whichever engine was
// running.
double now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Router log lines: topics, interfaces, addresses, words.
std::string makeLog(size_t bytes) {
  std::mt19937 gen(5);
  auto rng = [&gen]() { return unsigned(gen()); };
  const char* topics[] = {"system,info", "dhcp,info", "interface,info", "firewall,info", "wireless,info", "ppp,error",
                          "ipsec,warning"};
  const char* words[] = {"lease",   "offer",  "link",  "down",  "up",     "connected", "disconnected", "assigned",
                         "to",      "from",   "user",  "admin", "logged", "in",        "via",          "ssh",
                         "timeout", "failed", "input", "drop",  "accept", "packet",    "error"};
  const char* ifaces[] = {"ether1", "ether2", "bridge1", "wlan1", "pppoe-out1", "vlan10"};
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    char head[64];
    snprintf(head, sizeof head, "Dec %2u %02u:%02u:%02u ", 1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60);
    out += head;
    out += topics[rng() % 7];
    out += ' ';
    unsigned n = 4 + rng() % 8;
    for (unsigned i = 0; i < n; i++) {
      unsigned k = rng() % 10;
      if (k == 0) {
        out += ifaces[rng() % 6];
      } else if (k == 1) {
        char a[24];
        snprintf(a, sizeof a, "10.%u.%u.%u", rng() % 256, rng() % 256, rng() % 256);
        out += a;
      } else {
        out += words[rng() % 23];
      }
      out += ' ';
    }
    out.back() = '\n';
  }
  return out;
}

const char* kPatterns[] = {
    "error",
    "^Dec  1 ",
    "dhcp,info .*lease",
    "(ether1|ether2) link (up|down)",
    "10\\.0\\.[0-9]+\\.[0-9]+",
    "user admin logged in via ssh",
    "ppp,error.*timeout$",
    "[a-z]+-out1",
    "firewall,info (input|drop)+ packet",
    "wlan1.*(connected|disconnected)$",
};

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? size_t(atoi(argv[1])) : 64;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (rounds < 1) rounds = 1;
  if (argc > 3 && strcmp(argv[3], "sse2") == 0) nreNoAvx512 = true;
  std::string log = makeLog(mib << 20);
  std::vector<std::pair<const char*, size_t>> lines;
  for (size_t start = 0; start < log.size();) {
    size_t nl = log.find('\n', start);
    if (nl == std::string::npos) nl = log.size();
    lines.push_back({log.data() + start, nl - start});
    start = nl + 1;
  }
  printf("%zu MiB, %zu lines, %zu patterns, %d rounds%s\n", mib, lines.size(), sizeof kPatterns / sizeof kPatterns[0],
         rounds, nreNoAvx512 ? ", 16-byte vectors only" : "");
  std::vector<double> rNre, rBytes, rPcre, rRe2;
  // The symbol form's buffer, as long as the longest line.
  size_t longest = 0;
  for (auto& l : lines) longest = std::max(longest, l.second);
  std::vector<unsigned> syms(longest + 1);
  for (int round = 0; round < rounds; round++) {
    double tNre = 0, tBytes = 0, tPcre = 0, tRe2 = 0;
    for (const char* p : kPatterns) {
      Nre n;
      if (!nreMake(&n, p, p + strlen(p), nreCharReader, nreCharClasses)) {
        printf("nre: cannot compile %s\n", p);
        return 1;
      }
      int err;
      PCRE2_SIZE off;
      pcre2_code* pc = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
      pcre2_jit_compile(pc, PCRE2_JIT_COMPLETE);
      pcre2_match_data* md = pcre2_match_data_create_from_pattern(pc, nullptr);
      RE2 re(p);

      size_t cNre = 0, cBytes = 0, cPcre = 0, cRe2 = 0;
      double t0 = now();
      for (auto& l : lines) {
        nreWiden(l.first, l.first + l.second, syms.data());
        cNre += nreMatch(&n, syms.data(), syms.data() + l.second);
      }
      double tb = now();
      for (auto& l : lines) cBytes += nreMatchBytes(&n, l.first, l.first + l.second);
      double t1 = now();
      for (auto& l : lines)
        cPcre += pcre2_jit_match(pc, reinterpret_cast<PCRE2_SPTR>(l.first), l.second, 0, 0, md, nullptr) >= 0;
      double t2 = now();
      for (auto& l : lines) cRe2 += RE2::PartialMatch(re2::StringPiece(l.first, l.second), re);
      double t3 = now();
      tNre += tb - t0;
      tBytes += t1 - tb;
      tPcre += t2 - t1;
      tRe2 += t3 - t2;
      if (round == 0)
        printf("%-36s dfa %2u lit %-12.*s tail %-9.*s matches %zu pcre2 %zu re2 %zu  s: nre %.3f bytes %.3f pcre2 %.3f re2 %.3f\n",
               p, unsigned(n.dfaSets.size()), int(n.lit.size()), reinterpret_cast<const char*>(n.lit.data()),
               int(n.tail.size()), reinterpret_cast<const char*>(n.tail.data()), cNre,
               cPcre, cRe2, tb - t0, t1 - tb, t2 - t1, t3 - t2);
      if (cNre != cPcre || cNre != cRe2 || cBytes != cNre) {
        printf("counts differ\n");
        return 1;
      }
      pcre2_match_data_free(md);
      pcre2_code_free(pc);
    }
    rNre.push_back(tNre);
    rBytes.push_back(tBytes);
    rPcre.push_back(tPcre);
    rRe2.push_back(tRe2);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double tNre = median(rNre), tBytes = median(rBytes), tPcre = median(rPcre), tRe2 = median(rRe2);
  // The share of the symbol form's time that goes into turning bytes into
  // symbols (per pattern: a tenth of this).
  double c0 = now();
  size_t sum = 0;
  for (int rep = 0; rep < 10; rep++)
    for (auto& l : lines) {
      nreWiden(l.first, l.first + l.second, syms.data());
      sum += l.second ? syms[0] : 0;
    }
  double tConv = now() - c0;
  printf("of which bytes to symbols: %.3f s (checksum %zu)\n", tConv, sum & 1);
  double n = double(lines.size()) * double(sizeof kPatterns / sizeof kPatterns[0]);
  printf("lines/s: nre %.0f  nre bytes %.0f  pcre2-jit %.0f  re2 %.0f\n", n / tNre, n / tBytes, n / tPcre, n / tRe2);
  printf("symbols: nre/pcre2 %.2fx  nre/re2 %.2fx   bytes: nre/pcre2 %.2fx  nre/re2 %.2fx\n", tPcre / tNre, tRe2 / tNre,
         tPcre / tBytes, tRe2 / tBytes);
  // The spread: the lowest and highest ratio of one round.
  auto spread = [&](const std::vector<double>& peer, const std::vector<double>& ours) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size(); i++) r.push_back(peer[i] / ours[i]);
    std::sort(r.begin(), r.end());
    printf(" %.2f-%.2f", r.front(), r.back());
  };
  printf("rounds:  nre/pcre2");
  spread(rPcre, rNre);
  printf("  nre/re2");
  spread(rRe2, rNre);
  printf("   bytes: nre/pcre2");
  spread(rPcre, rBytes);
  printf("  nre/re2");
  spread(rRe2, rBytes);
  printf("\n");
  return 0;
}
